"""The change feed between two instances of the real binary on one database: an edit through one
shows on the other within twice the poll interval; a change that rolled back never reaches the
other; with the setting absent nothing is written or read and the other instance waits for its
cache's expiry; a stopped database leaves both serving their cached pages with the outage logged
once, and the feed starts them afresh when it reads again; old rows are pruned."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_content

ROOT = harness.ROOT
INTERVAL = 0.5  # seconds between polls
FIXTURE = test_content.FIXTURE + ("INSERT INTO \"user\" (username, password) VALUES "
                                  f"('{test_admin.AUTHOR}', '{test_admin.bcrypt(test_admin.PASSWORD)}');")


def settings(db, **extra):
    return {**db, "JWT_SECRET_KEY": test_admin.SECRET, "JWT_COOKIE": "token",
            "JWT_LIFETIME": "1h", "CACHE_DEFAULT_EXPIRATION": "10m",
            "CACHE_CLEANUP_INTERVAL": "1m", "LOGGER_STDOUT_ENABLED": "true",
            "LOGGER_STDOUT_LEVEL": "INFO", "LOGIN_RATE_LIMITER_MAX_REQUESTS": "100", **extra}


def sign_in(srv):
    r = srv.request("POST", "/admin/login", test_admin.FORM, urllib.parse.urlencode(
        {"username": test_admin.AUTHOR, "password": test_admin.PASSWORD}).encode())
    assert r.status == 302, r.text
    return {**test_admin.FORM, "Cookie": r.header("Set-Cookie").split(";", 1)[0]}


def edit(srv, cookie, title, tags=(1, 2)):
    return srv.request("POST", "/admin/article/edit/1", cookie, urllib.parse.urlencode(
        test_content.article_fields(url="first", title=title, is_active="on",
                                    tags=tags)).encode())


def title_of(srv, path="/article/first"):
    """The article's title as the article itself shows it (the sidebars list titles too, and
    expire only)."""
    r = srv.request("GET", path)
    assert r.status == 200, (path, r.status)
    head = r.text.split("<article", 1)[1].split("</h1>", 1)[0]
    for t in ("Первая", "Напрямую", "Вторая правка", "Правка", "Откат"):
        if t in head:
            return t
    return None


def wait_for(check, seconds):
    """Seconds until check() is true, or None after the given seconds."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if check():
            return time.monotonic() - start
        time.sleep(0.02)
    return None


class TwoInstances(unittest.TestCase):
    poll = f"{int(INTERVAL * 1000)}ms"

    def setUp(self):
        self.db = harness.Database(FIXTURE)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.db.drop()

    def start(self, **extra):
        self.servers = [harness.Server(settings(self.db.settings(), **extra)).start()
                        for _ in range(2)]
        return self.servers

    def feed_rows(self):
        return int(self.db.sql("SELECT COUNT(*) FROM change_feed"))

    def test_an_edit_shows_on_the_other_instance_within_twice_the_interval(self):
        a, b = self.start(CHANGE_POLL_INTERVAL=self.poll)
        cookie = sign_in(a)
        for srv in (a, b):
            self.assertEqual(title_of(srv), "Первая")
        for title in ("Правка", "Вторая правка"):
            r = edit(a, cookie, title)
            self.assertEqual(r.status, 302, r.text)
            seen = wait_for(lambda: title_of(b) == title, 4 * INTERVAL)
            self.assertIsNotNone(seen, f"{title!r} never showed on the other instance")
            self.assertLess(seen, 2 * INTERVAL)
        # Tag pages go too, in both languages.
        for srv in (a, b):
            self.assertEqual(srv.request("GET", "/tag/linux").status, 200)
        r = a.request("POST", "/admin/tag/edit/1", cookie, b"tag=Linux&url=gnu-linux")
        self.assertEqual(r.status, 302, r.text)
        self.assertIsNotNone(wait_for(lambda: b.request("GET", "/tag/linux").status == 404,
                                      2 * INTERVAL), "the old tag page stayed on the other")
        self.assertFalse([line for srv in (a, b) for line in srv.stdout().splitlines()
                          if "change feed" in line])

    def test_cached_redirects_go_on_the_other_instance_too(self):
        a, b = self.start(CHANGE_POLL_INTERVAL=self.poll, URL_REDIRECTS="true")
        cookie = sign_in(a)

        def status_on_b(path):
            return b.request("GET", path).status

        r = a.request("POST", "/admin/article/edit/1", cookie, urllib.parse.urlencode(
            test_content.article_fields(url="moved", is_active="on")).encode())
        self.assertEqual(r.status, 302, r.text)
        r = a.request("POST", "/admin/tag/edit/1", cookie, b"tag=Linux&url=gnu-linux")
        self.assertEqual(r.status, 302, r.text)
        # b keeps both redirects in its cache...
        for path in ("/article/first", "/tag/linux", "/en/tag/linux"):
            self.assertIsNotNone(wait_for(lambda p=path: status_on_b(p) == 301, 4 * INTERVAL),
                                 path)
        # ...until a new article and a new tag take the old URLs through a.
        r = a.request("POST", "/admin/article/add", cookie, urllib.parse.urlencode(
            test_content.article_fields(url="first", title="Правка", is_active="on")).encode())
        self.assertEqual(r.status, 302, r.text)
        r = a.request("POST", "/admin/tag/add", cookie, b"tag=Linux2&url=linux")
        self.assertEqual(r.status, 302, r.text)
        for path in ("/article/first", "/tag/linux", "/en/tag/linux"):
            seen = wait_for(lambda p=path: status_on_b(p) == 200, 4 * INTERVAL)
            self.assertIsNotNone(seen, f"{path} stayed a redirect on the other instance")
            self.assertLess(seen, 2 * INTERVAL)
        self.assertEqual(title_of(b), "Правка")

    def test_a_change_that_rolled_back_never_reaches_the_other_instance(self):
        a, b = self.start(CHANGE_POLL_INTERVAL=self.poll)
        cookie = sign_in(a)
        self.assertEqual(title_of(b), "Первая")
        # Changed behind the instances' backs: b shows it only if something drops its page.
        self.db.sql("UPDATE article SET title = 'Напрямую' WHERE id = 1")
        # Linking tag 3 fails inside the save's transaction, after the feed row is written.
        self.db.sql("CREATE TRIGGER refuse_tag3 BEFORE INSERT ON article_tag FOR EACH ROW "
                    "SET NEW.tag_id = IF(NEW.tag_id = 3, NULL, NEW.tag_id)")
        rows = self.feed_rows()
        r = edit(a, cookie, "Откат", tags=(1, 2, 3))
        self.assertEqual(r.status, 500)
        time.sleep(4 * INTERVAL)
        self.assertEqual(self.feed_rows(), rows)
        self.assertEqual(title_of(b), "Первая")
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 1"), "Напрямую")

    def test_without_the_setting_nothing_is_written_or_read_and_the_other_waits_for_expiry(self):
        # The table gone: an instance that read or wrote it would fail and log it.
        self.db.sql("DROP TABLE change_feed")
        a, b = self.start(CHANGE_POLL_INTERVAL=None, CACHE_DEFAULT_EXPIRATION="3s")
        cookie = sign_in(a)
        self.assertEqual(title_of(b), "Первая")
        r = edit(a, cookie, "Правка")
        self.assertEqual(r.status, 302, r.text)
        self.assertEqual(title_of(a), "Правка")
        time.sleep(4 * INTERVAL)
        self.assertEqual(title_of(b), "Первая")
        self.assertIsNotNone(wait_for(lambda: title_of(b) == "Правка", 4))
        # Tag handlers stay single store calls: a tag edit works without the table too.
        r = a.request("POST", "/admin/tag/edit/1", cookie, b"tag=Linux&url=gnu-linux")
        self.assertEqual(r.status, 302, r.text)
        for srv in (a, b):
            self.assertFalse([line for line in srv.stdout().splitlines()
                              if "change_feed" in line or "change feed" in line])

    def test_rows_older_than_a_day_are_pruned(self):
        self.db.sql("INSERT INTO change_feed (created_at, cache_keys, article_ids, tag_ids) VALUES "
                    "(UTC_TIMESTAMP(6) - INTERVAL 25 HOUR, '[]', '[1]', '[]'), "
                    "(UTC_TIMESTAMP(6) - INTERVAL 1 HOUR, '[]', '[2]', '[]')")
        self.start(CHANGE_POLL_INTERVAL=self.poll)
        self.assertIsNotNone(wait_for(lambda: self.feed_rows() == 1, 4 * INTERVAL))
        self.assertEqual(self.db.sql("SELECT article_ids FROM change_feed"), "[2]")


class DatabaseStopped(unittest.TestCase):
    """Two instances on a MariaDB server of the test's own, stopped and started again."""

    def setUp(self):
        harness.require_test_db()
        self.dir = tempfile.mkdtemp(prefix="qb-feed-db-")
        self.script = os.path.join(ROOT, "scripts", "db.sh")
        subprocess.run([self.script, "start", self.dir], check=True, capture_output=True,
                       timeout=120)
        with open(os.path.join(self.dir, "env")) as f:
            self.env = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.sql(FIXTURE)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        subprocess.run([self.script, "stop", self.dir], capture_output=True, timeout=120)
        shutil.rmtree(self.dir, ignore_errors=True)

    def sql(self, text):
        subprocess.run(["mariadb", "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P",
                        self.env["DB_PORT"], "-u", self.env["DB_ADMIN_USER"], self.env["DB_NAME"]],
                       input="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n" + text,
                       env=dict(os.environ, MYSQL_PWD=self.env["DB_ADMIN_PASSWORD"]), text=True,
                       check=True, capture_output=True, timeout=60)

    def test_both_serve_their_cached_pages_log_the_outage_once_and_start_afresh(self):
        db = {k: self.env[k] for k in ("DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME")}
        self.servers = [harness.Server(settings(db, CHANGE_POLL_INTERVAL="200ms")).start()
                        for _ in range(2)]
        for srv in self.servers:
            self.assertEqual(title_of(srv), "Первая")
        subprocess.run([self.script, "stop", self.dir], check=True, capture_output=True,
                       timeout=120)
        time.sleep(2)  # ten polls
        for srv in self.servers:
            self.assertEqual(title_of(srv), "Первая", "a cached page stopped being served")
        subprocess.run([self.script, "start", self.dir], check=True, capture_output=True,
                       timeout=120)
        # Changed while the feed could not be read: only a fresh cache shows it.
        self.sql("UPDATE article SET title = 'Напрямую' WHERE id = 1")
        for srv in self.servers:
            self.assertIsNotNone(wait_for(lambda: title_of(srv) == "Напрямую", 10),
                                 "the cache was not started afresh after the outage")
            lines = [line for line in srv.stdout().splitlines() if "change feed" in line]
            self.assertEqual(len(lines), 2, lines)
            self.assertIn('"level":"ERROR"', lines[0])
            self.assertIn("can't read", lines[0])
            self.assertIn('"level":"INFO"', lines[1])


if __name__ == "__main__":
    unittest.main()
