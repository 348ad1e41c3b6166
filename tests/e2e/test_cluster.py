"""The README's cluster layout on loopback, as scripts/cluster.sh starts it: a three-node MariaDB
Galera cluster behind HAProxy, two instances of the real binary on it and Debian's nginx (with
deploy/nginx.conf) in front of them. The author's flow works through nginx over both instances;
when the node that takes the traffic is killed with SIGKILL
during a stream of saves and reads, every save answered as a success is on the surviving nodes,
no save answered as a failure is half there, reads fail only while HAProxy fails over, and the
killed node rejoins with everything it missed."""

import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_content
import test_instances

ROOT = harness.ROOT
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
NEEDED = ["/usr/lib/galera/libgalera_smm.so", "/usr/sbin/haproxy", "/usr/bin/mariadb-backup",
          "/usr/bin/socat", test_instances.NGINX]


def suspect_timeout():
    """Galera's evs.suspect_timeout in deploy/galera.cnf, in seconds."""
    with open(os.path.join(ROOT, "deploy", "galera.cnf")) as f:
        found = re.search(r"evs\.suspect_timeout=PT(\d+)S", f.read())
    return int(found.group(1))


# When a node dies, the survivors hold every commit until they have evicted it: Galera suspects a
# silent peer after evs.suspect_timeout, looking once a second (evs.inactive_check_period), and
# then installs a view without it. A save waits that long, plus time for the new view and the
# save itself on a loaded two-core machine.
WRITE_FAILOVER = suspect_timeout() + 1 + 3


class Cluster:
    """scripts/cluster.sh in a temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qb-cluster-")
        self.env = {}

    def script(self, *args, timeout=300, input=None):
        done = subprocess.run([CLUSTER, *args], capture_output=True, text=True, timeout=timeout,
                              input=input)
        if done.returncode != 0:
            raise RuntimeError(f"cluster.sh {' '.join(args)}: {done.stderr}")
        return done.stdout

    def start(self, settings):
        """settings: the instances' settings over the script's own."""
        path = os.path.join(self.dir, "test-settings.env")
        with open(path, "w") as f:
            f.write(harness.settings_text(settings))
        self.script("start", self.dir, path)
        with open(os.path.join(self.dir, "env")) as f:
            self.env = dict(line.strip().split("=", 1) for line in f if "=" in line)
        return self

    def stop(self):
        subprocess.run([CLUSTER, "stop", self.dir], capture_output=True, timeout=120)
        shutil.rmtree(self.dir, ignore_errors=True)

    def sql(self, text, node=None):
        """SQL as the admin login through HAProxy, or on one node; a read on a node waits until
        the node has applied every write the cluster acknowledged before it."""
        port = self.env[f"NODE{node}_PORT"] if node else self.env["DB_PORT"]
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", port,
             "-u", self.env["DB_ADMIN_USER"], "-N", "-B", self.env["DB_NAME"]],
            input="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n"
                  "SET SESSION wsrep_sync_wait = 1;\n" + text,
            env=dict(os.environ, MYSQL_PWD=self.env["DB_ADMIN_PASSWORD"]),
            capture_output=True, text=True, timeout=60, check=True)
        return out.stdout.strip()

    def status(self):
        return self.script("status", self.dir).splitlines()

    def wait_status(self, line, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if line in self.status():
                return time.monotonic()
            time.sleep(0.2)
        raise AssertionError(f"no {line!r} within {seconds} s: {self.status()}")


class Reads:
    """Threads that read public pages through nginx until stopped; (when, ok) of each read, and
    what each failed one got."""
    PATHS = ["/", "/article/first", "/en", "/tag/linux", "/en/article/english"]

    def __init__(self, via, threads=3):
        self.via, self.results, self.stop = via, [], threading.Event()
        self.failures = []  # (sent, answered, path, status or exception)
        self.threads = [threading.Thread(target=self.run, args=(n,)) for n in range(threads)]

    def run(self, seed):
        rnd = random.Random(seed)
        while not self.stop.is_set():
            path, sent = rnd.choice(self.PATHS), time.monotonic()
            try:
                r = self.via.request("GET", path)
                ok, got = r.status == 200, f"{r.status} from {r.header('X-Upstream')}"
            except OSError as e:
                ok, got = False, repr(e)
            self.results.append((time.monotonic(), ok))
            if not ok:
                self.failures.append((sent, time.monotonic(), path, got))
            time.sleep(0.005)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def explain(self, since, cluster):
        """The failed reads (seconds after since), the instances' error records and HAProxy's
        view changes: what a failing assertion shows."""
        lines = [f"  {sent - since:+.1f}..{answered - since:+.1f} s {path}: {got}"
                 for sent, answered, path, got in self.failures]
        for n in (1, 2):
            with open(os.path.join(cluster.dir, f"app{n}", "stdout")) as f:
                lines += [f"  app{n}: {line.strip()[:300]}" for line in f
                          if '"level":"ERROR"' in line][-10:]
        with open(os.path.join(cluster.dir, "haproxy.log")) as f:
            lines += [f"  haproxy: {line.strip()}" for line in f if "Server galera" in line]
        return "\n".join(["failed reads, then the errors the instances logged:"] + lines)

    def errors(self):
        return [at for at, ok in self.results if not ok]


def stream_fields(i):
    return test_content.article_fields(url=f"stream-{i}", title=f"Поток {i}",
                                       text=f"<p>{i}</p>", tags=[1 + i % 3, 1 + (i + 1) % 3])


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [p for p in NEEDED if not os.path.exists(p)]
        if missing:
            if os.environ.get("QB_TEST_DB_REQUIRED"):
                raise RuntimeError(f"missing {missing}: scripts/deps.sh installs them")
            raise unittest.SkipTest(f"missing {missing} (scripts/deps.sh installs them)")
        cls.cluster = Cluster()
        try:
            cls.cluster.start({"DB_MAX_OPEN_CONNS": "10", "DB_MAX_IDLE_CONNS": "10",
                               "LOGIN_RATE_LIMITER_MAX_REQUESTS": "1000",
                               "ACCESS_LOG_ENABLED": "true",
                               # Every public read goes to the database, so reads see the
                               # failover.
                               "CACHE_DEFAULT_EXPIRATION": "0s"})
            cls.cluster.sql(test_content.FIXTURE + "INSERT INTO \"user\" (username, password) "
                            f"VALUES ('{test_admin.AUTHOR}', '{test_admin.bcrypt(test_admin.PASSWORD)}')")
            cls.via = test_instances.Via(int(cls.cluster.env["NGINX_PORT"]))
            cls.instances = {f"127.0.0.1:{cls.cluster.env[f'APP{n}_PORT']}" for n in (1, 2)}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def sign_in(self):
        body = urllib.parse.urlencode({"username": test_admin.AUTHOR,
                                       "password": test_admin.PASSWORD}).encode()
        r = self.via.request("POST", "/admin/login", test_admin.FORM, body)
        self.assertEqual(r.status, 302, r.text)
        return {**test_admin.FORM, "Cookie": r.header("Set-Cookie").split(";", 1)[0]}

    def post(self, cookie, path, fields):
        return self.via.request("POST", path, cookie, urllib.parse.urlencode(fields).encode())

    def test_authors_flow_through_nginx_on_the_cluster(self):
        cookie = self.sign_in()
        r = self.post(cookie, "/admin/article/add", test_content.article_fields(
            url="galera", title="Кластер", is_active="on", tags=[1, 3]))
        self.assertEqual(r.status, 302, r.text)
        article_id = self.cluster.sql("SELECT id FROM article WHERE url = 'galera'")
        # On every node, with its links, whichever instance saved it.
        for node in (1, 2, 3):
            self.assertEqual(self.cluster.sql(
                "SELECT a.title, GROUP_CONCAT(t.tag_id ORDER BY t.tag_id) FROM article a "
                f"JOIN article_tag t ON t.article_id = a.id WHERE a.id = {article_id}", node),
                "Кластер\t1,3", f"node {node}")
        seen = set()
        for _ in range(6):
            r = self.via.request("GET", "/article/galera")
            self.assertEqual(r.status, 200)
            self.assertIn("Кластер", r.text)
            seen.add(r.header("X-Upstream"))
        self.assertEqual(seen, self.instances, "nginx did not reach both instances")
        # nginx is a trusted proxy: both instances log the reader's address it passes on.
        for _ in range(2):
            self.via.request("GET", "/en/tag/reader", {"X-Forwarded-For": "198.51.100.7"})
        time.sleep(0.5)  # access lines are written within 50 ms
        clients = []
        for n in (1, 2):
            with open(os.path.join(self.cluster.dir, f"app{n}", "stdout")) as f:
                clients += [json.loads(line)["client"] for line in f
                            if '"msg":"access"' in line and '"path":"/en/tag/reader"' in line]
        self.assertEqual(clients, ["198.51.100.7"] * 2)

        r = self.post(cookie, f"/admin/article/edit/{article_id}", test_content.article_fields(
            url="galera", title="Кластер 2", is_active="on", tags=[2]))
        self.assertEqual(r.status, 302, r.text)
        for _ in range(4):
            self.assertIn("Кластер 2", self.via.request("GET", "/article/galera").text)
        r = self.via.request("POST", f"/admin/article/delete/{article_id}", cookie, b"")
        self.assertEqual(r.status, 302, r.text)
        for _ in range(4):
            self.assertEqual(self.via.request("GET", "/article/galera").status, 404)

    def test_a_node_killed_during_saves_and_reads_loses_no_save_and_rejoins(self):
        cookie = self.sign_in()
        stop = threading.Event()
        saves = []  # (i, answered as a success, sent, answered)

        def saver():
            i = 0
            while not stop.is_set():
                i += 1
                sent = time.monotonic()
                try:
                    ok = self.post(cookie, "/admin/article/add", stream_fields(i)).status == 302
                except OSError:
                    ok = False
                saves.append((i, ok, sent, time.monotonic()))
                time.sleep(0.02)

        thread = threading.Thread(target=saver)
        thread.start()
        try:
            with Reads(self.via) as reads:
                time.sleep(3)
                killed_at = time.monotonic()
                self.cluster.script("kill", self.cluster.dir, "1")
                # SIGKILL is pending once kill returns: node1 runs no more statements.
                dead_at = time.monotonic()
                time.sleep(WRITE_FAILOVER + 2)
                restart_at = time.monotonic()
                self.cluster.script("node", self.cluster.dir, "1")
                rejoined_at = time.monotonic()
                time.sleep(2)
        finally:
            stop.set()
            thread.join()

        succeeded = [i for i, ok, _, _ in saves if ok]
        failed = [i for i, ok, _, _ in saves if not ok]
        # Saves go on without node1, once the survivors have evicted it.
        timeline = " ".join(f"{answered - dead_at:+.1f}{'' if ok else '!'}"
                            for _, ok, _, answered in saves if dead_at - 1 < answered < restart_at)
        self.assertTrue(any(ok and sent > dead_at and answered < dead_at + WRITE_FAILOVER
                            for _, ok, sent, answered in saves),
                        f"no save sent after the kill succeeded within {WRITE_FAILOVER} s; saves "
                        f"answered at (s after the kill, ! failed): {timeline}")
        self.assertTrue(any(ok and sent > dead_at + WRITE_FAILOVER and answered < restart_at
                            for _, ok, sent, answered in saves),
                        f"saves stopped succeeding while node1 was down: {timeline}")

        # Every node, the rejoined one included, holds exactly the saves: each success whole,
        # each failure whole or not at all, and no link without its article.
        for node in (2, 3, 1):
            rows = self.cluster.sql(
                "SELECT a.url, a.title, GROUP_CONCAT(t.tag_id ORDER BY t.tag_id) FROM article a "
                "LEFT JOIN article_tag t ON t.article_id = a.id WHERE a.url LIKE 'stream-%' "
                "GROUP BY a.id", node)
            stored = {url: (title, links) for url, title, links in
                      (row.split("\t") for row in rows.splitlines())}
            self.assertEqual(self.cluster.sql(
                "SELECT COUNT(*) FROM article_tag WHERE article_id NOT IN (SELECT id FROM article)",
                node), "0", f"node {node}: links without their article")
            for i in succeeded + failed:
                f = dict(stream_fields(i))
                whole = (f["title"], ",".join(str(t) for t in sorted(
                    {1 + i % 3, 1 + (i + 1) % 3})))
                got = stored.get(f"stream-{i}")
                if i in succeeded:
                    self.assertEqual(got, whole, f"node {node}: save {i} answered as a success")
                else:
                    self.assertIn(got, (None, whole), f"node {node}: failed save {i} half there")

        # Reads fail only while HAProxy fails over, and never before the kill or after the
        # rejoin.
        errors = reads.errors()
        self.assertGreater(len(reads.results), 100)
        self.assertLessEqual(len(errors), max(10, len(reads.results) // 20),
                             f"{len(errors)} of {len(reads.results)} reads failed")
        for at in errors:
            self.assertTrue(killed_at <= at <= killed_at + 5,
                            f"a read failed {at - killed_at:.1f} s after the kill (the node was "
                            f"restarted at {restart_at - killed_at:+.1f} s and Synced at "
                            f"{rejoined_at - killed_at:+.1f} s)\n"
                            + reads.explain(killed_at, self.cluster))
        self.assertIn("node1 Synced", self.cluster.status())
        print(f"\n  cluster: {len(saves)} saves ({len(failed)} failed), {len(reads.results)} reads "
              f"({len(errors)} failed), first save after the kill answered after "
              f"{min(a - dead_at for _, ok, sent, a in saves if ok and sent > dead_at):.1f} s, "
              f"rejoin took {rejoined_at - restart_at:.1f} s; failed reads (s after the kill): "
              + ", ".join(f"{answered - killed_at:+.1f} {got}"
                          for _, answered, _, got in reads.failures))

    def test_a_node_cut_off_from_the_others_leaves_rotation_though_it_accepts_connections(self):
        # Isolated, the node leaves the primary component: it still completes handshakes but
        # refuses queries. HAProxy must take it out on its state, not on its handshake.
        isolate = "SET GLOBAL wsrep_provider_options = 'gmcast.isolate={}'"
        with Reads(self.via) as reads:
            time.sleep(1)
            cut_at = time.monotonic()
            self.cluster.script("sql", self.cluster.dir, "1", input=isolate.format(1))
            down_at = self.cluster.wait_status("haproxy node1 DOWN", 40)
            time.sleep(3)
            self.cluster.script("sql", self.cluster.dir, "1", input=isolate.format(0))
            self.cluster.wait_status("node1 Synced", 40)
            self.cluster.wait_status("haproxy node1 UP", 20)
            time.sleep(1)
        # A partitioned node refuses queries at once, so reads fail fast and many until HAProxy
        # sees the state: bounded in time, not in number.
        for at in reads.errors():
            self.assertTrue(cut_at <= at <= down_at + 1,
                            f"a read failed {at - down_at:.1f} s after HAProxy took the node out\n"
                            + reads.explain(cut_at, self.cluster))


if __name__ == "__main__":
    unittest.main()
