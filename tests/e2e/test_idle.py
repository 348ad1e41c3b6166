"""Idle keep-alive connections against the real binary: many at once, held past the 10 s head
deadline, stay open until the 60 s idle limit (a wake-up with nothing to read once started the
head deadline on a few of them)."""

import resource
import selectors
import socket
import time
import unittest

import harness


class IdleConnections(unittest.TestCase):
    def test_many_idle_connections_outlive_the_head_deadline(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        if hard < 1200:
            self.skipTest(f"an open-file limit of {hard} is too low to hold many connections")
        count = min(3000, hard - 200)
        # Every connection comes from loopback: lift the per-address limit above them.
        with harness.Server({"HTTP_MAX_CONNS_PER_ADDRESS": str(count + 10)}) as srv:
            sel = selectors.DefaultSelector()
            conns = []
            try:
                for _ in range(count):
                    s = srv.connect()
                    s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: t\r\n\r\n")
                    data = b""
                    while harness.parse_raw(data) is None:
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, "closed before the answer")
                        data += chunk
                    self.assertEqual(harness.parse_raw(data).status, 200)
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ)
                    conns.append(s)
                time.sleep(12)
                closed = len(sel.select(timeout=0))
                self.assertEqual(closed, 0, f"{closed} of {count} idle connections closed")
                conns[0].setblocking(True)
                conns[0].sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: t\r\n\r\n")
                self.assertTrue(conns[0].recv(65536).startswith(b"HTTP/1.1 200"))
            finally:
                for s in conns:
                    s.close()


if __name__ == "__main__":
    unittest.main()
