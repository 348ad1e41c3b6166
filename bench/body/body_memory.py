"""Resident memory of the real binary while CONNS connections each announce a 4 MiB body, send
all of it but its last byte and stall (the body attack), with the body budget at its default
and with it as good as off. Prints the resident memory idle and under the attack, and how many
of the connections were refused with 503. Run by hand after a build, with the test database's
variables set (see the README's "Tests and the private database"):

    /usr/bin/python3 bench/body/body_memory.py [CONNS]
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

BODY = 4 * 1024 * 1024


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def attack(srv, conns):
    head = (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % BODY)
    chunk = b"x" * (BODY - 1)
    socks, refused = [], 0
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(head)
        s.settimeout(0.2)
        try:
            answer = s.recv(64)
        except socket.timeout:
            answer = b""
        if answer.startswith(b"HTTP/1.1 503"):
            refused += 1
            s.close()
            continue
        s.settimeout(10)
        try:
            s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            # Refused while the answer was on its way (a loaded machine).
            refused += 1
            s.close()
            continue
        socks.append(s)
    time.sleep(2)
    return socks, refused


def main():
    conns = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    print(f"{conns} connections, each a {BODY // 1048576} MiB body less its last byte, stalled")
    for name, budget in (("default budget (256 MiB)", None), ("budget as good as off", "65535")):
        with harness.Server({"HTTP_BODY_BUDGET_MIB": budget}) as srv:
            pid = srv.proc.pid
            time.sleep(1)
            idle = rss_mib(pid)
            socks, refused = attack(srv, conns)
            held = rss_mib(pid)
            for s in socks:
                s.close()
            print(f"{name:26} idle {idle:7.1f} MiB, under attack {held:7.1f} MiB, "
                  f"{refused} refused with 503")


if __name__ == "__main__":
    main()
