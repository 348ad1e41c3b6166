"""Opens COUNT connections to 127.0.0.1:PORT, then sends one request for PATH on every one at
once and reads every answer, while sampling the resident memory and thread count of process
PID. Prints the figures as key=value lines.

    burst.py PORT PID COUNT PATH
"""
import asyncio
import collections
import resource
import sys
import threading
import time


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return int(fields["VmRSS"]), int(fields["Threads"])


async def main(port, pid, count, path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rss_idle, threads_idle = status_of(pid)
    conns = []
    for _ in range(count):
        conns.append(await asyncio.open_connection("127.0.0.1", port))
    await asyncio.sleep(1)
    rss_open, threads_open = status_of(pid)
    peak = [rss_open, threads_open]
    sampling = True

    def sample():
        while sampling:
            rss, threads = status_of(pid)
            peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    t0 = time.monotonic()
    for _, w in conns:
        w.write(request)
    statuses = collections.Counter()
    slowest = 0.0

    async def read(r, w):
        nonlocal slowest
        try:
            line = await asyncio.wait_for(r.readline(), 120)
            statuses[int(line.split(b" ")[1]) if line else "closed"] += 1
            await r.read()
        except (OSError, asyncio.TimeoutError, ValueError, IndexError) as e:
            statuses[type(e).__name__] += 1
        slowest = max(slowest, time.monotonic() - t0)
        w.close()

    await asyncio.gather(*(read(r, w) for r, w in conns))
    wall = time.monotonic() - t0
    sampling = False
    sampler.join()
    print(f"statuses={dict(statuses)}")
    print(f"answered={sum(v for k, v in statuses.items() if k in (200, 503))}")
    print(f"wall_s={wall:.1f} slowest_s={slowest:.1f}")
    print(f"rss_idle_kib={rss_idle} rss_open_kib={rss_open} rss_peak_kib={peak[0]}")
    print(f"threads_idle={threads_idle} threads_open={threads_open} threads_peak={peak[1]}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
