"""The admin area over real HTTP against the real binary and a database of its own: the token
check on every /admin path, sign-in with its rate limiter, sign-out and the password change."""

import base64
import email.utils
import hashlib
import hmac
import json
import math
import os
import subprocess
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

ROOT = harness.ROOT
SECRET = "e2e-admin-secret"
AUTHOR, PASSWORD = "author", "correct horse battery"
METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"]
ADMIN_PATHS = [
    "/admin", "/admin/", "/admin/logout", "/admin/user/change-password", "/admin/article/add",
    "/admin/article/edit/1", "/admin/article/delete/1", "/admin/tag", "/admin/tag/add",
    "/admin/tag/edit/1", "/admin/tag/delete/1", "/admin/nope", "/ADMIN/article/add",
    "/admin/LOGIN", "/admin/login/",
]
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def bcrypt(password):
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024).replace("$2b$", "$2a$")
    return crypt.crypt(password, salt)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(claims, key=SECRET, header=None):
    head = b64(json.dumps(header or {"alg": "HS256", "typ": "JWT"},
                          separators=(",", ":")).encode())
    body = b64(json.dumps(claims, separators=(",", ":")).encode())
    mac = hmac.new(key.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(mac)}"


class Database:
    """A database of the test's own on the test command's server, with schema, seed, the
    migrations when migrated, and one author; the server logs in with the admin account there."""

    def __init__(self, migrated=False):
        db = harness.require_test_db()
        self.host, self.port = db["DB_HOST"], db["DB_PORT"]
        self.user = os.environ["QB_TEST_DB_ADMIN_USER"]
        self.password = os.environ["QB_TEST_DB_ADMIN_PASSWORD"]
        self.name = f"qbe2e_admin_{os.getpid()}"
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`; CREATE DATABASE `{self.name}` "
                 "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", database="")
        for f in ("schema.sql", "seed.sql"):
            with open(os.path.join(ROOT, "db", f), encoding="utf-8") as fh:
                self.sql(fh.read())
        if migrated:
            done = harness.migrate(self.name)
            if done.returncode != 0:
                raise RuntimeError("migrate.sh failed: " + done.stderr)
        self.sql(f"INSERT INTO \"user\" (username, password) VALUES ('{AUTHOR}', "
                 f"'{bcrypt(PASSWORD)}')")

    def sql(self, text, database=None):
        env = dict(os.environ, MYSQL_PWD=self.password)
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=TCP", "-h", self.host, "-P", self.port,
             "-u", self.user, "-N", "-B", database if database is not None else self.name],
            input="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n" + text,
            env=env, capture_output=True, text=True, timeout=30, check=True)
        return out.stdout.strip()

    def drop(self):
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`", database="")

    def settings(self):
        return {"DB_HOST": self.host, "DB_PORT": self.port, "DB_USER": self.user,
                "DB_PASSWORD": self.password, "DB_NAME": self.name}

    def snapshot(self):
        return self.sql('SELECT (SELECT COUNT(*) FROM article), (SELECT COUNT(*) FROM tag), '
                        '(SELECT COUNT(*) FROM article_tag), '
                        '(SELECT GROUP_CONCAT(username, password, updated_at) FROM "user")')

    def hash(self):
        return self.sql(f"SELECT password FROM \"user\" WHERE username = '{AUTHOR}'")


class AdminTest(unittest.TestCase):
    """One server with a high sign-in limit, shared by the tests of a class."""
    settings = {"LOGIN_RATE_LIMITER_MAX_REQUESTS": "60000", "LOGIN_RATE_LIMITER_EXPIRATION": "60s",
                "LOGGER_STDOUT_ENABLED": "true", "LOGGER_STDOUT_LEVEL": "debug"}
    # Whether the database gets the migrations (the features that need them are on).
    migrated = False

    @classmethod
    def setUpClass(cls):
        cls.db = Database(migrated=cls.migrated)
        base = {"JWT_SECRET_KEY": SECRET, "JWT_COOKIE": "token", "JWT_LIFETIME": "1h"}
        cls.srv = harness.Server({**base, **cls.db.settings(), **cls.settings}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.db.drop()

    def log(self):
        """The log records the server has written so far."""
        with open(os.path.join(self.srv._tmp, "stdout"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def sign_in(self, username=AUTHOR, password=PASSWORD):
        body = f"username={username}&password={password}".encode()
        return self.srv.request("POST", "/admin/login", FORM, body)

    def cookie_of(self, r):
        set_cookie = r.header("Set-Cookie")
        self.assertIsNotNone(set_cookie)
        return set_cookie.split(";", 1)[0].split("=", 1)[1]

    def signed_in(self):
        r = self.sign_in()
        self.assertEqual(r.status, 302)
        return {"Cookie": "token=" + self.cookie_of(r)}

    def assert_redirected(self, r, msg=None):
        self.assertEqual(r.status, 302, msg)
        self.assertEqual(r.header("Location"), "/admin/login", msg)
        self.assertIsNone(r.header("Set-Cookie"), msg)


class TokenCheck(AdminTest):
    def test_every_admin_path_and_method_without_a_cookie_is_redirected(self):
        before = self.db.snapshot()
        for path in ADMIN_PATHS:
            for method in METHODS:
                body = b"title=x&url=x&text=x&tag=x" if method in ("POST", "PUT", "PATCH") else None
                r = self.srv.request(method, path, FORM if body else {}, body)
                self.assert_redirected(r, f"{method} {path}")
        self.assertEqual(self.db.snapshot(), before)

    def test_the_sign_in_page_itself_is_not_checked(self):
        r = self.srv.request("GET", "/admin/login")
        self.assertEqual(r.status, 200)
        self.assertIn('action="/admin/login"', r.text)

    def test_forged_and_stale_tokens_are_redirected_without_a_log_record(self):
        logged = len(self.log())
        now = int(time.time())
        good = {"exp": now + 3600, "name": AUTHOR}  # issued now, as the lifetime is 1h
        cases = {
            "another key": token(good, key="another-key"),
            "empty key": token(good, key=""),
            "HS512": token(good, header={"alg": "HS512", "typ": "JWT"}),
            "none": token(good, header={"alg": "none", "typ": "JWT"}).rsplit(".", 1)[0] + ".",
            "exp now": token({"exp": now, "name": AUTHOR}),
            "exp past": token({"exp": now - 60, "name": AUTHOR}),
            "nbf in the future": token({**good, "nbf": now + 600}),
            "malformed": "definitely.not.jwt",
            "empty": "",
        }
        for name, t in cases.items():
            r = self.srv.request("GET", "/admin/user/change-password", {"Cookie": "token=" + t})
            self.assert_redirected(r, name)
        self.assertEqual(self.log()[logged:], [])
        # The same claims signed with the right key pass.
        r = self.srv.request("GET", "/admin/user/change-password",
                             {"Cookie": "token=" + token(good)})
        self.assertEqual(r.status, 200)


class SignIn(AdminTest):
    def test_success_sets_one_http_only_cookie(self):
        r = self.sign_in()
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/admin")
        cookies = [v for k, v in r.headers if k.lower() == "set-cookie"]
        self.assertEqual(len(cookies), 1)
        attrs = [a.strip().lower() for a in cookies[0].split(";")]
        self.assertIn("path=/", attrs)
        self.assertIn("samesite=lax", attrs)
        self.assertIn("httponly", attrs)
        expires = [a for a in cookies[0].split(";") if a.strip().lower().startswith("expires=")]
        self.assertEqual(len(expires), 1)
        when = email.utils.parsedate_to_datetime(expires[0].split("=", 1)[1]).timestamp()
        self.assertAlmostEqual(when, time.time() + 3600, delta=5)
        head, claims, _ = self.cookie_of(r).split(".")
        pad = lambda s: s + "=" * (-len(s) % 4)
        self.assertEqual(base64.urlsafe_b64decode(pad(head)), b'{"alg":"HS256","typ":"JWT"}')
        self.assertEqual(sorted(json.loads(base64.urlsafe_b64decode(pad(claims)))),
                         ["exp", "name"])

    def test_unknown_user_and_wrong_password_look_alike(self):
        pages = []
        for user, password in (("nobody", PASSWORD), (AUTHOR, "wrong password")):
            r = self.sign_in(user, password)
            self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("Set-Cookie"))
            self.assertIn('role="alert"', r.text)
            pages.append(r.text.replace(f'value="{user}"', ""))
        self.assertEqual(pages[0], pages[1])


class SignOut(AdminTest):
    def test_clears_the_cookie_and_redirects(self):
        r = self.srv.request("GET", "/admin/logout", self.signed_in())
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/admin/login")
        cookie = r.header("Set-Cookie")
        self.assertTrue(cookie.startswith("token=;"), cookie)
        self.assertIn("httponly", cookie.lower())
        expires = [a for a in cookie.split(";") if a.strip().lower().startswith("expires=")][0]
        when = email.utils.parsedate_to_datetime(expires.split("=", 1)[1]).timestamp()
        self.assertLess(when, time.time())

    def test_without_a_token_is_only_redirected(self):
        self.assert_redirected(self.srv.request("POST", "/admin/logout"))


class ChangePassword(AdminTest):
    def change(self, cookie, old, new):
        body = f"old_password={old}&new_password={new}".encode()
        return self.srv.request("POST", "/admin/user/change-password", {**FORM, **cookie}, body)

    def test_refusals_leave_the_hash_alone(self):
        cookie = self.signed_in()
        stored = self.db.hash()
        r = self.change(cookie, "wrong", "new-password")
        self.assertEqual(r.status, 200)
        self.assertIn("Неверный старый пароль", r.text)
        r = self.change(cookie, PASSWORD, "")
        self.assertEqual(r.status, 200)
        self.assertIn("Новый пароль — обязательное поле", r.text)
        r = self.change(cookie, PASSWORD, "x" * 73)
        self.assertEqual(r.status, 500)
        self.assertNotIn("x" * 73, r.text)
        self.assertIn({"level": "ERROR", "msg": "bcrypt: password length exceeds 72 bytes"},
                      [{"level": e["level"], "msg": e["msg"]} for e in self.log()])
        self.assertEqual(self.db.hash(), stored)

    def test_the_right_old_password_changes_the_hash_and_keeps_the_session(self):
        cookie = self.signed_in()
        time.sleep(1.1)  # the change falls in a later second than the sign-in
        r = self.change(cookie, PASSWORD, "a new password")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/admin")
        stored = self.db.hash()
        self.assertTrue(stored.startswith("$2a$10$"))
        self.assertEqual(crypt.crypt("a new password", stored), stored)
        # The answer carries a fresh token; the one from before the change is refused.
        fresh = {"Cookie": "token=" + self.cookie_of(r)}
        self.assertEqual(self.srv.request("GET", "/admin/user/change-password", fresh).status, 200)
        self.assert_redirected(self.srv.request("GET", "/admin/user/change-password", cookie))
        self.assertEqual(self.sign_in().status, 200)  # the old password no longer works
        self.assertEqual(self.sign_in(AUTHOR, "a new password").status, 302)
        self.db.sql(f"UPDATE \"user\" SET password = '{bcrypt(PASSWORD)}' "
                    f"WHERE username = '{AUTHOR}'")


class TokenOwner(AdminTest):
    def test_a_token_of_a_deleted_user_is_refused(self):
        cookie = self.signed_in()
        self.assertEqual(self.srv.request("GET", "/admin", cookie).status, 200)
        row = self.db.sql(f"SELECT id, password, created_at, updated_at FROM \"user\" "
                          f"WHERE username = '{AUTHOR}'").split("\t")
        self.db.sql(f"DELETE FROM \"user\" WHERE username = '{AUTHOR}'")
        try:
            for path in ("/admin", "/admin/user/change-password", "/admin/tag"):
                self.assert_redirected(self.srv.request("GET", path, cookie), path)
            self.assertEqual(self.srv.request("GET", "/").status, 200)
        finally:
            self.db.sql(f"INSERT INTO \"user\" (id, username, password, created_at, updated_at) "
                        f"VALUES ({row[0]}, '{AUTHOR}', '{row[1]}', '{row[2]}', '{row[3]}')")
        self.assertEqual(self.srv.request("GET", "/admin", cookie).status, 200)

    def test_tokens_issued_before_the_last_password_change_are_refused(self):
        now = int(time.time())
        self.db.sql(f"SET time_zone = '+00:00'; UPDATE \"user\" "
                    f"SET updated_at = FROM_UNIXTIME({now}) WHERE username = '{AUTHOR}'")
        cases = [("issued before the change", now - 1, False),
                 ("issued in the change's second", now, True),
                 ("issued after it", now + 1, True)]
        for name, issued, accepted in cases:
            with self.subTest(name):
                cookie = {"Cookie": "token=" + token({"exp": issued + 3600, "name": AUTHOR})}
                r = self.srv.request("GET", "/admin", cookie)
                if accepted:
                    self.assertEqual(r.status, 200)
                else:
                    self.assert_redirected(r)


class EmptySecret(AdminTest):
    settings = {**AdminTest.settings, "JWT_SECRET_KEY": ""}

    def test_no_token_is_issued_or_accepted(self):
        r = self.sign_in()
        self.assertEqual(r.status, 500)
        self.assertIsNone(r.header("Set-Cookie"))
        self.assertIn({"level": "ERROR", "msg": "empty JWT secret key"},
                      [{"level": e["level"], "msg": e["msg"]} for e in self.log()])
        r = self.srv.request("GET", "/admin/user/change-password",
                             {"Cookie": "token=" + token({"exp": int(time.time()) + 60}, key="")})
        self.assert_redirected(r)
        # The rest of the site is served as before.
        self.assertEqual(self.srv.request("GET", "/css/site.css").status, 200)


class CookieScheme(AdminTest):
    """The token and the one-shot notice go out with Secure exactly when the site is https."""
    secure = False

    def attrs(self, cookie):
        return [a.strip().lower() for a in cookie.split(";")]

    def test_the_token_and_the_notice_follow_the_site_scheme(self):
        r = self.sign_in()
        self.assertEqual(r.status, 302)
        self.assertEqual("secure" in self.attrs(r.header("Set-Cookie")), self.secure)
        headers = {**self.signed_in(), **FORM}
        r = self.srv.request("POST", "/admin/tag/add", headers,
                             f"tag=Scheme&url=scheme-{int(self.secure)}".encode())
        self.assertEqual((r.status, r.header("Location")), (302, "/admin/tag"))
        notice = r.header("Set-Cookie")
        self.assertTrue(notice.startswith("qb_notice=saved;"), notice)
        self.assertEqual("secure" in self.attrs(notice), self.secure)
        # Its removal, once the page has shown it, carries the same attributes.
        headers["Cookie"] += "; qb_notice=saved"
        r = self.srv.request("GET", "/admin/tag", headers)
        self.assertEqual(r.status, 200)
        self.assertIn("Сохранено", r.text)
        cleared = r.header("Set-Cookie")
        self.assertTrue(cleared.startswith("qb_notice=;"), cleared)
        self.assertEqual("secure" in self.attrs(cleared), self.secure)


class CookieSchemeHTTPS(CookieScheme):
    settings = {**AdminTest.settings, "SITE_URL": "https://blog.test"}
    secure = True


class RateLimiter(unittest.TestCase):
    def run_limiter(self, settings, allowed, window):
        db = Database()
        try:
            base = {"JWT_SECRET_KEY": SECRET, "JWT_COOKIE": "token"}
            with harness.Server({**base, **db.settings(), **settings}) as srv:
                # The window opens with the first request; Retry-After counts what is left of it.
                opened = time.monotonic()
                for i in range(1, allowed + 1):
                    if i % 2:
                        r = srv.request("GET", "/admin/login")
                    else:
                        r = srv.request("POST", "/admin/login", FORM, b"username=a&password=b")
                    self.assertEqual(r.status, 200, i)
                    self.assertEqual(r.header("X-RateLimit-Limit"), str(allowed))
                    self.assertEqual(r.header("X-RateLimit-Remaining"), str(allowed - i))
                    self.assertLessEqual(int(r.header("X-RateLimit-Reset")), window)
                r = srv.request("GET", "/admin/login")
                self.assertEqual(r.status, 429)
                self.assertEqual(r.body, b"Too Many Requests")
                retry = int(r.header("Retry-After"))
                spent = math.ceil(time.monotonic() - opened)
                self.assertTrue(window - spent - 1 <= retry <= window, (retry, spent))
        finally:
            db.drop()

    def test_five_per_window_then_a_new_window(self):
        db = Database()
        try:
            base = {"JWT_SECRET_KEY": SECRET, "JWT_COOKIE": "token"}
            settings = {"LOGIN_RATE_LIMITER_MAX_REQUESTS": "5",
                        "LOGIN_RATE_LIMITER_EXPIRATION": "2s"}
            with harness.Server({**base, **db.settings(), **settings}) as srv:
                for i in range(1, 6):
                    r = srv.request("GET" if i % 2 else "POST", "/admin/login", FORM,
                                    None if i % 2 else b"username=a&password=b")
                    self.assertEqual(r.status, 200, i)
                    self.assertEqual(r.header("X-RateLimit-Remaining"), str(5 - i))
                r = srv.request("GET", "/admin/login")
                self.assertEqual(r.status, 429)
                self.assertIsNotNone(r.header("Retry-After"))
                time.sleep(int(r.header("Retry-After")) + 1.1)
                r = srv.request("GET", "/admin/login")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("X-RateLimit-Remaining"), "4")
        finally:
            db.drop()

    def test_five_and_sixty_seconds(self):
        self.run_limiter({"LOGIN_RATE_LIMITER_MAX_REQUESTS": "5",
                          "LOGIN_RATE_LIMITER_EXPIRATION": "60s"}, 5, 60)

    def test_zero_maximum_behaves_as_five(self):
        self.run_limiter({"LOGIN_RATE_LIMITER_MAX_REQUESTS": "0",
                          "LOGIN_RATE_LIMITER_EXPIRATION": "60s"}, 5, 60)

    def test_half_a_second_behaves_as_sixty(self):
        self.run_limiter({"LOGIN_RATE_LIMITER_MAX_REQUESTS": "3",
                          "LOGIN_RATE_LIMITER_EXPIRATION": "500ms"}, 3, 60)


class CrossSiteWrites(AdminTest):
    # Without SITE_URL the site's own origin is the one of the request's Host.
    settings = {**AdminTest.settings, "SITE_URL": None}

    def test_writes_from_another_site_are_refused_and_our_own_pass(self):
        host = f"127.0.0.1:{self.srv.port}"
        cookie = self.signed_in()
        body = b"username=%s&password=%s" % (AUTHOR.encode(), PASSWORD.replace(" ", "+").encode())
        cases = [
            ("same origin", {"Sec-Fetch-Site": "same-origin"}, 302),
            ("typed by the user", {"Sec-Fetch-Site": "none"}, 302),
            ("a sibling subdomain", {"Sec-Fetch-Site": "same-site"}, 403),
            ("another site", {"Sec-Fetch-Site": "cross-site", "Origin": f"http://{host}"}, 403),
            ("Origin of the Host", {"Origin": f"http://{host}"}, 302),
            ("Origin of another site", {"Origin": "http://evil.test"}, 403),
            ("Origin null", {"Origin": "null"}, 403),
            ("no browser headers", {}, 302),
        ]
        before = self.db.snapshot()
        for n, (name, headers, status) in enumerate(cases):
            with self.subTest(name):
                # Sign-in (login CSRF) and a store-changing admin form alike.
                r = self.srv.request("POST", "/admin/login", {**FORM, **headers}, body)
                self.assertEqual(r.status, status)
                r = self.srv.request("POST", "/admin/tag/add", {**FORM, **cookie, **headers},
                                     b"tag=Cross&url=cross-%d" % n)
                self.assertEqual(r.status, status)
                if status == 403:
                    self.assertIsNone(r.header("Set-Cookie"))
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM tag WHERE tag = 'Cross'"),
                         str(sum(1 for c in cases if c[2] != 403)))
        self.db.sql("DELETE FROM tag WHERE tag = 'Cross'")
        self.assertEqual(self.db.snapshot(), before)


class SiteURL(AdminTest):
    settings = {**AdminTest.settings, "SITE_URL": "https://blog.example"}

    def test_the_site_origin_decides_and_the_token_cookie_is_secure(self):
        body = b"username=%s&password=%s" % (AUTHOR.encode(), PASSWORD.replace(" ", "+").encode())
        r = self.srv.request("POST", "/admin/login", {**FORM, "Origin": "https://blog.example"},
                             body)
        self.assertEqual(r.status, 302)
        attrs = [a.strip().lower() for a in r.header("Set-Cookie").split(";")]
        self.assertIn("secure", attrs)
        host = f"127.0.0.1:{self.srv.port}"
        r = self.srv.request("POST", "/admin/login", {**FORM, "Origin": f"http://{host}"}, body)
        self.assertEqual(r.status, 403)


class TrustedProxies(unittest.TestCase):
    """The sign-in limiter behind a proxy on loopback: each client is counted apart, and what a
    client writes in X-Forwarded-For itself counts only when no trusted proxy vouches for it."""

    def test_the_limiter_counts_the_client_a_trusted_proxy_names(self):
        cases = [
            # The proxy on loopback appends the address it saw; what the client sent before it
            # is the client's own. Another client, through two trusted proxies, has its own count.
            ("127.0.0.1, 10.0.0.0/8",
             [("198.51.100.1", 200), ("6.6.6.6, 198.51.100.1", 200),
              ("7.7.7.7, 198.51.100.1", 429), ("198.51.100.2, 10.1.1.1", 200)]),
            # Loopback is no trusted proxy: whatever it sends, every request is its own.
            ("10.0.0.0/8",
             [("198.51.100.1", 200), ("198.51.100.2", 200), ("198.51.100.3", 429)]),
        ]
        for trusted, requests in cases:
            with self.subTest(trusted=trusted):
                db = Database()
                try:
                    settings = {**db.settings(), "LOGIN_RATE_LIMITER_MAX_REQUESTS": "2",
                                "TRUSTED_PROXIES": trusted}
                    with harness.Server(settings) as srv:
                        for forwarded, status in requests:
                            r = srv.request("GET", "/admin/login",
                                            {"X-Forwarded-For": forwarded})
                            self.assertEqual(r.status, status, forwarded)
                finally:
                    db.drop()

    def test_an_entry_that_is_no_address_stops_start_up(self):
        with harness.settings_file({"TRUSTED_PROXIES": "10.0.0.0/8, proxy.example"}) as path:
            proc = harness.run_binary(["-config", path])
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertTrue(proc.stderr.rstrip("\n").endswith(
            " can't init config: invalid value of TRUSTED_PROXIES: an entry is no address or "
            "CIDR range"), proc.stderr)
        self.assertNotIn("proxy.example", proc.stderr)


if __name__ == "__main__":
    unittest.main()
