"""The HTTP application over real HTTP: static files, routing, limits, metrics page, CORS."""

import base64
import email.utils
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness

INDEX = b"<!DOCTYPE html><title>home</title>"
FILES = {
    "index.html": INDEX,
    "docs/index.html": b"docs index",
    "empty/keep.txt": b"no index here",
    "css/site.css": b"body{color:red}",
    "metrics": b"shadowed?",
}
USER, PASSWORD = "ops", "s3cret:with:colons"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Static(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server({"CORS_ALLOW_ORIGIN": "https://app.example"},
                                 static_files=FILES).start()
        # A file next to web/ that no request may reach.
        with open(os.path.join(cls.srv.root, "secret.txt"), "w") as f:
            f.write("TOP-SECRET")
        with open(os.path.join(cls.srv.root, "cmd", "app", "secret.txt"), "w") as f:
            f.write("TOP-SECRET")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_file_with_type_and_last_modified_and_no_cors_headers(self):
        r = self.srv.request("GET", "/css/site.css", {"Origin": "https://app.example"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"body{color:red}")
        self.assertTrue(r.header("Content-Type").startswith("text/css"))
        self.assertIsNotNone(r.header("Last-Modified"))
        names = r.header_names()
        self.assertFalse({n for n in names if n.startswith("access-control-")}, r.headers)
        self.assertNotIn("vary", names)
        self.assertNotIn("server", names)
        self.assertNotIn("cache-control", names)
        self.assertNotIn("accept-ranges", names)

    def test_static_file_comes_before_the_metrics_route(self):
        r = self.srv.request("GET", "/metrics")
        self.assertEqual((r.status, r.body), (200, b"shadowed?"))

    def test_if_modified_since(self):
        last = self.srv.request("GET", "/css/site.css").header("Last-Modified")
        r = self.srv.request("GET", "/css/site.css", {"If-Modified-Since": last})
        self.assertEqual((r.status, r.body), (304, b""))
        later = email.utils.formatdate(time.time() + 3600, usegmt=True)
        self.assertEqual(self.srv.request("GET", "/css/site.css",
                                          {"If-Modified-Since": later}).status, 304)
        older = email.utils.formatdate(time.time() - 10 * 86400, usegmt=True)
        r = self.srv.request("GET", "/css/site.css", {"If-Modified-Since": older})
        self.assertEqual((r.status, r.body), (200, b"body{color:red}"))

    def test_directory_index(self):
        for path, body in (("/", INDEX), ("/docs/", b"docs index"), ("/docs", b"docs index")):
            with self.subTest(path=path):
                r = self.srv.request("GET", path)
                self.assertEqual((r.status, r.body), (200, body))
        # A directory without index.html is no listing: the request goes on to the routes.
        self.assertEqual(self.srv.request("GET", "/empty/").status, 404)

    def test_head(self):
        r = self.srv.request("HEAD", "/css/site.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.header("Content-Length"), str(len(FILES["css/site.css"])))

    def test_traversal_is_refused(self):
        paths = [
            "/../secret.txt", "/docs/../../secret.txt", "/%2e%2e/secret.txt",
            "/%2E%2E/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
            "/docs/..%2F..%2Fsecret.txt", "/..\\secret.txt", "/%5c..%5csecret.txt",
            "/docs%5c..%5c..%5csecret.txt", "/%00/../secret.txt", "/secret.txt%00",
            "//secret.txt", "/./../secret.txt", "/../cmd/app/secret.txt",
            "/%252e%252e/secret.txt",
        ]
        for path in paths:
            with self.subTest(path=path):
                raw = self.srv.raw(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                                   .encode())
                self.assertNotIn(b"TOP-SECRET", raw)
                r = harness.parse_raw(raw)
                self.assertIsNotNone(r, raw)
                self.assertIn(r.status, (400, 404), raw)

    def test_body_over_4_mib_is_413(self):
        head = (b"POST /anything HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 4194305\r\n\r\n")
        r = harness.parse_raw(self.srv.raw(head))
        self.assertIsNotNone(r)
        self.assertEqual(r.status, 413)

    def test_header_over_4096_bytes_is_431(self):
        request = (b"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n")
        r = harness.parse_raw(self.srv.raw(request))
        self.assertIsNotNone(r)
        self.assertEqual(r.status, 431)

    def test_half_a_head_is_cut_off_at_the_head_deadline(self):
        # A byte every second does not push the deadline out.
        start = time.monotonic()
        with self.srv.connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n")
            s.settimeout(1)
            closed_at = None
            while time.monotonic() - start < 30:
                try:
                    if s.recv(4096) == b"":
                        closed_at = time.monotonic() - start
                        break
                except socket.timeout:
                    try:
                        s.sendall(b"X")
                    except OSError:
                        closed_at = time.monotonic() - start
                        break
                except OSError:
                    closed_at = time.monotonic() - start
                    break
        self.assertIsNotNone(closed_at, "the server kept the connection for 30 s")
        self.assertLess(closed_at, 20)
        # The server still serves.
        self.assertEqual(self.srv.request("GET", "/css/site.css").status, 200)


class ServerWithMetricsAccount(unittest.TestCase):
    """One server with the metrics account, shared by the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server({"BASIC_AUTH_USER": USER, "BASIC_AUTH_PASSWORD": PASSWORD}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()


class Routing(ServerWithMetricsAccount):
    def test_tree_static_files_are_served(self):
        r = self.srv.request("GET", "/favicon.svg")
        self.assertEqual(r.status, 200)
        self.assertIn(b"<svg", r.body)

    def test_not_found_and_method_not_allowed(self):
        self.assertEqual(self.srv.request("GET", "/no/such/page").status, 404)
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                self.assertEqual(self.srv.request(method, "/metrics", body=b"").status, 405)

    def test_letter_case_and_trailing_slash_reach_the_route(self):
        for path in ("/metrics", "/METRICS", "/Metrics/", "/metrics/"):
            with self.subTest(path=path):
                r = self.srv.request("GET", path)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.header("WWW-Authenticate"), "basic realm=Restricted")


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server({"BASIC_AUTH_USER": USER, "BASIC_AUTH_PASSWORD": PASSWORD,
                                  "CORS_ALLOW_ORIGIN": "https://app.example"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_every_failure_is_the_same_401(self):
        cases = {
            "no header": None,
            "another scheme": "Bearer " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode(),
            "bad base64": "Basic !!!not-base64!!!",
            "no colon": "Basic " + base64.b64encode(USER.encode()).decode(),
            "wrong user": basic("root", PASSWORD),
            "wrong password": basic(USER, PASSWORD + "x"),
            "password prefix": basic(USER, PASSWORD[:-1]),
            "empty": basic("", ""),
        }
        for name, header in cases.items():
            with self.subTest(name):
                r = self.srv.request("GET", "/metrics", {"Authorization": header} if header else {})
                self.assertEqual(r.status, 401)
                self.assertEqual(r.header("WWW-Authenticate"), "basic realm=Restricted")
                self.assertEqual(r.body, b"Unauthorized")
                # The page is answered before the CORS layer runs.
                self.assertIsNone(r.header("Vary"))

    def test_json_figures(self):
        r = self.srv.request("GET", "/metrics", {"Authorization": basic(USER, PASSWORD),
                                                 "Accept": "application/json"})
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Type").startswith("application/json"))
        m = json.loads(r.body)
        self.assertEqual(list(m), ["pid", "os"])
        self.assertEqual(list(m["pid"]), ["cpu", "ram", "conns"])
        self.assertEqual(list(m["os"]), ["cpu", "ram", "total_ram", "load_avg", "conns"])
        self.assertGreater(m["pid"]["ram"], 0)
        self.assertGreater(m["os"]["total_ram"], m["os"]["ram"])
        self.assertGreaterEqual(m["os"]["conns"], m["pid"]["conns"])
        for v in (m["pid"]["cpu"], m["os"]["cpu"]):
            self.assertGreaterEqual(v, 0)
            self.assertLessEqual(v, 100)

    def test_html_page_otherwise(self):
        for accept in (None, "text/html", "application/json, text/plain", "Application/JSON"):
            with self.subTest(accept=accept):
                headers = {"Authorization": basic(USER, PASSWORD)}
                if accept:
                    headers["Accept"] = accept
                r = self.srv.request("GET", "/metrics", headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertIn(b"<title>quillbook metrics</title>", r.body)
                self.assertIn(b"setInterval(poll, 3000)", r.body)
                # Nothing is fetched from elsewhere.
                for remote in (b"http://", b"https://", b"src=", b"@import", b"url("):
                    self.assertNotIn(remote, r.body, "the page loads something from elsewhere")

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
    def test_page_draws_figures_in_a_browser(self):
        # Opened the way operators often do, with the credentials in the URL.
        with tempfile.TemporaryDirectory() as profile:
            args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=5000",
                    "--dump-dom", f"http://{USER}:{PASSWORD}@127.0.0.1:{self.srv.port}/metrics"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            dom = subprocess.run(args, capture_output=True, text=True, timeout=90).stdout
        self.assertRegex(dom, r'<div id="status">updated [^<]+</div>')
        self.assertRegex(dom, r'<span class="b" id="ram-b">\d+ / \d+</span>')
        self.assertRegex(dom, r'<span class="a" id="conns-a">\d+</span>')

    def test_head_with_credentials_is_405(self):
        r = self.srv.request("HEAD", "/metrics", {"Authorization": basic(USER, PASSWORD)})
        self.assertEqual(r.status, 405)
        # Without credentials the check comes first.
        self.assertEqual(self.srv.request("HEAD", "/metrics").status, 401)


class LockedMetrics(unittest.TestCase):
    def test_empty_settings_lock_the_page(self):
        for settings in ({"BASIC_AUTH_USER": "", "BASIC_AUTH_PASSWORD": ""},
                         {"BASIC_AUTH_USER": "ops", "BASIC_AUTH_PASSWORD": ""},
                         {"BASIC_AUTH_USER": "", "BASIC_AUTH_PASSWORD": "pw"}):
            with self.subTest(settings=settings), harness.Server(settings) as srv:
                for header in (basic(settings["BASIC_AUTH_USER"], settings["BASIC_AUTH_PASSWORD"]),
                               basic("", ""), "Basic Og=="):
                    r = srv.request("GET", "/metrics", {"Authorization": header,
                                                        "Accept": "application/json"})
                    self.assertEqual(r.status, 401)
                    self.assertEqual(r.body, b"Unauthorized")
                self.assertIn("BASIC_AUTH_USER", srv.stderr())


class CORS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.listed = harness.Server({
            "CORS_ALLOW_ORIGIN": "https://App.Example, https://*.example.org",
            "CORS_ALLOW_METHODS": "GET, POST",
        }).start()
        # Class cleanups run even when a later start fails, which tearDownClass would not.
        cls.addClassCleanup(cls.listed.stop)
        cls.anyone = harness.Server({}).start()
        cls.addClassCleanup(cls.anyone.stop)

    def preflight(self, srv, path, origin, headers=None):
        h = {"Origin": origin, "Access-Control-Request-Method": "POST"}
        h.update(headers or {})
        return srv.request("OPTIONS", path, h)

    def test_preflight_on_any_path(self):
        for path in ("/", "/no/such/page", "/metrics", "/admin/login"):
            with self.subTest(path=path):
                r = self.preflight(self.listed, path, "https://app.example",
                                   {"Access-Control-Request-Headers": "X-One, Content-Type"})
                self.assertEqual(r.status, 204)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.header("Access-Control-Allow-Origin"), "https://app.example")
                self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET,POST")
                self.assertEqual(r.header("Access-Control-Allow-Headers"), "X-One, Content-Type")
                self.assertEqual(r.header("Vary"), "Access-Control-Request-Method, "
                                                   "Access-Control-Request-Headers, Origin")
                self.assertIsNone(r.header("Access-Control-Allow-Credentials"))
                self.assertIsNone(r.header("Access-Control-Max-Age"))

    def test_allowed_origin(self):
        cases = [
            ("https://app.example", "https://app.example"),
            ("HTTPS://APP.EXAMPLE", "https://app.example"),
            ("https://a.example.org", "https://a.example.org"),
            ("https://deep.sub.example.org", "https://deep.sub.example.org"),
            ("https://example.org", None),
            ("http://a.example.org", None),
            ("https://evil.example", None),
            ("https://app.example.evil", None),
        ]
        for origin, allowed in cases:
            with self.subTest(origin=origin):
                r = self.preflight(self.listed, "/x", origin)
                self.assertEqual(r.status, 204)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), allowed)
                self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET,POST")

    def test_any_origin(self):
        r = self.preflight(self.anyone, "/x", "https://whoever.example")
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(r.header("Access-Control-Allow-Methods"),
                         "GET,POST,HEAD,PUT,DELETE,PATCH")
        self.assertIsNone(r.header("Access-Control-Allow-Headers"))

    def test_vary_on_simple_requests(self):
        cases = [
            # server, headers, Vary, Access-Control-Allow-Origin
            ("listed", {}, "Origin", None),
            ("listed", {"Origin": "https://app.example"}, "Origin", "https://app.example"),
            ("listed", {"Origin": "https://evil.example"}, "Origin", None),
            ("anyone", {}, None, None),
            ("anyone", {"Origin": "https://whoever.example"}, None, "*"),
        ]
        for name, headers, vary, allowed in cases:
            with self.subTest(server=name, headers=headers):
                r = getattr(self, name).request("GET", "/no/such/page", headers)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.header("Vary"), vary)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), allowed)

    def test_options_without_request_method_is_no_preflight(self):
        r = self.anyone.request("OPTIONS", "/no/such/page", {"Origin": "https://x.example"})
        self.assertNotEqual(r.status, 204)
        self.assertEqual(r.header("Vary"), "Origin")
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))


class SecurityHeaders(ServerWithMetricsAccount):
    ADMIN = "default-src 'self'; frame-ancestors 'none'"
    PUBLIC = "frame-ancestors 'none'; base-uri 'self'; object-src 'none'; form-action 'self'"

    def test_every_kind_of_answer(self):
        cases = [
            ("a static file", "/css/site.css", {}, 200, self.PUBLIC, False),
            ("a public page", "/", {}, 200, self.PUBLIC, False),
            ("the not-found page", "/article/nope", {}, 404, self.PUBLIC, False),
            ("the sign-in page", "/admin/login", {}, 200, self.ADMIN, True),
            ("an admin redirect", "/admin/tag", {}, 302, self.ADMIN, True),
            ("the metrics page refused", "/metrics", {}, 401, self.ADMIN, True),
        ]
        for name, path, headers, status, csp, no_store in cases:
            with self.subTest(name):
                r = self.srv.request("GET", path, headers)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual(r.header("Referrer-Policy"), "strict-origin-when-cross-origin")
                self.assertEqual(r.header("Content-Security-Policy"), csp)
                self.assertEqual(r.header("Cache-Control") == "no-store", no_store)

    def test_the_metrics_page_runs_only_its_own_nonced_style_and_script(self):
        pages = [self.srv.request("GET", "/metrics", {"Authorization": basic(USER, PASSWORD)})
                 for _ in range(2)]
        nonces = []
        for r in pages:
            self.assertEqual(r.status, 200)
            csp = r.header("Content-Security-Policy")
            m = re.fullmatch(r"default-src 'self'; script-src 'nonce-([A-Za-z0-9_-]{22})'; "
                             r"style-src 'nonce-\1'; frame-ancestors 'none'", csp)
            self.assertIsNotNone(m, csp)
            nonce = m.group(1)
            self.assertIn(f'<style nonce="{nonce}">'.encode(), r.body)
            self.assertIn(f'<script nonce="{nonce}">'.encode(), r.body)
            self.assertEqual(r.header("Cache-Control"), "no-store")
            nonces.append(nonce)
        self.assertNotEqual(nonces[0], nonces[1])


class MetricsAuthLimit(unittest.TestCase):
    """Failed basic-auth attempts per client address, behind a trusted proxy on loopback."""

    def test_failed_attempts_past_the_limit_refuse_even_the_right_password(self):
        settings = {"BASIC_AUTH_USER": USER, "BASIC_AUTH_PASSWORD": PASSWORD,
                    "METRICS_AUTH_MAX_FAILURES": "3", "METRICS_AUTH_WINDOW": "60s",
                    "TRUSTED_PROXIES": "127.0.0.1"}
        with harness.Server(settings) as srv:
            def get(auth, client):
                return srv.request("GET", "/metrics", {"Authorization": auth,
                                                       "X-Forwarded-For": client})
            for _ in range(3):
                self.assertEqual(get(basic(USER, "guess"), "198.51.100.1").status, 401)
            r = get(basic(USER, PASSWORD), "198.51.100.1")
            self.assertEqual(r.status, 429)
            self.assertTrue(55 <= int(r.header("Retry-After")) <= 60, r.header("Retry-After"))
            # Another client behind the same proxy is not held up.
            self.assertEqual(get(basic(USER, PASSWORD), "198.51.100.2").status, 200)

    def test_without_trusted_proxies_every_client_shares_the_peer_address(self):
        settings = {"BASIC_AUTH_USER": USER, "BASIC_AUTH_PASSWORD": PASSWORD,
                    "METRICS_AUTH_MAX_FAILURES": "2"}
        with harness.Server(settings) as srv:
            for client in ("198.51.100.1", "198.51.100.2"):
                r = srv.request("GET", "/metrics", {"Authorization": basic(USER, "x"),
                                                    "X-Forwarded-For": client})
                self.assertEqual(r.status, 401)
            r = srv.request("GET", "/metrics", {"Authorization": basic(USER, PASSWORD),
                                                "X-Forwarded-For": "198.51.100.3"})
            self.assertEqual(r.status, 429)


if __name__ == "__main__":
    unittest.main()
