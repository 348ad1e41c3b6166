"""Load and fault scenarios against the real quillbook binary on loopback; run by bench/faults.sh,
which builds the binary, starts a private MariaDB with the demo content and passes:

    faults.py BINARY APP_DIR DB_DIR DB_SCRIPT ADMIN_USER ADMIN_PASSWORD SOAK_SECONDS WARMUP_SECONDS

Prints one table row per scenario with its figures and whether it met its target. Every
scenario starts a server of its own (fresh cache, fresh limiter) so that none leans on another.
`faults.py hold PORT COUNT` is the helper process that holds idle connections (a process of its
own so that neither it nor this driver needs more than 20,000 open files).
"""

import asyncio
import collections
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
OK_STATUSES = {200, 302, 304, 404, 429}


def raise_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---- one HTTP exchange over a blocking socket ----

def read_response(sock, buf=b""):
    """Reads one response; returns (status, headers dict, body, rest of buffer, closed)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a response")
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a body")
        buf += chunk
    return status, headers, buf[:length], buf[length:]


def fetch(port, path, method="GET", headers=None, body=None, source=HOST, timeout=90):
    """(status, headers, body, seconds) of one request on a fresh connection."""
    t0 = time.monotonic()
    with socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0)) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body is not None:
            head += f"Content-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + (body or b""))
        status, hdrs, data, _ = read_response(s)
    return status, hdrs, data, time.monotonic() - t0


# ---- the server ----

class Server:
    def __init__(self, args, settings):
        self.args = args
        self.port = free_port()
        self.tmp = tempfile.mkdtemp(prefix="quillbook-faults-")
        db = {}
        with open(os.path.join(args.db_dir, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                db[k] = v.strip("'\"")
        base = {
            "APP_PORT": str(self.port), "DB_DRIVER": "mysql", "DB_HOST": db["DB_HOST"],
            "DB_PORT": db["DB_PORT"], "DB_USER": db["DB_USER"], "DB_PASSWORD": db["DB_PASSWORD"],
            "DB_NAME": db["DB_NAME"], "DB_MAX_OPEN_CONNS": "20", "DB_MAX_IDLE_CONNS": "10",
            "CACHE_DEFAULT_EXPIRATION": "1h", "CACHE_CLEANUP_INTERVAL": "1m",
            "JWT_SECRET_KEY": "faults-secret-key", "JWT_COOKIE": "token", "JWT_LIFETIME": "24h",
            "BASIC_AUTH_USER": "ops", "BASIC_AUTH_PASSWORD": "faults-metrics",
            "LOGGER_STDOUT_ENABLED": "true", "LOGGER_STDOUT_LEVEL": "WARN",
            "LOGIN_RATE_LIMITER_MAX_REQUESTS": "5", "LOGIN_RATE_LIMITER_EXPIRATION": "1m",
            # Every client here is loopback: no per-address connection limit in the way.
            "HTTP_MAX_CONNS_PER_ADDRESS": "65535",
            # Without it start-up logs a warning, which the mail scenario would mail to its
            # server that never answers before listening.
            "SITE_URL": "http://blog.test",
        }
        base.update(settings)
        self.config = os.path.join(self.tmp, "settings.env")
        with open(self.config, "w") as f:
            for k, v in base.items():
                f.write(f'{k}="{v}"\n')
        self.stdout_path = os.path.join(self.tmp, "stdout")

    def __enter__(self):
        self.out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen([self.args.binary, "-config", self.config],
                                     cwd=self.args.app_dir, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"quillbook exited: {self.stdout()[-2000:]}")
            try:
                socket.create_connection((HOST, self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        # __exit__ does not run for a failed __enter__: stop the server that never listened.
        self.__exit__(None, None, None)
        raise RuntimeError("quillbook did not listen")

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def alive(self):
        return self.proc.poll() is None

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def rss(self):
        return rss_kib(self.proc.pid)

    def settled_rss(self):
        """VmRSS once the connections of a finished load are gone: the server closes them
        after the client does, and what they hold in the meantime is not growth."""
        deadline = time.monotonic() + 10
        last = open_fds(self.proc.pid)
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = open_fds(self.proc.pid)
            if now == last:
                break
            last = now
        return self.rss()

    def sign_in(self):
        body = urllib.parse.urlencode({"username": self.args.admin_user,
                                       "password": self.args.admin_password}).encode()
        status, hdrs, _, _ = fetch(self.port, "/admin/login", "POST",
                                   {"Content-Type": "application/x-www-form-urlencoded"}, body)
        cookie = hdrs.get("set-cookie", "")
        if status != 302 or not cookie.startswith("token="):
            raise RuntimeError(f"sign-in failed: {status}")
        return cookie.split(";", 1)[0]


def site_urls(port):
    """Article and tag paths linked from the two main pages."""
    paths = set()
    for lang in ("/", "/en"):
        _, _, body, _ = fetch(port, lang)
        paths.update(re.findall(r'href="(/(?:en/)?(?:article|tag)/[^"?#]+)"', body.decode()))
    return sorted(paths)


# ---- asynchronous keep-alive load ----

class Load:
    """`conns` keep-alive connections, each sending requests from urls in turn until stop. A url
    entry is (path, signed) or (path, signed, kind); answers to entries with a kind are kept in
    by_kind as (status, seconds)."""

    def __init__(self, port, urls, conns, cookie=None):
        self.port, self.urls, self.conns, self.cookie = port, urls, conns, cookie
        self.statuses = collections.Counter()
        self.failures = collections.Counter()  # transport failures by kind
        self.by_kind = collections.defaultdict(list)
        self.stop_at = 0.0

    async def _one(self, n):
        i = n
        reader = writer = None
        while time.monotonic() < self.stop_at:
            entry = self.urls[i % len(self.urls)]
            path, signed, kind = entry[0], entry[1], entry[2] if len(entry) > 2 else None
            i += 1
            t0 = time.monotonic()
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(HOST, self.port)
                head = f"GET {path} HTTP/1.1\r\nHost: bench\r\n"
                if signed and self.cookie:
                    head += f"Cookie: {self.cookie}\r\n"
                writer.write(head.encode() + b"\r\n")
                status_line = await asyncio.wait_for(reader.readline(), 30)
                if not status_line:
                    raise ConnectionError("closed")
                status = int(status_line.split(b" ")[1])
                length, close = 0, False
                while True:
                    line = await reader.readline()
                    if line in (b"\r\n", b""):
                        break
                    k, _, v = line.decode("latin-1").partition(":")
                    k = k.strip().lower()
                    if k == "content-length":
                        length = int(v)
                    elif k == "connection" and "close" in v.lower():
                        close = True
                await reader.readexactly(length)
                self.statuses[status] += 1
                if kind is not None:
                    self.by_kind[kind].append((status, time.monotonic() - t0))
                if close:
                    writer.close()
                    writer = None
            except (OSError, ConnectionError, asyncio.IncompleteReadError,
                    asyncio.TimeoutError) as e:
                self.failures[type(e).__name__] += 1
                if writer is not None:
                    writer.close()
                writer = None
        if writer is not None:
            writer.close()

    def run(self, seconds):
        self.stop_at = time.monotonic() + seconds

        async def main():
            await asyncio.gather(*(self._one(n) for n in range(self.conns)))

        asyncio.run(main())
        return self

    def errors(self):
        return sum(c for s, c in self.statuses.items() if s not in OK_STATUSES) + \
            sum(self.failures.values())


def in_thread(fn, *a):
    t = threading.Thread(target=fn, args=a, daemon=True)
    t.start()
    return t


# ---- scenarios: each returns (name, figures, met) ----

def soak(args):
    with Server(args, {}) as srv:
        cookie = srv.sign_in()
        pages = site_urls(srv.port)
        urls = [(p, False) for p in ["/", "/en"] + pages]
        urls += [(p, False) for p in ["/css/site.css", "/favicon.svg", "/img/cpp.svg", "/no/such/page",
                                      "/article/no-such-article", "/en/tag/no-such-tag",
                                      "/static/missing.png"]]
        urls += [(p, True) for p in ["/admin/user/change-password", "/admin", "/admin/tag",
                                     "/admin/article/add"]]
        urls += [("/admin/user/change-password", False)]  # signed out: redirected
        rss0 = srv.rss()
        Load(srv.port, urls, 256, cookie).run(args.warmup)
        rss1 = srv.settled_rss()
        samples, done = [], threading.Event()

        def sample():
            while not done.wait(args.soak / 10):
                samples.append(srv.rss())

        sampler = in_thread(sample)
        load = Load(srv.port, urls, 256, cookie).run(args.soak)
        done.set()
        sampler.join()
        rss2 = srv.settled_rss()
        total = sum(load.statuses.values())
        growth = (rss2 - rss1) / rss1 * 100
        by_status = " ".join(f"{s}:{c}" for s, c in sorted(load.statuses.items()))
        failures = " ".join(f"{k}:{c}" for k, c in load.failures.items()) or "none"
        figures = (f"{len(urls)} URLs, {args.soak:.0f} s at 256 conns: {total} requests "
                   f"({total / args.soak:.0f}/s), {by_status}; transport failures {failures}; "
                   f"errors {load.errors()}; VmRSS {rss0}/{rss1}/{rss2} KiB "
                   f"(start/after warm-up/end, each once the load's connections closed), "
                   f"growth {growth:+.1f}%; every tenth of the soak "
                   f"{'/'.join(str(x) for x in samples)} KiB")
        met = load.errors() == 0 and growth < 10 and srv.alive()
        return "soak", figures, met


def hold_main(port, count):
    """Helper process: opens count keep-alive connections, one request on each, prints
    "ready", holds them until stdin closes, then prints how many the server closed."""
    raise_nofile()
    conns = []
    request = b"GET /favicon.svg HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection((HOST, port), timeout=30)
        s.sendall(request)
        read_response(s)
        conns.append(s)
    print("ready", flush=True)
    sys.stdin.read()
    sel = selectors.DefaultSelector()
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = sum(1 for _ in sel.select(timeout=0))  # readable = closed (no request pending)
    print(f"closed {closed}", flush=True)


def idle(args):
    count, hold = 15000, 30
    with Server(args, {}) as srv:
        fetch(srv.port, "/")
        t0 = time.monotonic()
        holder = subprocess.Popen([sys.executable, __file__, "hold", str(srv.port), str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = holder.stdout.readline().strip()
        opened = time.monotonic() - t0
        if ready != "ready":
            holder.kill()
            return "15,000 idle connections", f"holder failed: {ready!r}", False
        fds = open_fds(srv.proc.pid)
        answered, asked, worst = 0, 0, 0.0
        end = time.monotonic() + hold
        while time.monotonic() < end:
            for path in ("/", "/en", "/css/site.css"):
                asked += 1
                try:
                    status, _, _, took = fetch(srv.port, path, timeout=10)
                    answered += status == 200
                    worst = max(worst, took)
                except OSError:
                    pass
            time.sleep(0.05)
        holder.stdin.close()
        closed = holder.stdout.readline().strip()
        holder.wait()
        figures = (f"{count} held {hold} s (opened in {opened:.1f} s), server fds {fds}, "
                   f"second client {answered}/{asked} answered 200, slowest {worst * 1000:.0f} ms, "
                   f"held connections {closed} by the server")
        met = answered == asked and closed == "closed 0" and srv.alive()
        return "15,000 idle connections", figures, met


def slow(args):
    count, gap, deadline = 1000, 3.0, 10.0
    with Server(args, {}) as srv:
        head = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 64 + b"\r\n\r\n"
        cut = []
        results = collections.Counter()

        async def trickle():
            reader, writer = await asyncio.open_connection(HOST, srv.port)
            t0 = time.monotonic()
            try:
                for b in head:
                    writer.write(bytes([b]))
                    await writer.drain()
                    try:
                        data = await asyncio.wait_for(reader.read(1), gap)
                    except asyncio.TimeoutError:
                        continue
                    if data == b"":
                        cut.append(time.monotonic() - t0)
                    else:
                        results["answered"] += 1
                    return
                results["finished"] += 1
            except (ConnectionError, OSError):
                cut.append(time.monotonic() - t0)
            finally:
                writer.close()

        normal = collections.Counter()

        def normal_client(stop):
            while not stop.is_set():
                try:
                    status, _, _, _ = fetch(srv.port, "/en", timeout=5)
                    normal[status] += 1
                except OSError:
                    normal["failed"] += 1
                time.sleep(0.05)

        stop = threading.Event()
        t = in_thread(normal_client, stop)

        async def main():
            await asyncio.gather(*(trickle() for _ in range(count)))

        asyncio.run(main())
        stop.set()
        t.join()
        ok = normal[200]
        asked = sum(normal.values())
        figures = (f"{count} clients, 1 byte per {gap:.0f} s: {len(cut)} cut off after "
                   f"{min(cut):.1f}–{max(cut):.1f} s, {results['answered']} answered, "
                   f"{results['finished']} sent a whole head; normal client {ok}/{asked} 200"
                   if cut else f"none cut off: {dict(results)}")
        met = (len(cut) == count and max(cut) < deadline + gap + 1 and min(cut) >= deadline - 1
               and ok == asked and srv.alive())
        return "1,000 slow clients", figures, met


def database(args):
    with Server(args, {}) as srv:
        pages = [p for p in site_urls(srv.port) if "/article/" in p]
        cached, uncached = pages[::2], pages[1::2]
        for p in cached + ["/", "/en"]:
            fetch(srv.port, p)
        subprocess.run([args.db_script, "stop", args.db_dir], check=True, capture_output=True)
        down = collections.Counter()
        marker = None
        load = Load(srv.port, [(p, False) for p in cached + ["/", "/en"]], 32)
        t = in_thread(load.run, 10)
        t0 = time.monotonic()
        while time.monotonic() - t0 < 10:
            for p in uncached:
                status, _, body, _ = fetch(srv.port, p)
                down[status] += 1
                if status == 500 and marker is None:
                    marker = b"<html" in body.lower()
        t.join()
        cached_ok = set(load.statuses) == {200} and not load.failures
        subprocess.run([args.db_script, "start", args.db_dir], check=True, capture_output=True)
        up = collections.Counter()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            up = collections.Counter(fetch(srv.port, p)[0] for p in uncached)
            if set(up) == {200}:
                break
            time.sleep(0.5)
        figures = (f"db stopped 10 s: cached pages {dict(load.statuses)} over 32 conns; "
                   f"uncached {dict(down)} (500 page: {bool(marker)}); db started: uncached "
                   f"{dict(up)}; server alive {srv.alive()}")
        met = (cached_ok and set(down) == {500} and marker and set(up) == {200}
               and srv.alive())
        return "database stopped under load", figures, met


def mail(args):
    # A mail server that accepts and never says a word.
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(128)
    smtp_port = listener.getsockname()[1]
    accepted = []

    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            accepted.append(c)

    in_thread(accept)
    calls, limit = 20, 60.0
    settings = {"LOGGER_EMAIL_ENABLED": "true", "LOGGER_EMAIL_LEVEL": "INFO",
                "LOGGER_EMAIL_RECIPIENT": "ops@example.test", "LOGGER_EMAIL_SUBJECT": "faults",
                "SMTP_HOST": HOST, "SMTP_PORT": str(smtp_port), "SMTP_USER": "quillbook@example.test",
                "SMTP_PASSWORD": "x", "LOGGER_STDOUT_LEVEL": "INFO",
                "LOGIN_RATE_LIMITER_MAX_REQUESTS": "1000"}
    with Server(args, settings) as srv:
        # A sign-in form that does not decode logs one INFO record.
        took = []

        def logging_call():
            try:
                status, _, _, t = fetch(srv.port, "/admin/login", "POST",
                                        {"Content-Type": "multipart/form-data; boundary=x"},
                                        b"not multipart", timeout=400)
                took.append((status, t))
            except OSError as e:
                took.append((str(e), 0))

        t0 = time.monotonic()
        threads = [in_thread(logging_call) for _ in range(calls)]
        time.sleep(1)
        page = fetch(srv.port, "/en", timeout=30)
        for t in threads:
            t.join()
        wall = time.monotonic() - t0
        lines = srv.stdout().count('"level":"INFO"')
        slowest = max(t for _, t in took)
        statuses = collections.Counter(s for s, _ in took)
        figures = (f"{calls} logging requests at once: statuses {dict(statuses)}, slowest "
                   f"{slowest:.1f} s (limit {limit:.0f} s), all done in {wall:.1f} s; "
                   f"{lines} INFO lines on stdout; {len(accepted)} mail connections (cap 10); "
                   f"a page meanwhile {page[0]} in {page[3] * 1000:.0f} ms")
        met = (slowest <= limit + 2 and lines >= calls and len(accepted) <= 10
               and page[0] == 200 and srv.alive())
    listener.close()
    for c in accepted:
        c.close()
    return "mail server that never answers", figures, met


def signin_burst(args):
    with Server(args, {}) as srv:
        rss0 = srv.rss()
        body = b"username=admin&password=wrong-password"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        statuses, retry = [], set()
        for _ in range(200):
            status, hdrs, _, _ = fetch(srv.port, "/admin/login", "POST", form, body)
            statuses.append(status)
            if status == 429:
                retry.add(hdrs.get("retry-after"))
        other = fetch(srv.port, "/admin/login", "POST", form, body, source="127.0.0.2")[0]
        page = fetch(srv.port, "/en")[0]
        first = collections.Counter(statuses[:5])
        rest = collections.Counter(statuses[5:])
        figures = (f"200 wrong sign-ins from 127.0.0.1: first 5 {dict(first)}, rest {dict(rest)}"
                   f" (Retry-After {sorted(r for r in retry if r)}); 127.0.0.2 meanwhile {other};"
                   f" public page {page}; VmRSS {rss0}->{srv.rss()} KiB")
        met = (set(first) == {200} and set(rest) == {429} and None not in retry and
               other == 200 and page == 200 and srv.alive())
        return "sign-in burst from one address", figures, met


def wrk(port, path, seconds, conns=16):
    """(requests/s, p99 ms, non-2xx answers and socket errors) of wrk on path."""
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds:.0f}s", "--latency",
                          f"http://{HOST}:{port}{path}"], capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", out, re.M).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    bad = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    bad += sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    return rps, p99, bad


def db_env(args):
    env = {}
    with open(os.path.join(args.db_dir, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v.strip("'\"")
    return env


class Stall:
    """The database stalls while in the with block: its article table locked by another
    session, or its server paused (SIGSTOP)."""

    def __init__(self, args, kind, seconds):
        self.env, self.kind, self.seconds = db_env(args), kind, seconds

    def __enter__(self):
        if self.kind == "locked":
            env = dict(os.environ, MYSQL_PWD=self.env["DB_ADMIN_PASSWORD"])
            self.proc = subprocess.Popen(
                ["mariadb", "--no-defaults", "--unbuffered", "--protocol=TCP", "-h",
                 self.env["DB_HOST"], "-P", self.env["DB_PORT"], "-u", self.env["DB_ADMIN_USER"],
                 self.env["DB_NAME"], "-N", "-B", "-e",
                 f"LOCK TABLES article WRITE; SELECT 'locked'; SELECT SLEEP({self.seconds + 60});"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if self.proc.stdout.readline().strip() != "locked":
                raise RuntimeError("could not lock the article table")
        else:
            os.kill(int(self.env["DB_PID"]), signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        if self.kind == "locked":
            self.proc.kill()
            self.proc.wait()
        else:
            os.kill(int(self.env["DB_PID"]), signal.SIGCONT)


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


def stalled(args, kind):
    """30 s of a stalled database under the soak's mixed traffic at 256 connections: static files
    and cached pages keep their speed, uncached pages get the 500 page within the limits, and
    once the database answers they are served again."""
    stall, after = 30.0, 15.0
    conn_wait, io, statement = 2.0, 10.0, 5.0  # the defaults
    # The longest a page may take: a connection, then a statement on it.
    bound = conn_wait + (statement if kind == "locked" else io)
    name = f"database {'table locked' if kind == 'locked' else 'paused'} {stall:.0f} s"
    with Server(args, {}) as srv:
        pages = site_urls(srv.port)
        cached, uncached = pages[::2] + ["/", "/en"], pages[1::2]
        for p in cached:
            fetch(srv.port, p)
        static = ["/css/site.css", "/favicon.svg", "/img/cpp.svg"]
        urls = ([(p, False, "static") for p in static] + [(p, False, "cached") for p in cached] +
                [(p, False, "uncached") for p in uncached])
        probes = {}
        with Stall(args, kind, stall):
            t0 = time.monotonic()
            load = Load(srv.port, urls, 256)
            loader = in_thread(load.run, stall)
            time.sleep(2)  # every connection busy, uncached requests waiting
            probes["static"] = in_thread(lambda: probes.update(s=wrk(srv.port, static[0],
                                                                     stall - 4)))
            probes["cached"] = in_thread(lambda: probes.update(c=wrk(srv.port, cached[0],
                                                                     stall - 4)))
            for t in (probes["static"], probes["cached"], loader):
                t.join()
            stalled_for = time.monotonic() - t0
        # After: how soon uncached pages are served again, and nothing but OK answers once so.
        t1 = time.monotonic()
        back = None
        while time.monotonic() - t1 < after:
            if all(fetch(srv.port, p, timeout=30)[0] == 200 for p in uncached[:3]):
                back = time.monotonic() - t1
                break
            time.sleep(0.2)
        later = Load(srv.port, urls, 256).run(5) if back is not None else None
        s_rps, s_p99, s_bad = probes["s"]
        c_rps, c_p99, c_bad = probes["c"]
        during = load.by_kind
        st = lambda k: dict(collections.Counter(s for s, _ in during[k]))
        slowest = max((t for _, t in during["uncached"]), default=0.0)
        ok_kinds = all(s == 200 for k in ("static", "cached") for s, _ in during[k])
        unc_ok = set(st("uncached")) <= {500, 503} and during["uncached"]
        figures = (f"{stalled_for:.0f} s stalled, mixed traffic at 256 conns "
                   f"({sum(load.statuses.values()) / stall:.0f} answers/s): wrk on a static file "
                   f"{s_rps:.0f}/s p99 {s_p99:.1f} ms, on a cached page {c_rps:.0f}/s p99 "
                   f"{c_p99:.1f} ms (target <= 50 ms; {s_bad + c_bad} bad answers); in the mix "
                   f"static {st('static')} p99 {p99([t for _, t in during['static']]) * 1000:.0f} ms, "
                   f"cached {st('cached')} p99 {p99([t for _, t in during['cached']]) * 1000:.0f} ms, "
                   f"uncached {st('uncached')} slowest {slowest:.1f} s (limit {bound:.0f} s); "
                   f"transport failures {dict(load.failures) or 'none'}; after: uncached served "
                   f"again in {'%.1f s' % back if back is not None else 'never'}"
                   + (f", then {dict(later.statuses)}" if later else ""))
        met = (s_p99 <= 50 and c_p99 <= 50 and s_bad + c_bad == 0 and ok_kinds and unc_ok and
               slowest <= bound + 1 and not load.failures and back is not None and
               later.errors() == 0 and srv.alive())
        return name, figures, met


SCENARIOS = {"soak": soak, "idle": idle, "slow": slow, "database": database, "mail": mail,
             "signin": signin_burst, "locked": lambda a: stalled(a, "locked"),
             "paused": lambda a: stalled(a, "paused")}


class Args:
    pass


def main():
    if sys.argv[1] == "hold":
        hold_main(int(sys.argv[2]), int(sys.argv[3]))
        return
    raise_nofile()
    args = Args()
    (args.binary, args.app_dir, args.db_dir, args.db_script, args.admin_user,
     args.admin_password) = sys.argv[1:7]
    args.soak, args.warmup = float(sys.argv[7]), float(sys.argv[8])
    only = sys.argv[9].split(",") if len(sys.argv) > 9 and sys.argv[9] else list(SCENARIOS)
    rows = []
    for name in only:
        t0 = time.monotonic()
        try:
            row = SCENARIOS[name](args)
        except Exception as e:  # a scenario that breaks is a row that missed its target
            row = (name, f"failed: {type(e).__name__}: {e}", False)
        rows.append(row)
        print(f"# {row[0]}: {'met' if row[2] else 'MISSED'} ({time.monotonic() - t0:.0f} s)",
              file=sys.stderr, flush=True)
    width = max(len(r[0]) for r in rows)
    print(f"{'scenario':<{width}}  target  figures")
    for name, figures, met in rows:
        print(f"{name:<{width}}  {'met   ' if met else 'MISSED'}  {figures}")
    sys.exit(0 if all(r[2] for r in rows) else 1)


if __name__ == "__main__":
    main()
