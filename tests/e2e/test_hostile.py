"""Hostile input against the real binary, signed in where it matters, on a database of the test's
own: each case asserts the exact safe outcome (the status, what is stored, what is shown)."""

import hashlib
import html
import hmac
import itertools
import json
import re
import socket
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_content

FORM = test_admin.FORM
token, b64 = test_admin.token, test_admin.b64

# Every byte that matters to HTML, attributes, URLs and SQL in one value.
XSS = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>&amp;"
SQL = "x' OR '1'='1'; DROP TABLE article; -- \\' \" ` %_ ;"


def sql_literal(text):
    """text as a MariaDB string literal."""
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def escaped(text):
    """text as the templates write it (html/template style entities)."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;").replace("'", "&#39;"))


class Traversal(unittest.TestCase):
    FILES = {"index.html": "<p>home</p>", "docs/a.txt": "doc"}

    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server({}, static_files=cls.FILES).start()
        # A file next to the web directory that no request may reach.
        with open(f"{cls.srv.root}/secret.txt", "w") as f:
            f.write("TOP-SECRET")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_encoded_and_overlong_dots_slashes_and_nul_never_leave_the_web_directory(self):
        paths = [
            "/docs/%2e%2e/%2e%2e/secret.txt", "/docs/%2e%2e%5c%2e%2e%5csecret.txt",
            "/%252e%252e%252fsecret.txt", "/docs/..%252f..%252fsecret.txt",
            "/%c0%ae%c0%ae/secret.txt", "/%c0%ae%c0%ae%c0%afsecret.txt",
            "/%e0%80%ae%e0%80%ae/secret.txt", "/docs/%c0%af..%c0%af..%c0%afsecret.txt",
            "/%c1%9c..%c1%9csecret.txt", "/docs/..%00/../secret.txt", "/docs/a.txt%00.html",
            "/docs\\..\\..\\secret.txt", "/.%2e/secret.txt", "/docs/.%2e/.%2e/secret.txt",
            "/docs/...//secret.txt", "/docs//..//..//secret.txt", "/%2fsecret.txt",
        ]
        for path in paths:
            with self.subTest(path=path):
                raw = self.srv.raw(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                                   .encode())
                self.assertNotIn(b"TOP-SECRET", raw)
                r = harness.parse_raw(raw)
                self.assertIsNotNone(r, raw)
                self.assertEqual(r.status, 404, raw[:200])
        # The files inside are still served.
        self.assertEqual(self.srv.request("GET", "/docs/a.txt").body, b"doc")


class Tokens(test_admin.AdminTest):
    def test_forged_tokens_on_admin_paths_are_redirected(self):
        now = int(time.time())
        good = {"exp": now + 3600, "name": test_admin.AUTHOR}  # issued now
        head = b64(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
        body = b64(json.dumps(good).encode())
        # The key used as an RSA public key, HMAC-signed: the classic algorithm confusion.
        rs256 = f"{head}.{body}." + b64(hmac.new(test_admin.SECRET.encode(),
                                                 f"{head}.{body}".encode(),
                                                 hashlib.sha256).digest())
        valid = token(good)
        cases = {
            "RS256 with the key as public key": rs256,
            "HS512 signed with the key": self.hs512(good),
            "signature cut short": valid[:-3],
            "no signature": valid.rsplit(".", 1)[0],
            "header only": valid.split(".", 1)[0],
            "payload padded out": valid.replace(".", "." + "A" * 3000, 1),
            "claims of 1500 bytes, wrong key": token({**good, "pad": "x" * 1500}, key="wrong"),
            "signature of another token": valid.rsplit(".", 1)[0] + "." +
            token({"exp": now + 600, "name": "x"}).rsplit(".", 1)[1],
            "claims with a wrong key": token(good, key=test_admin.SECRET + "x"),
            "expired": token({"exp": now - 1, "name": test_admin.AUTHOR}),
            "not yet valid": token({**good, "nbf": now + 3600}),
            "exp as text": token({"exp": str(now + 600), "name": test_admin.AUTHOR}),
        }
        for path in ("/admin", "/admin/article/edit/1", "/admin/tag/add"):
            for name, t in cases.items():
                with self.subTest(path=path, case=name):
                    r = self.srv.request("GET", path, {"Cookie": "token=" + t})
                    self.assert_redirected(r, name)
        # A token so large the head does not fit is refused before any check.
        r = self.srv.request("GET", "/admin", {"Cookie": "token=" + valid + "A" * 5000})
        self.assertEqual(r.status, 431)
        self.assertEqual(self.srv.request("GET", "/admin", {"Cookie": "token=" + valid}).status,
                         200)

    @staticmethod
    def hs512(claims):
        head = b64(json.dumps({"alg": "HS512", "typ": "JWT"}).encode())
        body = b64(json.dumps(claims).encode())
        mac = hmac.new(test_admin.SECRET.encode(), f"{head}.{body}".encode(), hashlib.sha512)
        return f"{head}.{body}.{b64(mac.digest())}"


class Forms(test_content.ContentTest):
    def test_markup_in_every_admin_field_is_echoed_escaped(self):
        # A missing text keeps the add form on screen with what was posted.
        fields = dict(test_content.article_fields(url=XSS, title=XSS, text=""))
        fields.update(image=XSS, preview_text=XSS, meta_keywords=XSS, meta_description=XSS)
        r = self.post("/admin/article/add", list(fields.items()))
        self.assertEqual(r.status, 200)
        self.assertNotIn("<script>alert(1)", r.text)
        self.assertNotIn("<img src=x", r.text)
        self.assertGreaterEqual(r.text.count("&lt;script&gt;alert(1)&lt;/script&gt;"), 6, r.text)
        r = self.post("/admin/tag/add", [("tag", XSS), ("url", "")])
        self.assertEqual(r.status, 200)
        self.assertNotIn("<script>alert(1)", r.text)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", r.text)
        self.assertEqual(self.content(), self.content_before)

    def setUp(self):
        super().setUp()
        self.content_before = self.content()

    def test_sql_and_markup_are_stored_and_shown_as_text(self):
        for name, value in (("sql", SQL), ("markup", XSS)):
            with self.subTest(name):
                self.db.sql(test_content.FIXTURE)
                r = self.post("/admin/tag/add", [("tag", value), ("url", "hostile-tag")])
                self.assert_redirect(r, "/admin/tag")
                tag_id = int(self.db.sql("SELECT id FROM tag WHERE url = 'hostile-tag'"))
                fields = test_content.article_fields(
                    url="hostile", title=value, text="<p>body</p>", tags=[tag_id],
                    is_active="on", image=value, preview_text=value, meta_keywords=value,
                    meta_description=value)
                r = self.post("/admin/article/edit/1", fields)
                self.assert_redirect(r, "/admin")
                stored = self.db.sql("SELECT title, image, preview_text, meta_keywords, meta_desc "
                                     "FROM article WHERE id = 1").split("\t")
                self.assertEqual(stored, [value.replace("\\", "\\\\")] * 5)
                self.assertEqual(self.db.sql("SELECT COUNT(*) FROM article"), "3")
                self.assertEqual(self.links(1), [tag_id])
                for path in ("/article/hostile", "/tag/hostile-tag", "/"):
                    page = self.srv.request("GET", path).text
                    self.assertIn(escaped(value), page, path)
                    self.assertNotIn("<script>alert(1)", page, path)

    def test_sql_in_slugs_is_a_plain_not_found(self):
        before = self.content()
        for path in ("/article/x'%20OR%20'1'='1", "/tag/x';DROP%20TABLE%20tag;--",
                     "/en/article/first'--", "/article/%25", "/tag/_", "/article/first%27"):
            with self.subTest(path=path):
                self.assertEqual(self.srv.request("GET", path).status, 404)
        for path in ("/admin/article/edit/1%20OR%201=1", "/admin/tag/edit/1;DELETE",
                     "/admin/article/delete/1'--"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, 404)
        self.assertEqual(self.content(), before)

    def test_url_slug_of_sql_is_refused_and_a_stored_one_still_served(self):
        fields = test_content.article_fields(url=SQL, title="Со слагом", is_active="on")
        before = self.content()
        r = self.post("/admin/article/edit/1", fields)
        self.assertEqual(r.status, 200)
        self.assertIn("URL может состоять только из", r.text)
        self.assertEqual(self.content(), before)
        # A row written before the check keeps its URL through an edit that leaves it as it is,
        # and is served at its own encoded path.
        self.db.sql(f"UPDATE article SET url = {sql_literal(SQL)} WHERE id = 1")
        self.assert_redirect(self.post("/admin/article/edit/1", fields), "/admin")
        self.assertEqual(self.db.sql("SELECT url FROM article WHERE id = 1"),
                         SQL.replace("\\", "\\\\"))
        r = self.srv.request("GET", "/article/" + urllib.parse.quote(SQL, safe=""))
        self.assertEqual(r.status, 200)
        self.assertIn("Со слагом", r.text)

    def test_tag_url_of_markup_is_refused_and_a_stored_one_an_escaped_working_link(self):
        slug = "\"'><img src=x onerror=alert(2)>&amp;"  # no "/": a slug is one path segment
        before = self.content()
        r = self.post("/admin/tag/edit/1", [("tag", "Linux"), ("url", slug)])
        self.assertEqual(r.status, 200)
        self.assertIn("URL может состоять только из", r.text)
        self.assertEqual(self.content(), before)
        self.db.sql(f"UPDATE tag SET url = {sql_literal(slug)} WHERE id = 1")
        page = self.srv.request("GET", "/article/first").text
        self.assertNotIn("<img src=x", page)
        hrefs = re.findall(r'<a href="(/tag/[^"]*)">Linux</a>', page)
        self.assertEqual(hrefs, ["/tag/%22&#39;%3E%3Cimg%20src=x%20onerror=alert(2)%3E&amp;amp;"])
        r = self.srv.request("GET", html.unescape(hrefs[0]))
        self.assertEqual(r.status, 200)
        self.assertIn("Первая", r.text)


class Bodies(test_content.ContentTest):
    def raw(self, head, body=b""):
        cookie = self.cookie["Cookie"]
        data = head.replace(b"{cookie}", cookie.encode()) + body
        return harness.parse_raw(self.srv.raw(data))

    def test_malformed_heads_are_refused_and_serving_goes_on(self):
        cases = [
            (b"GET\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
             400),
            (b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400),
            (b"GET /\x00 HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: t\r\n" + b"X-A: b\r\n" * 600 + b"\r\n", 431),
        ]
        for request, status in cases:
            with self.subTest(request=request[:60]):
                r = harness.parse_raw(self.srv.raw(request))
                self.assertIsNotNone(r)
                self.assertEqual(r.status, status)
        self.assertEqual(self.srv.request("GET", "/").status, 200)

    def test_malformed_form_bodies_store_nothing(self):
        head = ("POST /admin/article/edit/1 HTTP/1.1\r\nHost: t\r\nCookie: {cookie}\r\n"
                "Connection: close\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n")
        part = b'--B\r\nContent-Disposition: form-data; name="title"\r\n\r\nx\r\n'
        # Bodies that do not decode are the error page; parts without a name and undecodable
        # escapes give no field, so the form comes back with its complaints.
        form_page = 'name="action" value="save"'
        cases = [
            ("multipart/form-data", part + b"--B--\r\n", 400),  # no boundary
            ("multipart/form-data; boundary=B", part, 400),  # never closed
            ("multipart/form-data; boundary=B", b"garbage without any boundary", 400),
            ("multipart/form-data; boundary=" + "B" * 71, part + b"--B--\r\n", 400),
            ("multipart/form-data; boundary=B",
             b'--B\r\nContent-Disposition: form-data\r\n\r\nno name\r\n--B--\r\n', 200),
            ("multipart/form-data; boundary=B", b"--B\r\n\r\n\r\n--B--\r\n", 200),
            ("application/x-www-form-urlencoded", b"title=%zz&url=%&text=%e2%82", 200),
            ("application/json", b'{"title": "x"}', 422),
        ]
        before = self.content()
        for ctype, body, status in cases:
            with self.subTest(ctype=ctype, body=body[:40]):
                r = self.raw((head % (ctype, len(body))).encode(), body)
                self.assertIsNotNone(r)
                self.assertEqual(r.status, status)
                self.assertEqual(form_page in r.text, status == 200)
                self.assertEqual(self.content(), before)
        self.assertEqual(self.srv.request("GET", "/").status, 200)

    def test_cr_and_lf_never_reach_a_header(self):
        cases = [
            ("/admin/x%0d%0aSet-Cookie:%20evil=1", {}),
            ("/admin/%0aLocation:%20http://evil.test/", {}),
            ("/admin", {"Cookie": "token=a%0d%0aSet-Cookie: evil=1"}),
            ("/admin/logout", {"Cookie": "token=x\tSet-Cookie: evil=1"}),
        ]
        for path, headers in cases:
            with self.subTest(path=path, headers=headers):
                r = self.srv.request("GET", path, headers)
                self.assertEqual(r.status, 302)
                location = r.header("Location")
                self.assertEqual(location, "/admin/login")
                for name, value in r.headers:
                    self.assertNotIn("evil", name.lower() + value.lower())
                self.assertNotIn("\r", location)

    def test_near_4_mib_of_tag_fields_is_stored_in_one_piece_or_not_at_all(self):
        self.db.sql("INSERT INTO tag (id, tag, url) SELECT seq, CONCAT('t', seq), "
                    "CONCAT('t-', seq) FROM seq_10_to_3009")
        base = urllib.parse.urlencode(
            test_content.article_fields(title="Много тегов", is_active="on")).encode()

        def post_tags(tags, pad_to, repeat=b""):
            """tags, then repeat for the rest of pad_to, or else one long text."""
            body = base + b"".join(b"&tag=" + str(t).encode() for t in tags)
            room = pad_to - len(body)
            body += repeat * (room // len(repeat)) if repeat else b"&text=" + b"x" * (room - 6)
            r = self.srv.request("POST", "/admin/article/edit/1", {**FORM, **self.cookie},
                                 body)
            return r, len(body)

        limit = 4 * 1024 * 1024
        # Three thousand distinct tags in a body of nearly the whole limit.
        r, size = post_tags(range(10, 3010), limit - 64)
        self.assertGreater(size, limit - 100)
        self.assert_redirect(r, "/admin")
        self.assertEqual(self.links(1), list(range(10, 3010)))
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 1"), "Много тегов")

        # One value among thousands that is no id: nothing of the save is kept.
        self.db.sql(test_content.FIXTURE)
        before = self.content()
        r, _ = post_tags(list(range(10, 3010)) + ["abc"], limit - 64)
        self.assertEqual(r.status, 500, r.text[:300])
        self.assertEqual(self.content(), before)

        # Hundreds of thousands of repeats of one tag are past the field cap: nothing is kept.
        r, _ = post_tags(range(10, 3010), limit - 64, repeat=b"&tag=1")
        self.assertEqual(r.status, 422, r.text[:300])
        self.assertEqual(self.content(), before)
        self.assert_logged("INFO", "form: more than 10000 fields")

        # Past the limit: refused on the announced length, before any of it is read.
        r = harness.parse_raw(self.srv.raw(
            b"POST /admin/article/edit/1 HTTP/1.1\r\nHost: t\r\nCookie: " +
            self.cookie["Cookie"].encode() + b"\r\nContent-Type: application/x-www-form-"
            b"urlencoded\r\nContent-Length: %d\r\n\r\n" % (limit + 64) + base))
        self.assertEqual(r.status, 413)
        self.assertEqual(self.content(), before)


class OneConnection(test_content.ContentTest):
    """A pool of one database connection, so every request meets the one an earlier failure
    left behind."""
    settings = {**test_content.ContentTest.settings, "DB_MAX_OPEN_CONNS": "1",
                "DB_MAX_IDLE_CONNS": "1"}

    def test_articles_too_long_for_their_columns_leave_the_connection_serving(self):
        cases = [("url", "u" * 300), ("title", "T" * 1100)]
        for n, (field, value) in enumerate(cases * 3):
            with self.subTest(field=field, round=n):
                too_long = dict(test_content.article_fields(url=f"long-{n}"))
                too_long[field] = value
                r = self.post("/admin/article/add", list(too_long.items()))
                self.assertEqual(r.status, 500)
                self.assert_logged("ERROR", "Data too long")
                # The next insert gets the same connection and must come back (in seconds, not
                # never).
                r = self.post("/admin/article/add", test_content.article_fields(url=f"ok-{n}"))
                self.assert_redirect(r, "/admin")
                self.assertEqual(self.db.sql(f"SELECT COUNT(*) FROM article WHERE url = 'ok-{n}'"),
                                 "1")
        self.assertEqual(self.srv.request("GET", "/").status, 200)


def distinct_keys(size):
    """A url-encoded body of about size bytes holding as many distinct keys as fit."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    keys, n, length = [], 0, 0
    for width in range(1, 5):
        for combo in itertools.product(digits, repeat=width):
            if length + width + 1 > size:
                return "&".join(keys).encode(), n
            keys.append("".join(combo))
            length += width + 1
            n += 1
    return "&".join(keys).encode(), n


class Floods(unittest.TestCase):
    """Bodies, queries and cookies built to cost the server work, against the real binary."""
    settings = {"LOGIN_RATE_LIMITER_MAX_REQUESTS": "60000", "LOGGER_STDOUT_ENABLED": "true",
                "LOGGER_STDOUT_LEVEL": "info"}

    @classmethod
    def setUpClass(cls):
        cls.srv = harness.Server(cls.settings).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def log(self):
        with open(f"{self.srv._tmp}/stdout", encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_a_sign_in_body_of_distinct_keys_is_refused_without_decoding_it_all(self):
        body, keys = distinct_keys(4 * 1024 * 1024 - 1)
        self.assertGreater(keys, 880000)
        before = len(self.log())
        # Decoded whole by a scan of the earlier keys, this body takes a core for many minutes;
        # the request's timeout is ten seconds.
        r = self.srv.request("POST", "/admin/login", FORM, body)
        self.assertEqual(r.status, 422)
        self.assertIn("text/html", r.header("Content-Type"))
        records = [(x["level"], x["msg"]) for x in self.log()[before:]]
        self.assertIn(("INFO", "form: more than 10000 fields"), records)
        self.assertEqual(self.srv.request("GET", "/").status, 200)

        # Up to the cap the form is read, and the attempt fails like any other.
        body, keys = distinct_keys(30000)
        self.assertTrue(8000 < keys < 10000, keys)
        r = self.srv.request("POST", "/admin/login", FORM, body + b"&username=a&password=b")
        self.assertEqual(r.status, 200)

    def test_queries_and_cookies_past_their_caps_are_refused(self):
        cases = [
            # short items: the whole head must stay under its 4096 bytes
            ("/?" + "&".join(["q"] * 1000), {}, 200),
            ("/?" + "&".join(["q"] * 1001), {}, 422),
            ("/", {"Cookie": "; ".join(["c=1"] * 300)}, 200),
            ("/admin/login", {"Cookie": "; ".join(["c=1"] * 301)}, 422),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path[:20], headers=str(headers)[:20], status=status):
                before = len(self.log())
                r = self.srv.request("GET", path, headers)
                self.assertEqual(r.status, status)
                infos = [x["msg"] for x in self.log()[before:] if x["level"] == "INFO"]
                self.assertEqual(bool(infos), status == 422, infos)


class HeldResources(unittest.TestCase):
    """Bodies stalled on many connections, and many connections from one address."""

    def test_stalled_bodies_past_the_budget_are_refused_at_once(self):
        with harness.Server({"HTTP_BODY_BUDGET_MIB": "8"}) as srv:
            head = (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
                    b"Content-Length: %d\r\n\r\n" % (3 * 1024 * 1024))
            held, answers = [], []
            for _ in range(6):
                s = socket.create_connection(("127.0.0.1", srv.port))
                s.sendall(head + b"x" * 1024)
                held.append(s)
            for s in held:
                s.settimeout(1.5)
                try:
                    answers.append(s.recv(64)[:12])
                except socket.timeout:
                    answers.append(b"")  # still being read: its share is held
            # Two bodies of 3 MiB fit in 8 MiB; the other four are refused before being read.
            self.assertEqual(sorted(answers), [b""] * 2 + [b"HTTP/1.1 503"] * 4, answers)
            for s in held:
                s.close()
            # Their shares come back with their connections.
            for _ in range(50):
                r = harness.parse_raw(srv.raw(head + b"y" * (3 * 1024 * 1024)))
                if r and r.status != 503:
                    break
                time.sleep(0.1)
            self.assertNotEqual(r.status, 503)

    def test_connections_past_the_per_address_limit_are_refused_unless_from_a_proxy(self):
        for trusted, refused in ((None, 5), ("127.0.0.1", 0)):
            with self.subTest(trusted=trusted):
                with harness.Server({"HTTP_MAX_CONNS_PER_ADDRESS": "20",
                                     "TRUSTED_PROXIES": trusted}) as srv:
                    conns = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(25)]
                    statuses = []
                    for s in conns:
                        s.sendall(b"GET /css/site.css HTTP/1.1\r\nHost: t\r\n\r\n")
                        s.settimeout(5)
                        statuses.append(s.recv(12))
                    self.assertEqual(statuses.count(b"HTTP/1.1 503"), refused, statuses)
                    self.assertEqual(statuses.count(b"HTTP/1.1 200"), 25 - refused, statuses)
                    for s in conns:
                        s.close()


if __name__ == "__main__":
    unittest.main()
