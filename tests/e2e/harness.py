"""Runs the real quillbook binary for end-to-end tests and talks HTTP to it.

    with harness.Server({"BASIC_AUTH_USER": "ops"}) as srv:
        r = srv.request("GET", "/metrics")
        r.status, r.header("WWW-Authenticate"), r.body

Server writes a settings file of its own (the given keys over a few defaults, a key given as
None left out, APP_PORT 0 unless given, so the server binds a free port itself, and the DB_*
keys of the test database that the test command started; without one the test is skipped, or
fails under QB_TEST_DB_REQUIRED), starts the binary with -config from cmd/app of the source
tree, waits until it accepts connections and stops it on exit. A start that fails (the binary
exits, or does not listen in time) raises with the exit status, both output streams and, for
one still running, what each thread waits on. static_files={"index.html": b"..."} serves a
temporary web directory of those files instead of the tree's (the binary then runs from a
temporary copy of the layout whose internal/ points at the tree's).

The binary is QB_BINARY (set by ctest), else build/cmd/app/quillbook.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import http.client
from contextlib import contextmanager

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.path.abspath(os.environ.get("QB_BINARY")
                         or os.path.join(ROOT, "build", "cmd", "app", "quillbook"))
APP_DIR = os.path.join(ROOT, "cmd", "app")

# The logger writes to standard output only when asked; tests read standard error for the fatal line.
DEFAULT_SETTINGS = {
    "BASIC_AUTH_USER": "ops",
    "BASIC_AUTH_PASSWORD": "metrics-test-password",
    "JWT_SECRET_KEY": "e2e-test-secret",
    "JWT_COOKIE": "token",
    "JWT_LIFETIME": "1h",
    # The public base URL of the links in heads and feeds; without it start-up warns.
    "SITE_URL": "http://blog.test",
}


def test_db_settings():
    """DB_* settings of the test command's private MariaDB, or {} when none runs."""
    if not os.environ.get("QB_TEST_DB_HOST"):
        return {}
    return {
        "DB_DRIVER": "mysql",
        "DB_HOST": os.environ["QB_TEST_DB_HOST"],
        "DB_PORT": os.environ["QB_TEST_DB_PORT"],
        "DB_USER": os.environ["QB_TEST_DB_USER"],
        "DB_PASSWORD": os.environ["QB_TEST_DB_PASSWORD"],
        "DB_NAME": os.environ["QB_TEST_DB_NAME"],
    }


def require_test_db():
    """The test database's settings; skips the test when the test command started none (fails
    instead under QB_TEST_DB_REQUIRED)."""
    db = test_db_settings()
    if not db:
        if os.environ.get("QB_TEST_DB_REQUIRED"):
            raise RuntimeError("QB_TEST_DB_* are not set; run ./scripts/test.sh")
        raise unittest.SkipTest("no test database (run ./scripts/test.sh)")
    return db


@contextmanager
def settings_file(settings, use_test_db=True):
    """A temporary settings file of DEFAULT_SETTINGS, the test database and settings; yields
    its path."""
    merged = dict(DEFAULT_SETTINGS)
    if use_test_db:
        merged.update(require_test_db())
    merged.update(settings)
    with tempfile.NamedTemporaryFile("w", suffix=".env", encoding="utf-8") as f:
        f.write(settings_text(merged))
        f.flush()
        yield f.name


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tcp_sockets(pid):
    """(local port, listening) of each TCP socket process pid holds open."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(int(link[8:-1]))
    except OSError:
        return []
    sockets = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and int(cols[9]) in inodes:
                sockets.append((int(cols[1].rsplit(":", 1)[1], 16), cols[3] == "0A"))
    return sockets


def listening_ports(pid):
    """The TCP ports on which process pid listens."""
    return [port for port, listening in _tcp_sockets(pid) if listening]


def _thread_report(pid):
    """Each thread of process pid with its state and kernel wait, and their stacks from gdb
    when it is installed; for the message of a server that did not start."""
    rows = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return "\n  threads: gone"
    for tid in tids:
        facts = []
        for name in ("comm", "wchan"):
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                    facts.append(f.read().strip())
            except OSError:
                facts.append("?")
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                facts.append(f.read().rsplit(")", 1)[1].split()[0])
        except (OSError, IndexError):
            facts.append("?")
        rows.append(f"    {tid} {facts[0]}: state {facts[2]}, waits in {facts[1] or '-'}")
    report = f"\n  threads ({len(rows)}):\n" + "\n".join(rows)
    gdb = shutil.which("gdb")
    if gdb:
        try:
            stacks = subprocess.run([gdb, "-batch", "-nx", "-p", str(pid), "-ex",
                                     "thread apply all bt 30"], capture_output=True, text=True,
                                    timeout=60).stdout
            report += "\n  stacks:\n" + "\n".join(
                line for line in stacks.splitlines() if line.startswith(("#", "Thread")))
        except (OSError, subprocess.TimeoutExpired) as e:
            report += f"\n  stacks: gdb failed: {e}"
    return report


def held_connections(pid, port):
    """The connections to port that process pid still holds open."""
    return sum(1 for p, listening in _tcp_sockets(pid) if p == port and not listening)


def settings_text(settings):
    """An env-format file; every value double-quoted with its specials escaped."""
    lines = []
    for key, value in settings.items():
        v = str(value).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
        lines.append(f'{key}="{v}"')
    return "\n".join(lines) + "\n"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body  # bytes

    def header(self, name):
        """The first header of that name (letter case ignored), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return {k.lower() for k, _ in self.headers}

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


def admin_sql(text, database):
    """Runs SQL as the test server's admin login on database ("" for none); returns the rows
    as tab-separated text without column names."""
    db = require_test_db()
    env = dict(os.environ, MYSQL_PWD=os.environ["QB_TEST_DB_ADMIN_PASSWORD"])
    out = subprocess.run(
        ["mariadb", "--no-defaults", "--protocol=TCP", "-h", db["DB_HOST"], "-P", db["DB_PORT"],
         "-u", os.environ["QB_TEST_DB_ADMIN_USER"], "-N", "-B", database],
        input="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n" + text,
        env=env, capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.strip()


def hold_lock(db_settings, admin_user, admin_password, table, seconds):
    """Another session holds table locked for writing for seconds; returns once it does, with
    the session's process (kill it to let go). db_settings: DB_HOST, DB_PORT, DB_NAME."""
    env = dict(os.environ, MYSQL_PWD=admin_password)
    proc = subprocess.Popen(
        ["mariadb", "--no-defaults", "--unbuffered", "--protocol=TCP", "-h", db_settings["DB_HOST"],
         "-P", str(db_settings["DB_PORT"]), "-u", admin_user, db_settings["DB_NAME"], "-N", "-B",
         "-e", f"LOCK TABLES {table} WRITE; SELECT 'locked'; SELECT SLEEP({seconds});"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proc.stdout.readline().strip() != "locked":
        proc.kill()
        proc.wait()
        raise RuntimeError(f"could not lock {table}")
    return proc


def migrate(database, *args, env=None):
    """Runs scripts/migrate.sh with args on database as the admin login; returns the
    CompletedProcess (text output)."""
    db = require_test_db()
    full_env = dict(os.environ, MYSQL_PWD=os.environ["QB_TEST_DB_ADMIN_PASSWORD"], **(env or {}))
    return subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "migrate.sh"), *args, "--no-defaults",
         "--protocol=TCP", "-h", db["DB_HOST"], "-P", db["DB_PORT"],
         "-u", os.environ["QB_TEST_DB_ADMIN_USER"], database],
        env=full_env, capture_output=True, text=True, timeout=120)


class Database:
    """A database of the test's own on the test command's server: db/schema.sql, db/seed.sql,
    the migrations unless migrated=False, then the given SQL. The server logs in with the admin
    login (settings()). Drop it with drop()."""

    counter = 0

    def __init__(self, sql="", migrated=True, prefix="qbe2e"):
        require_test_db()
        Database.counter += 1
        self.name = f"{prefix}_{os.getpid()}_{Database.counter}"
        admin_sql(f"DROP DATABASE IF EXISTS `{self.name}`; CREATE DATABASE `{self.name}` "
                  "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", "")
        for f in ("schema.sql", "seed.sql"):
            with open(os.path.join(ROOT, "db", f), encoding="utf-8") as fh:
                self.sql(fh.read())
        if migrated:
            done = migrate(self.name)
            if done.returncode != 0:
                raise RuntimeError("migrate.sh failed: " + done.stderr)
        if sql:
            self.sql(sql)

    def sql(self, text):
        return admin_sql(text, self.name)

    def drop(self):
        admin_sql(f"DROP DATABASE IF EXISTS `{self.name}`", "")

    def settings(self):
        db = require_test_db()
        return {"DB_HOST": db["DB_HOST"], "DB_PORT": db["DB_PORT"],
                "DB_USER": os.environ["QB_TEST_DB_ADMIN_USER"],
                "DB_PASSWORD": os.environ["QB_TEST_DB_ADMIN_PASSWORD"], "DB_NAME": self.name}


def run_binary(args, cwd=APP_DIR, env=None, timeout=10):
    """Runs the binary to its end; returns CompletedProcess with text stdout and stderr."""
    return subprocess.run([BINARY] + list(args), cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


class Server:
    def __init__(self, settings=None, static_files=None, env=None, port=None, use_test_db=True):
        self.settings = dict(DEFAULT_SETTINGS)
        if use_test_db:
            self.settings.update(require_test_db())
        self.settings.update(settings or {})
        # A key given as None is left out of the file. Without APP_PORT (or with 0) the system
        # picks the port, and start() finds it.
        self.settings = {k: v for k, v in self.settings.items() if v is not None}
        # Without a port of the caller's, the server binds port 0 itself: a number picked here
        # and handed over could be taken by another test before the server binds it.
        self._picks_port = port is None and str(self.settings.get("APP_PORT", "0")) in ("", "0")
        if not self._picks_port:
            self.port = port or int(self.settings["APP_PORT"])
            self.settings["APP_PORT"] = str(self.port)
        elif "APP_PORT" not in (settings or {}):
            self.settings["APP_PORT"] = "0"
        self.static_files = static_files
        self.env = env
        self.proc = None
        self._tmp = None
        self.stderr_path = None

    # ---- life ----

    def start(self, timeout=15):
        if self._picks_port:
            self.port = None
        self._tmp = tempfile.mkdtemp(prefix="quillbook-e2e-")
        config = os.path.join(self._tmp, "settings.env")
        with open(config, "w", encoding="utf-8") as f:
            f.write(settings_text(self.settings))
        cwd = APP_DIR
        if self.static_files is not None:
            cwd = self._layout()
        env = dict(os.environ)
        # Only the keys a test names reach the binary from the environment.
        for key in list(env):
            if key in self.settings:
                del env[key]
        env.update(self.env or {})
        self.stderr_path = os.path.join(self._tmp, "stderr")
        self._stderr = open(self.stderr_path, "wb")
        self._stdout = open(os.path.join(self._tmp, "stdout"), "wb")
        self.proc = subprocess.Popen([BINARY, "-config", config], cwd=cwd, env=env,
                                     stdout=self._stdout, stderr=self._stderr)
        started = time.monotonic()
        deadline = started + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                report = self._startup_report(started)
                self.stop()
                raise RuntimeError(f"quillbook exited with {self.proc.returncode} during start-up"
                                   + report)
            port = self.port or next(iter(listening_ports(self.proc.pid)), None)
            try:
                if port:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                        self.port = port
                    # Tests start from a server that holds no connection: this probe's counts
                    # against the per-address limit until the server has seen it close.
                    while held_connections(self.proc.pid, port) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    return self
            except OSError:
                pass
            time.sleep(0.02)
        # Still running: what each of its threads waits on says which start-up step hangs.
        report = self._startup_report(started) + _thread_report(self.proc.pid)
        self.stop()
        raise RuntimeError(f"quillbook did not start listening within {timeout} s (after stop: "
                           f"exit status {self.proc.returncode})" + report)

    def _startup_report(self, started):
        """How long the start took, the ports it listens on and what it wrote, for a failure
        message."""
        out, err = self.stdout(), self.stderr()
        lines = out.splitlines()
        return (f"\n  after {time.monotonic() - started:.1f} s; listening on: "
                f"{listening_ports(self.proc.pid) or 'nothing'}"
                f"\n  stderr: {err.strip() or '(empty)'}"
                f"\n  stdout ({len(lines)} lines, the last 40):\n"
                + ("\n".join(lines[-40:]) or "(empty)"))

    def _layout(self):
        root = os.path.join(self._tmp, "root")
        os.makedirs(os.path.join(root, "cmd", "app"))
        os.symlink(os.path.join(ROOT, "internal"), os.path.join(root, "internal"))
        for rel, content in self.static_files.items():
            path = os.path.join(root, "web", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        os.makedirs(os.path.join(root, "web"), exist_ok=True)
        return os.path.join(root, "cmd", "app")

    @property
    def root(self):
        """The temporary layout's root (static_files only): web/ and cmd/app/ are below it."""
        return os.path.join(self._tmp, "root")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in ("_stderr", "_stdout"):
            if hasattr(self, f):
                getattr(self, f).close()
        if self._tmp:
            self._stderr_text = self.stderr()
            self._stdout_text = self.stdout()
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def stderr(self):
        return self._output("stderr")

    def stdout(self):
        """What the server wrote to standard output so far (its log lines)."""
        return self._output("stdout")

    def _output(self, name):
        if self._tmp is None:
            return getattr(self, f"_{name}_text", "")
        with open(os.path.join(self._tmp, name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- talking ----

    def request(self, method, path, headers=None, body=None):
        """One request on a fresh connection, the path sent exactly as given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def connect(self):
        """A raw socket to the server."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def raw(self, data, timeout=10):
        """Sends bytes on a fresh connection and returns all bytes read until the server closes
        it or timeout passes."""
        with self.connect() as s:
            s.sendall(data)
            s.settimeout(timeout)
            out = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    out += chunk
                    if parse_raw(out) is not None:
                        break
            except socket.timeout:
                pass
            return out


def parse_raw(data):
    """The first response in data as a Response, or None while it is incomplete."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    lines = data[:head_end].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k, v.strip()))
    r = Response(status, headers, b"")
    length = int(r.header("Content-Length") or 0)
    body = data[head_end + 4:]
    if len(body) < length:
        return None
    r.body = body[:length]
    return r
