"""What the real binary tells about its work: the Prometheus exposition at /metrics/prometheus
(valid for Debian's promtool, scraped by a real Prometheus server with basic auth, counters that
move with the requests, labels that are route patterns and never paths or queries, closed like
/metrics) and the access log (every field, JSON, never a cookie, a token or a password)."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
import test_admin
import test_content

PROMTOOL = "/usr/bin/promtool"
PROMETHEUS = "/usr/bin/prometheus"
AUTH = {"Authorization": "Basic " + base64.b64encode(
    f"ops:{harness.DEFAULT_SETTINGS['BASIC_AUTH_PASSWORD']}".encode()).decode()}
SERIES = re.compile(r'^([a-z_0-9]+)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def need(path):
    if not os.path.exists(path):
        if os.environ.get("QB_TEST_DB_REQUIRED"):
            raise RuntimeError(f"{path} is missing: scripts/deps.sh installs prometheus")
        raise unittest.SkipTest(f"{path} is missing (scripts/deps.sh installs prometheus)")


def series(text):
    """{(name, frozenset of labels): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        m = SERIES.match(line)
        assert m, line
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


class MailServer:
    """The mail tests' real SMTP server (STARTTLS and AUTH LOGIN required) with a throwaway
    certificate for localhost; mails() are those it accepted."""
    SCRIPT = os.path.join(harness.ROOT, "platform", "smtpc", "testing", "mail_server.py")
    USER, PASSWORD = "blog@example.org", "mail-test-password"

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="qb-mail-")
        self.cert = os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", os.path.join(self.dir, "key.pem"), "-out", self.cert],
                       check=True, capture_output=True, timeout=60)
        os.mkdir(os.path.join(self.dir, "mails"))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", self.SCRIPT, self.cert, os.path.join(self.dir, "key.pem"),
             self.USER, self.PASSWORD, os.path.join(self.dir, "mails")],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.__exit__()
            raise RuntimeError("the mail server did not start: " + line)
        self.port = int(line.split()[1])
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def settings(self):
        return {"SMTP_HOST": "localhost", "SMTP_PORT": str(self.port), "SMTP_USER": self.USER,
                "SMTP_PASSWORD": self.PASSWORD, "LOGGER_EMAIL_ENABLED": "true",
                "LOGGER_EMAIL_LEVEL": "INFO", "LOGGER_EMAIL_RECIPIENT": "ops@example.org"}

    def env(self):
        return {"SSL_CERT_FILE": self.cert}

    def mails(self):
        return [f for f in os.listdir(os.path.join(self.dir, "mails")) if f.endswith(".json")]


class Observability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = harness.Database(test_content.FIXTURE + "INSERT INTO \"user\" (username, password) "
                                  f"VALUES ('{test_admin.AUTHOR}', "
                                  f"'{test_admin.bcrypt(test_admin.PASSWORD)}')")
        cls.srv = harness.Server({**cls.db.settings(), "JWT_SECRET_KEY": test_admin.SECRET,
                                  "ACCESS_LOG_ENABLED": "true", "LOGGER_STDOUT_ENABLED": "true",
                                  "LOGGER_STDOUT_LEVEL": "INFO",
                                  "CACHE_DEFAULT_EXPIRATION": "1h"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.db.drop()

    def scrape(self):
        r = self.srv.request("GET", "/metrics/prometheus", AUTH)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        return r.text

    def count(self, text, route, code="2xx"):
        return series(text).get(("quillbook_http_requests_total", frozenset(
            {("route", route), ("method", "GET"), ("code", code)})), 0)

    def test_the_exposition_passes_promtool_and_its_counters_move_with_requests(self):
        need(PROMTOOL)
        before = self.scrape()
        for _ in range(5):
            self.assertEqual(self.srv.request("GET", "/article/first").status, 200)
        self.srv.request("GET", "/article/missing")
        after = self.scrape()
        self.assertEqual(self.count(after, "/article/:article") -
                         self.count(before, "/article/:article"), 5)
        self.assertEqual(self.count(after, "/article/:article", "4xx") -
                         self.count(before, "/article/:article", "4xx"), 1)
        s = series(after)
        buckets = {k: v for k, v in s.items()
                   if k[0] == "quillbook_http_request_duration_seconds_count"
                   and ("route", "/article/:article") in k[1]}
        self.assertEqual(list(buckets.values()), [self.count(after, "/article/:article") +
                                                  self.count(after, "/article/:article", "4xx")])
        # Page data came from the cache after the first read.
        hits = s[("quillbook_page_cache_hits_total", frozenset())]
        self.assertGreaterEqual(hits, 4)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=after.encode(),
                                 capture_output=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_pool_figures_show_a_caller_held_up_and_one_that_gave_up_waiting(self):
        # One connection, held by a page read stuck behind a table lock, and a second read that
        # waits for it until DB_CONN_WAIT_TIMEOUT.
        settings = {**self.db.settings(), "DB_MAX_OPEN_CONNS": "1", "DB_MAX_IDLE_CONNS": "1",
                    "DB_CONN_WAIT_TIMEOUT": "2s", "DB_STATEMENT_TIMEOUT": "10s",
                    "CACHE_DEFAULT_EXPIRATION": "0s"}
        names = ["open", "in_use", "waiters", "waits", "timeouts"]

        def pool(srv):
            r = srv.request("GET", "/metrics/prometheus", AUTH)
            self.assertEqual(r.status, 200)
            s = series(r.text)
            return [s[(f"quillbook_db_{name}", frozenset())] for name in (
                "connections_open", "connections_in_use", "connection_waiters",
                "connection_waits_total", "connection_wait_timeouts_total")]

        db = harness.require_test_db()
        with harness.Server(settings) as srv:
            self.assertEqual(srv.request("GET", "/article/first").status, 200)
            idle = dict(zip(names, pool(srv)))
            self.assertEqual((idle["open"], idle["in_use"], idle["waiters"]), (1, 0, 0))
            holder = subprocess.Popen(
                ["mariadb", "--no-defaults", "--protocol=TCP", "-h", db["DB_HOST"], "-P",
                 db["DB_PORT"], "-u", os.environ["QB_TEST_DB_ADMIN_USER"], self.db.name],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                env=dict(os.environ, MYSQL_PWD=os.environ["QB_TEST_DB_ADMIN_PASSWORD"]))
            holder.stdin.write("LOCK TABLES article WRITE;\n")
            holder.stdin.flush()
            time.sleep(0.5)
            answers = {}
            reads = [threading.Thread(target=lambda n=n: answers.__setitem__(
                n, srv.request("GET", "/article/first").status)) for n in range(2)]
            try:
                reads[0].start()
                time.sleep(0.5)
                reads[1].start()
                time.sleep(0.5)
                held = dict(zip(names, pool(srv)))
                reads[1].join()
            finally:
                holder.stdin.write("UNLOCK TABLES;\n")
                holder.stdin.close()
                holder.wait(timeout=10)
                for t in reads:
                    t.join()
            after = dict(zip(names, pool(srv)))
        self.assertEqual((held["open"], held["in_use"], held["waiters"]), (1, 1, 1), held)
        self.assertEqual(answers, {0: 200, 1: 500})
        self.assertEqual(after["waits"] - idle["waits"], 1)
        self.assertEqual(after["timeouts"] - idle["timeouts"], 1)
        self.assertEqual(after["in_use"], 0)

    def test_the_services_figures_move_with_what_they_count(self):
        # One server whose limits are low enough to reach in a few requests, mailing its log
        # records (at INFO) to a real SMTP server; every request from 127.0.0.1 names its client
        # in X-Forwarded-For, so a limiter that locks one address leaves the others alone.
        with MailServer() as mail, harness.Server(
                {**self.db.settings(), "CACHE_DEFAULT_EXPIRATION": "0s",
                 "LOGIN_RATE_LIMITER_MAX_REQUESTS": "2", "METRICS_AUTH_MAX_FAILURES": "2",
                 "TRUSTED_PROXIES": "127.0.0.1", "HTTP_MAX_QUERY_PARAMS": "1",
                 "DB_STATEMENT_TIMEOUT": "1s", **mail.settings()}, env=mail.env()) as srv:
            def scrape():
                r = srv.request("GET", "/metrics/prometheus", AUTH)
                self.assertEqual(r.status, 200)
                return series(r.text)

            def lock_article_and_read():
                db = harness.require_test_db()
                holder = harness.hold_lock({**db, "DB_NAME": self.db.name},
                                           os.environ["QB_TEST_DB_ADMIN_USER"],
                                           os.environ["QB_TEST_DB_ADMIN_PASSWORD"], "article", 30)
                try:
                    self.assertEqual(srv.request("GET", "/article/first").status, 500)
                finally:
                    holder.kill()
                    holder.wait()

            def repeat(n, method, path, client, headers=None):
                return lambda: [srv.request(method, path, {"X-Forwarded-For": client,
                                                           **(headers or {})}).status
                                for _ in range(n)]

            wrong = {"Authorization": "Basic " + base64.b64encode(b"ops:wrong").decode()}
            refusals = "quillbook_rate_limit_refusals_total"
            # (what is done, {series: (least, most) it moves by, or an exact move})
            cases = [
                ("uncached pages", repeat(3, "GET", "/article/first", "192.0.2.1"),
                 {"quillbook_db_statements_total": (3, 100),
                  "quillbook_db_statement_errors_total": 0}),
                ("a statement past DB_STATEMENT_TIMEOUT", lock_article_and_read,
                 {"quillbook_db_statement_errors_total": 1}),
                ("sign-ins past the limiter", repeat(3, "GET", "/admin/login", "192.0.2.2"),
                 {(refusals, "login"): 1, (refusals, "metrics_auth"): 0}),
                ("basic-auth failures past their limit",
                 repeat(3, "GET", "/metrics/prometheus", "192.0.2.3", wrong),
                 {(refusals, "metrics_auth"): 1, (refusals, "login"): 0}),
                # Each request past the query cap logs one INFO record, which is mailed while
                # the sink's cap of ten a minute allows (records before took some of it).
                ("records mailed, then dropped by the cap", repeat(12, "GET", "/?a=1&b=2",
                                                                   "192.0.2.4"),
                 {"quillbook_mail_sent_total": (0, 10), "quillbook_mail_dropped_total": (2, 12),
                  "quillbook_mail_failed_total": 0}),
            ]
            for name, action, moves in cases:
                before = scrape()
                action()
                after = scrape()
                for key, want in moves.items():
                    name_, labels = (key, frozenset()) if isinstance(key, str) else (
                        key[0], frozenset({("limiter", key[1])}))
                    moved = after[(name_, labels)] - before.get((name_, labels), 0)
                    low, high = want if isinstance(want, tuple) else (want, want)
                    self.assertTrue(low <= moved <= high, f"{name}: {key} moved by {moved}")
            # Every record of the storm was either mailed or dropped, and every mail counted as
            # sent is one the server holds.
            moved = {k: after[(k, frozenset())] - before[(k, frozenset())]
                     for k in ("quillbook_mail_sent_total", "quillbook_mail_dropped_total")}
            self.assertEqual(sum(moved.values()), 12, moved)
            self.assertEqual(len(mail.mails()), after[("quillbook_mail_sent_total", frozenset())])

    def test_labels_are_route_patterns_never_paths_or_queries(self):
        for path in ["/article/secret-slug?token=abc123", "/tag/hidden-tag?x=1",
                     "/no/such/page?q=needle", "/css/../../etc/passwd", "/en/article/first"]:
            self.srv.request("GET", path)
        values = {v for (_, labels) in series(self.scrape()) for _, v in labels}
        for leak in ("secret-slug", "hidden-tag", "needle", "abc123", "?", "passwd", "/no/"):
            self.assertFalse([v for v in values if leak in v], leak)
        self.assertIn("/:lang<regex(^en$)>/article/:article", values)
        self.assertIn("unmatched", values)

    def test_closed_like_the_metrics_page(self):
        for headers in ({}, {"Authorization": "Basic " + base64.b64encode(b"ops:wrong").decode()}):
            r = self.srv.request("GET", "/metrics/prometheus", headers)
            self.assertEqual(r.status, 401)
            self.assertEqual(r.header("WWW-Authenticate"), "basic realm=Restricted")
        self.assertEqual(self.srv.request("HEAD", "/metrics/prometheus", AUTH).status, 405)
        with harness.Server({**self.db.settings(), "BASIC_AUTH_PASSWORD": None}) as closed:
            self.assertEqual(closed.request("GET", "/metrics/prometheus", AUTH).status, 401)

    def test_a_real_prometheus_scrapes_it_with_basic_auth(self):
        need(PROMETHEUS)
        tmp = tempfile.mkdtemp(prefix="qb-prometheus-")
        port = harness.free_port()
        with open(os.path.join(tmp, "password"), "w") as f:
            f.write(harness.DEFAULT_SETTINGS["BASIC_AUTH_PASSWORD"])
        with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quillbook
    metrics_path: /metrics/prometheus
    basic_auth:
      username: ops
      password_file: {tmp}/password
    static_configs:
      - targets: ["127.0.0.1:{self.srv.port}"]
""")
        with open(f"{tmp}/log", "w") as log:
            proc = subprocess.Popen([PROMETHEUS, f"--config.file={tmp}/prometheus.yml",
                                     f"--storage.tsdb.path={tmp}/data",
                                     f"--web.listen-address=127.0.0.1:{port}"],
                                    stdout=subprocess.DEVNULL, stderr=log)
        try:
            self.srv.request("GET", "/")
            query = urllib.parse.urlencode({"query": 'quillbook_http_requests_total{route="/"}'})
            result = []
            deadline = time.monotonic() + 60
            while not result and time.monotonic() < deadline:
                time.sleep(0.5)
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{query}",
                                                timeout=5) as r:
                        result = json.load(r)["data"]["result"]
                except OSError:
                    continue
            with open(f"{tmp}/log") as f:
                self.assertTrue(result, "Prometheus never had the counter: " + f.read()[-2000:])
            self.assertEqual(result[0]["metric"]["job"], "quillbook")
            self.assertGreaterEqual(float(result[0]["value"][1]), 1)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            shutil.rmtree(tmp, ignore_errors=True)

    def test_access_log_lines_carry_every_field_and_no_secret(self):
        # Access lines go out in batches every 50 ms: let earlier tests' lines land first.
        time.sleep(0.2)
        start = len(self.srv.stdout().splitlines())
        body = urllib.parse.urlencode({"username": test_admin.AUTHOR,
                                       "password": test_admin.PASSWORD}).encode()
        r = self.srv.request("POST", "/admin/login", test_admin.FORM, body)
        self.assertEqual(r.status, 302)
        token = r.header("Set-Cookie").split(";", 1)[0]
        self.srv.request("GET", "/admin?token=in-the-query", {"Cookie": token})
        self.srv.request("GET", "/tag/linux")
        self.srv.request("GET", "/tag/linux")
        self.srv.request("GET", "/css/site.css")
        time.sleep(0.2)
        out = self.srv.stdout().splitlines()[start:]
        for secret in (token.split("=", 1)[1], test_admin.PASSWORD, "in-the-query"):
            self.assertFalse([line for line in out if secret in line], "a secret was logged")
        lines = [json.loads(line) for line in out if '"msg":"access"' in line]
        self.assertEqual(len(lines), 5, out)
        keys = ["time", "level", "msg", "method", "route", "path", "status", "bytes", "duration_ms",
                "client", "cache"]
        for line in lines:
            self.assertEqual(list(line), keys)
        login, admin, miss, hit, static = lines
        self.assertEqual((login["method"], login["route"], login["status"]),
                         ("POST", "/admin/login", 302))
        self.assertEqual((admin["path"], admin["status"], admin["client"]), ("/admin", 200,
                                                                            "127.0.0.1"))
        self.assertGreater(admin["bytes"], 0)
        self.assertEqual((miss["route"], miss["cache"], hit["cache"]), ("/tag/:tag", "miss", "hit"))
        self.assertEqual((static["route"], static["cache"]), ("static", None))
        self.assertGreater(static["bytes"], 1000)


if __name__ == "__main__":
    unittest.main()
