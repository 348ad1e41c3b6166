"""Opens N keep-alive connections to 127.0.0.1:PORT, makes one request on each, reads the
answer, then holds them all open until stdin closes. Prints "ready" once every connection
has had its answer."""
import resource
import selectors
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = b"GET /bench.txt HTTP/1.1\r\nHost: bench\r\n\r\n"
    sel = selectors.DefaultSelector()
    conns = []
    pending = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        conns.append(s)
        pending[s.fileno()] = b""
        sel.register(s, selectors.EVENT_READ)
        # read answers as they come so the server never waits on a full buffer
        for key, _ in sel.select(timeout=0):
            drain(key.fileobj, pending, sel)
    while pending:
        for key, _ in sel.select(timeout=10):
            drain(key.fileobj, pending, sel)
    print("ready", flush=True)
    sys.stdin.read()


def drain(s, pending, sel):
    data = s.recv(65536)
    if not data:
        raise SystemExit("server closed a connection")
    buf = pending[s.fileno()] + data
    head, sep, body = buf.partition(b"\r\n\r\n")
    if sep:
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(body) >= length:
            del pending[s.fileno()]
            sel.unregister(s)
            return
    pending[s.fileno()] = buf


if __name__ == "__main__":
    main()
