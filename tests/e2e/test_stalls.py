"""The real binary while its database stalls: a table locked by another session, the server
paused with SIGSTOP, and a server that accepts connections and never answers. During each stall
static files, cached pages and /metrics answer at once; uncached pages answer 500 within the
database limits, and the log line names the limit; afterwards uncached pages are served again
without a restart.

The binary reaches a MariaDB of the test's own (scripts/db.sh) through a relay in this process,
which can stop passing bytes (the server that never answers) and which the other two stalls
leave alone."""

import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness

ROOT = harness.ROOT
LIMIT = 2.0  # every database limit of the binary, in seconds
# Uncached requests waiting at once during a stall: more than the binary has threads.
WAITING = 48
# An uncached page may take a limit or two (a statement, then a new connection), plus slack on
# a loaded machine.
UNCACHED_WITHIN = 4 * LIMIT + 2
QUICK = 1.0  # what "at once" may take on a loaded test machine


class Relay:
    """Passes TCP bytes between the binary and the database; while stalled it passes none and
    leaves new connections unanswered."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.flowing = threading.Event()
        self.flowing.set()
        self.held = []  # connections accepted while stalled
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if not self.flowing.is_set():
                with self.lock:
                    self.held.append(client)
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                self.flowing.wait()
                data = src.recv(65536)
                if not data:
                    break
                self.flowing.wait()
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stall(self):
        self.flowing.clear()

    def resume(self):
        with self.lock:
            for s in self.held:
                s.close()
            self.held = []
        self.flowing.set()

    def close(self):
        self.listener.close()
        self.resume()


class OwnDatabase:
    """A MariaDB server of the test's own under .local (scripts/db.sh), with the schema, seed
    and migrations; stopped and removed by close()."""

    def __init__(self):
        harness.require_test_db()
        os.makedirs(os.path.join(ROOT, ".local"), exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="qb-stalls-", dir=os.path.join(ROOT, ".local"))
        self.sh("start")
        self.env = {}
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                self.env[k] = v.strip("'\"")
        self.pid = int(self.env["DB_PID"])

    def sh(self, *args, input=None):
        return subprocess.run(["bash", os.path.join(ROOT, "scripts", "db.sh"), *args, self.dir],
                              input=input, capture_output=True, text=True, timeout=120,
                              check=True)

    def sql(self, text):
        return self.sh("sql", input=text).stdout

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)
        # Every thread stopped: nothing sent from now on is answered.
        for _ in range(1000):
            states = []
            for task in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            if all(s in "Tt" for s in states):
                return
            time.sleep(0.001)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)

    def lock_table(self, table, seconds):
        """Another session holds table locked for writing for seconds; returns its process."""
        return harness.hold_lock(self.env, self.env["DB_ADMIN_USER"],
                                 self.env["DB_ADMIN_PASSWORD"], table, seconds)

    def close(self):
        self.resume()
        try:
            self.sh("stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


ARTICLES = 40


def fixture_sql():
    rows = ",".join(
        f"({i}, 'a{i}', 'Article {i}', 'Text of article {i}', 'Preview', "
        f"'2024-01-01 10:00:00', 1, 1)" for i in range(1, ARTICLES + 1))
    return ("SET SESSION sql_mode='ANSI_QUOTES';"
            "INSERT INTO article (id, url, title, text, preview_text, publish_time, is_active, "
            f"language) VALUES {rows};")


def timed(fn, *args):
    t0 = time.monotonic()
    r = fn(*args)
    return r, time.monotonic() - t0


class DatabaseStalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = OwnDatabase()
        try:
            cls.db.sql(fixture_sql())
            cls.relay = Relay(int(cls.db.env["DB_PORT"]))
            settings = {
                "DB_HOST": "127.0.0.1", "DB_PORT": str(cls.relay.port),
                "DB_USER": cls.db.env["DB_USER"], "DB_PASSWORD": cls.db.env["DB_PASSWORD"],
                "DB_NAME": cls.db.env["DB_NAME"], "DB_MAX_OPEN_CONNS": "4",
                "DB_MAX_IDLE_CONNS": "4", "DB_CONN_WAIT_TIMEOUT": f"{LIMIT}s",
                "DB_IO_TIMEOUT": f"{LIMIT}s", "DB_STATEMENT_TIMEOUT": f"{LIMIT}s",
                "CACHE_DEFAULT_EXPIRATION": "1h", "CACHE_CLEANUP_INTERVAL": "1m",
                "LOGGER_STDOUT_ENABLED": "true", "LOGGER_STDOUT_LEVEL": "ERROR",
            }
            cls.srv = harness.Server(settings, use_test_db=False).start()
        except Exception:
            cls.db.close()
            raise
        cls.next_article = 1
        cls.auth = "Basic " + base64.b64encode(
            ("ops:" + harness.DEFAULT_SETTINGS["BASIC_AUTH_PASSWORD"]).encode()).decode()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.relay.close()
        cls.db.close()

    def fresh_article(self):
        """A page nobody asked for yet: not in the cache."""
        cls = type(self)
        cls.next_article += 1
        self.assertLessEqual(cls.next_article, ARTICLES)
        return f"/article/a{cls.next_article}"

    def get(self, path, headers=None):
        return self.srv.request("GET", path, headers)

    def check_stall(self, name, start, end):
        cached = self.fresh_article()
        self.assertEqual(self.get(cached).status, 200)
        uncached = [self.fresh_article() for _ in range(4)]
        log_before = len(self.srv.stdout())
        start()
        try:
            # Many uncached pages wait on the database at once...
            pool = ThreadPoolExecutor(WAITING)
            waiting = [pool.submit(timed, self.get, uncached[i % len(uncached)])
                       for i in range(WAITING)]
            time.sleep(0.2)
            # ...while static files, a cached page and /metrics are answered at once.
            for _ in range(5):
                for path, headers in (("/css/site.css", None), ("/favicon.svg", None),
                                      (cached, None), ("/metrics", {"Authorization": self.auth,
                                                                    "Accept": "application/json"})):
                    r, took = timed(self.get, path, headers)
                    self.assertEqual(r.status, 200, f"{name}: {path}")
                    self.assertLess(took, QUICK, f"{name}: {path} took {took:.2f} s")
            self.assertFalse(all(w.done() for w in waiting), f"{name}: nothing waited")
            # The uncached pages: the 500 page, within the limits.
            for w in waiting:
                r, took = w.result()
                self.assertEqual(r.status, 500, name)
                self.assertIn(b"<html", r.body.lower())
                self.assertLess(took, UNCACHED_WITHIN, f"{name}: took {took:.2f} s")
            pool.shutdown()
        finally:
            end()
        log = self.srv.stdout()[log_before:]
        self.assertRegex(log, r"DB_(CONN_WAIT|IO|STATEMENT)_TIMEOUT", f"{name}: {log[-2000:]}")
        # Served again without a restart.
        deadline = time.monotonic() + 15
        status = None
        while time.monotonic() < deadline:
            status = self.get(uncached[0]).status
            if status == 200:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, f"{name}: not served again after the stall")
        self.assertTrue(self.srv.proc.poll() is None)

    def test_table_locked_by_another_session(self):
        holder = {}

        def start():
            holder["p"] = self.db.lock_table("article", 60)

        def end():
            holder["p"].kill()
            holder["p"].wait()

        self.check_stall("table locked", start, end)
        self.assertIn("DB_STATEMENT_TIMEOUT", self.srv.stdout())

    def test_database_paused(self):
        self.check_stall("database paused", self.db.pause, self.db.resume)

    def test_database_that_accepts_and_never_answers(self):
        self.check_stall("never answers", self.relay.stall, self.relay.resume)


if __name__ == "__main__":
    unittest.main()
