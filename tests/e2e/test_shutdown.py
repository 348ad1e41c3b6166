"""How the real binary stops: SIGTERM ends it at once by default, even with a request in
flight; with SHUTDOWN_TIMEOUT it stops accepting, closes idle connections, answers the request in
flight with "Connection: close" and exits 0."""

import os
import signal
import socket
import threading
import time
import unittest

import harness


def fixture_sql():
    rows = ",".join(f"({i}, 'a{i}', 'Article {i}', 'Text {i}', 'Preview', '2024-01-01 10:00:00', "
                    f"1, 1)" for i in range(1, 5))
    return ("INSERT INTO article (id, url, title, text, preview_text, publish_time, is_active, "
            f"language) VALUES {rows};")


def refused(port):
    """True when connecting is refused; a connection the closing listener still queued (and
    resets) does not count."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


class Stop(unittest.TestCase):
    def setUp(self):
        self.db = harness.Database(fixture_sql())
        self.addCleanup(self.db.drop)

    def start(self, settings):
        srv = harness.Server({**self.db.settings(), "CACHE_DEFAULT_EXPIRATION": "1h",
                              "LOGGER_STDOUT_ENABLED": "true", "LOGGER_STDOUT_LEVEL": "INFO",
                              **settings}).start()
        self.addCleanup(srv.stop)
        self.assertEqual(srv.request("GET", "/article/a1").status, 200)
        return srv

    def lock(self, seconds):
        """The article table locked by another session; a page not in the cache waits."""
        proc = harness.hold_lock(
            {"DB_HOST": self.db.settings()["DB_HOST"], "DB_PORT": self.db.settings()["DB_PORT"],
             "DB_NAME": self.db.name},
            os.environ["QB_TEST_DB_ADMIN_USER"], os.environ["QB_TEST_DB_ADMIN_PASSWORD"],
            "article", seconds)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def in_flight(self, srv, path):
        """Sends a request on a connection of its own; returns (thread, result dict)."""
        result = {}

        def run():
            try:
                with srv.connect() as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
                    s.settimeout(20)
                    data = b""
                    while harness.parse_raw(data) is None:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    result["response"] = harness.parse_raw(data)
            except OSError as e:
                result["error"] = e

        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.3)  # the request has reached its handler, which waits for the lock
        return t, result

    def test_by_default_sigterm_ends_the_process_at_once(self):
        srv = self.start({"DB_STATEMENT_TIMEOUT": "20s"})
        self.lock(15)
        t, result = self.in_flight(srv, "/article/a2")
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.wait(timeout=5)
        self.assertLess(time.monotonic() - t0, 1.5)
        self.assertEqual(srv.proc.returncode, -signal.SIGTERM)
        t.join()
        self.assertIsNone(result.get("response"))

    def test_shutdown_timeout_finishes_the_request_in_flight(self):
        srv = self.start({"SHUTDOWN_TIMEOUT": "10s"})
        idle = srv.connect()
        idle.sendall(b"GET /article/a1 HTTP/1.1\r\nHost: t\r\n\r\n")
        idle.settimeout(5)
        self.assertIsNotNone(harness.parse_raw(idle.recv(65536)))
        lock = self.lock(2)
        t, result = self.in_flight(srv, "/article/a2")
        srv.proc.send_signal(signal.SIGTERM)
        # New connections are refused at once, and the idle one is closed.
        deadline = time.monotonic() + 2
        while not refused(srv.port) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(refused(srv.port), "still accepting after SIGTERM")
        self.assertEqual(idle.recv(65536), b"", "the idle connection stayed open")
        idle.close()
        # The request in flight is answered once the lock is gone, then the process exits 0.
        self.assertIsNone(srv.proc.poll())
        lock.kill()
        t.join()
        r = result.get("response")
        self.assertIsNotNone(r, result.get("error"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Connection"), "close")
        srv.proc.wait(timeout=10)
        self.assertEqual(srv.proc.returncode, 0)
        self.assertIn('"msg":"stopped"', srv.stdout())


if __name__ == "__main__":
    unittest.main()
