#!/usr/bin/python3
"""Two costs and one delay of running several instances, on a private MariaDB with the demo
content, on loopback (run by hand after a build; nothing here passes or fails):

1. the cached article page rate with the change feed on (CHANGE_POLL_INTERVAL=1s) and with the
   access log on (ACCESS_LOG_ENABLED, standard output to a file), each against both off:
   medians of five alternating rounds of `wrk -t2 -c64 -d5s` after a 2 s warm-up, a fresh
   server per run;
2. edit-to-visible on the second instance: 100 edits saved through one instance, the other's
   article page polled every 5 ms until it shows the edit; median and maximum against the poll
   interval.

    bench/scale.py [BUILD_DIR]      (default build/)
"""

import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BINARY = os.path.join(BUILD, "cmd", "app", "quillbook")
DB_SH = os.path.join(ROOT, "scripts", "db.sh")
PAGE = "/article/systemd-timers"
ROUNDS = 5
EDITS = 100
INTERVAL = 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Instance:
    def __init__(self, work, db_env, extra):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(dir=work)
        settings = {**db_env, "APP_PORT": self.port, "JWT_SECRET_KEY": "bench-secret",
                    "JWT_COOKIE": "token", "JWT_LIFETIME": "1h", "DB_MAX_OPEN_CONNS": 16,
                    "DB_MAX_IDLE_CONNS": 16, "CACHE_DEFAULT_EXPIRATION": "1h",
                    "CACHE_CLEANUP_INTERVAL": "1m", "LOGIN_RATE_LIMITER_MAX_REQUESTS": 1000,
                    **extra}
        with open(os.path.join(self.dir, "env"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in settings.items())
        self.out = open(os.path.join(self.dir, "stdout"), "wb")
        self.proc = subprocess.Popen([BINARY, "-config", os.path.join(self.dir, "env")],
                                     cwd=os.path.join(ROOT, "cmd", "app"), stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("quillbook did not start")

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()


def wrk_rate(port):
    url = f"http://127.0.0.1:{port}{PAGE}"
    subprocess.run(["wrk", "-t2", "-c64", "-d2s", url], capture_output=True, check=True)
    out = subprocess.run(["wrk", "-t2", "-c64", "-d5s", url], capture_output=True, text=True,
                         check=True).stdout
    if "Non-2xx" in out:
        raise RuntimeError("non-2xx answers: " + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    work = tempfile.mkdtemp(prefix="qb-scale-bench-")
    db_dir = os.path.join(work, "db")
    try:
        subprocess.run([DB_SH, "start", db_dir], check=True, capture_output=True)
        with open(os.path.join(ROOT, "db", "demo.sql"), "rb") as f:
            demo = f.read()
        subprocess.run([DB_SH, "sql", db_dir], input=b"SET SESSION sql_mode='ANSI_QUOTES';\n" +
                       demo, check=True, capture_output=True)
        salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024).replace("$2b$", "$2a$")
        subprocess.run([DB_SH, "author", db_dir, "bench", crypt.crypt("bench-password", salt)],
                       check=True, capture_output=True)
        with open(os.path.join(db_dir, "env")) as f:
            env = dict(line.strip().split("=", 1) for line in f if line.startswith("DB_"))
        db_env = {k: env[k] for k in ("DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME")}
        db_env["DB_DRIVER"] = "mysql"

        configs = {
            "off": {},
            "feed": {"CHANGE_POLL_INTERVAL": "1s"},
            "log": {"ACCESS_LOG_ENABLED": "true", "LOGGER_STDOUT_ENABLED": "true",
                    "LOGGER_STDOUT_LEVEL": "INFO"},
        }
        rates = {name: [] for name in configs}
        for rnd in range(ROUNDS):
            order = list(configs)
            order = order[rnd % len(order):] + order[:rnd % len(order)]
            for name in order:
                inst = Instance(work, db_env, configs[name])
                try:
                    rates[name].append(wrk_rate(inst.port))
                finally:
                    inst.stop()
        med = {name: statistics.median(r) for name, r in rates.items()}
        print(f"cached article page {PAGE}, wrk -t2 -c64 -d5s after 2 s, {ROUNDS} rounds, "
              "fresh server per run")
        for name in configs:
            print(f"  {name:5} median {med[name]:9.0f} requests/s  runs "
                  + " ".join(f"{r:.0f}" for r in rates[name]))
        print(f"  change feed on / off: {med['feed'] / med['off']:.3f}")
        print(f"  access log on / off:  {med['log'] / med['off']:.3f}")

        a = Instance(work, db_env, {"CHANGE_POLL_INTERVAL": f"{INTERVAL}s"})
        b = Instance(work, db_env, {"CHANGE_POLL_INTERVAL": f"{INTERVAL}s"})
        try:
            form = {"Content-Type": "application/x-www-form-urlencoded"}
            _, headers, _ = a.request("POST", "/admin/login", form, urllib.parse.urlencode(
                {"username": "bench", "password": "bench-password"}))
            cookie = {**form, "Cookie": headers["Set-Cookie"].split(";", 1)[0]}
            delays = []
            for i in range(EDITS):
                b.request("GET", PAGE)  # cached on the other instance
                title = f"Таймеры, правка {i}"
                fields = [("title", title), ("url", "systemd-timers"), ("is_active", "on"),
                          ("text", f"<p>{i}</p>"), ("publish_time", "2026-09-14")]
                status, _, _ = a.request("POST", "/admin/article/edit/1", cookie,
                                         urllib.parse.urlencode(fields))
                saved = time.monotonic()
                if status != 302:
                    raise RuntimeError(f"edit answered {status}")
                while title.encode() not in b.request("GET", PAGE)[2].split(b"</h1>", 1)[0]:
                    if time.monotonic() - saved > 10 * INTERVAL:
                        raise RuntimeError("an edit never showed on the other instance")
                    time.sleep(0.005)
                delays.append(time.monotonic() - saved)
        finally:
            a.stop()
            b.stop()
        print(f"edit-to-visible on the second instance, {EDITS} edits, poll interval "
              f"{INTERVAL:.1f} s: median {statistics.median(delays):.3f} s, "
              f"max {max(delays):.3f} s ({max(delays) / INTERVAL:.2f} x the interval)")
    finally:
        subprocess.run([DB_SH, "stop", db_dir], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
