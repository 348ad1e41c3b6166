"""The search pages over real HTTP against the real binary on a database of the test's own: word
forms in both languages, marked and escaped hits, the limits, the index following the author's
changes at once and on a second instance through the change feed, and an index kept in a
directory."""

import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_change_feed
import test_content

FORM = test_admin.FORM

# Two Russian articles, one English, one Russian draft; a tag on each Russian article.
FIXTURE = """
DELETE FROM article_tag; DELETE FROM article; DELETE FROM tag;
INSERT INTO tag (id, tag, url) VALUES (1, 'Надёжность', 'reliability'), (2, 'Сети', 'net');
INSERT INTO article (id, url, title, text, preview_text, publish_time, is_active, language) VALUES
  (1, 'pools', 'Пулы соединений', '<p>Пул держит открытые соединения с базой.</p>',
   'Как не терять соединения.', '2026-01-10 00:00:00', 1, 1),
  (2, 'reuseport', 'Сокеты на одном порту',
   '<pre><code>setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &amp;one, sizeof one);</code></pre>',
   NULL, '2026-01-11 00:00:00', 1, 1),
  (3, 'pools-en', 'Connection pools', '<p>A pool keeps connections open.</p>', NULL,
   '2026-01-12 00:00:00', 1, 2),
  (4, 'draft', 'Черновик о соединениях', '<p>Не готов.</p>', NULL, '2026-01-13 00:00:00', 0, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 2);
"""


def query(path, q, **extra):
    return path + "?" + urllib.parse.urlencode({"q": q, **extra})


def hit_urls(body):
    """The article links of the hits, in rank order."""
    hits = body.split('<ol class="search-results">', 1)
    if len(hits) < 2:
        return []
    return re.findall(r'class="search-hit-title"><a href="([^"]+)"', hits[1])


def wait_ready(srv):
    """Waits until the index is built: the search page answers 503 until then."""
    deadline = time.monotonic() + 30
    while srv.request("GET", query("/search", "x")).status == 503:
        if time.monotonic() > deadline:
            raise AssertionError("the search index was not ready within 30 s")
        time.sleep(0.1)


class SearchTest(test_admin.AdminTest):
    @classmethod
    def setUpClass(cls):
        cls.db = test_admin.Database()
        cls.db.sql(FIXTURE)
        base = {"JWT_SECRET_KEY": test_admin.SECRET, "JWT_COOKIE": "token", "JWT_LIFETIME": "1h"}
        cls.srv = harness.Server({**base, **cls.db.settings(), **cls.settings}).start()
        wait_ready(cls.srv)

    def find(self, path, q):
        r = self.srv.request("GET", query(path, q))
        self.assertEqual(r.status, 200, r.text)
        return hit_urls(r.text)

    def test_word_forms_in_each_language(self):
        cases = [
            ("/search", "соединение", ["/article/pools"]),
            ("/search", "СОЕДИНЕНИЯМИ", ["/article/pools"]),
            ("/search", "надежность", ["/article/pools"]),  # a tag, ё written as е
            ("/search", "SO_REUSEPORT", ["/article/reuseport"]),
            ("/search", '"открытые соединения"', ["/article/pools"]),
            ("/search", '"соединения открытые"', []),
            ("/search", "черновик", []),  # inactive
            ("/en/search", "connection", ["/en/article/pools-en"]),
            ("/en/search", "соединение", []),  # other language
        ]
        for path, q, urls in cases:
            with self.subTest(path=path, q=q):
                self.assertEqual(self.find(path, q), urls)

    def test_page_shows_marks_date_tags_and_keeps_robots_out(self):
        r = self.srv.request("GET", query("/search", "соединения"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("X-Robots-Tag"), "noindex")
        body = r.text
        self.assertIn('<meta name="robots" content="noindex">', body)
        self.assertIn("<mark>соединений</mark>", body)
        self.assertIn("<mark>соединения</mark>", body)
        self.assertIn("<time>10 января 2026</time>", body)
        self.assertIn('href="/tag/reliability">Надёжность</a>', body)
        # The form keeps the query; the header box of every page leads here.
        self.assertIn('value="соединения"', body)
        self.assertIn("<title>Поиск — ", body)
        home = self.srv.request("GET", "/en").text
        self.assertIn('action="/en/search" method="get"', home)
        robots = self.srv.request("GET", "/robots.txt").text
        self.assertIn("Disallow: /search\n", robots)
        self.assertIn("Disallow: /en/search\n", robots)

    def test_hostile_queries_come_back_escaped_and_limits_are_told(self):
        for q in ["<script>alert(1)</script>", '"><img src=x onerror=alert(1)>',
                  "title:pool AND NOT x*", "' OR 1=1; DROP TABLE article; --", '"""']:
            with self.subTest(q=q):
                r = self.srv.request("GET", query("/search", q))
                self.assertEqual(r.status, 200, r.text)
                self.assertNotIn("<script>alert", r.text)
                self.assertNotIn("<img src=x", r.text)
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM article"), "4")

        r = self.srv.request("GET", query("/search", "ж" * 201))
        self.assertEqual(r.status, 400)
        self.assertIn("не больше 200 символов", r.text)
        r = self.srv.request("GET", query("/en/search", " ".join(["word"] * 13)))
        self.assertEqual(r.status, 400)
        self.assertIn("too many words: at most 12", r.text.replace("The query has ", ""))

    def test_follows_adds_edits_deactivations_deletions_and_tag_renames(self):
        cookie = self.signed_in()

        def post(path, fields):
            body = urllib.parse.urlencode(fields).encode()
            r = self.srv.request("POST", path, {**FORM, **cookie}, body)
            self.assertIn(r.status, (200, 302), r.text)

        fields = test_content.article_fields(url="timeouts", title="Таймауты везде",
                                             text="<p>Каждое ожидание ограничено.</p>",
                                             is_active="on")
        post("/admin/article/add", fields)
        self.assertEqual(self.find("/search", "таймаут"), ["/article/timeouts"])
        new_id = self.db.sql("SELECT id FROM article WHERE url = 'timeouts'")

        edited = [(k, "Дедлайны везде" if k == "title" else v) for k, v in fields]
        post(f"/admin/article/edit/{new_id}", edited)
        self.assertEqual(self.find("/search", "дедлайн"), ["/article/timeouts"])
        self.assertEqual(self.find("/search", "таймауты"), [])

        post(f"/admin/article/edit/{new_id}", [(k, v) for k, v in edited if k != "is_active"])
        self.assertEqual(self.find("/search", "дедлайн"), [])

        post(f"/admin/article/edit/{new_id}", edited)
        self.assertEqual(self.find("/search", "дедлайн"), ["/article/timeouts"])
        post(f"/admin/article/delete/{new_id}", [])
        self.assertEqual(self.find("/search", "дедлайн"), [])

        self.assertEqual(self.find("/search", "сети"), ["/article/reuseport"])
        post("/admin/tag/edit/2", [("tag", "Маршрутизация"), ("url", "net")])
        self.assertEqual(self.find("/search", "маршрутизация"), ["/article/reuseport"])
        self.assertEqual(self.find("/search", "сети"), [])


class IndexDirTest(unittest.TestCase):
    def test_kept_between_runs_and_never_shared_by_two_instances(self):
        db = test_admin.Database()
        index = tempfile.mkdtemp(prefix="quillbook-search-")
        try:
            db.sql(FIXTURE)
            settings = {**db.settings(), "SEARCH_INDEX_DIR": index}
            with harness.Server(settings) as first:
                wait_ready(first)
                self.assertEqual(hit_urls(first.request("GET", query("/search", "пулом")).text),
                                 ["/article/pools"])
                with harness.settings_file(settings) as path:
                    second = harness.run_binary(["-config", path])
                self.assertNotEqual(second.returncode, 0)
                self.assertIn("can't init search service", second.stderr)
            self.assertTrue(os.path.isdir(os.path.join(index, "ru")))
            # Started again on the same directory, it finds what the last run indexed, and what
            # changed while it was down.
            db.sql("UPDATE article SET title = 'Очереди' WHERE id = 1")
            with harness.Server(settings) as again:
                wait_ready(again)
                self.assertEqual(hit_urls(again.request("GET", query("/search", "очередь")).text),
                                 ["/article/pools"])
        finally:
            shutil.rmtree(index, ignore_errors=True)
            db.drop()


class SecondInstanceTest(unittest.TestCase):
    """Two instances on one database: what the author changes through one is found, or gone, on
    the other's search within twice the change feed's poll interval."""

    INTERVAL = 0.5

    def setUp(self):
        self.db = harness.Database(FIXTURE + 'INSERT INTO "user" (username, password) VALUES '
                                   f"('{test_admin.AUTHOR}', '{test_admin.bcrypt(test_admin.PASSWORD)}');")
        settings = test_change_feed.settings(
            self.db.settings(), CHANGE_POLL_INTERVAL=f"{int(self.INTERVAL * 1000)}ms")
        self.servers = []
        for _ in range(2):
            self.servers.append(harness.Server(settings).start())
            wait_ready(self.servers[-1])

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.db.drop()

    def test_adds_edits_deactivations_deletions_and_tag_renames_reach_the_other(self):
        a, b = self.servers
        cookie = test_change_feed.sign_in(a)

        def post(path, fields):
            r = a.request("POST", path, cookie, urllib.parse.urlencode(fields).encode())
            self.assertIn(r.status, (200, 302), r.text)

        def seen_on_b(q, urls):
            def found():
                r = b.request("GET", query("/search", q))
                return r.status == 200 and hit_urls(r.text) == urls
            seconds = test_change_feed.wait_for(found, 4 * self.INTERVAL + 2)
            self.assertIsNotNone(seconds, f"{q!r} never gave {urls} on the other instance")
            self.assertLess(seconds, 2 * self.INTERVAL, q)

        # Asked on b before each change, so that a stale results page would be there to serve.
        self.assertEqual(hit_urls(b.request("GET", query("/search", "таймаут")).text), [])
        fields = test_content.article_fields(url="timeouts", title="Таймауты везде",
                                             text="<p>Каждое ожидание ограничено.</p>",
                                             is_active="on")
        post("/admin/article/add", fields)
        seen_on_b("таймаут", ["/article/timeouts"])
        new_id = self.db.sql("SELECT id FROM article WHERE url = 'timeouts'")

        edited = [(k, "Дедлайны везде" if k == "title" else v) for k, v in fields]
        post(f"/admin/article/edit/{new_id}", edited)
        seen_on_b("дедлайн", ["/article/timeouts"])
        seen_on_b("таймауты", [])

        post(f"/admin/article/edit/{new_id}", [(k, v) for k, v in edited if k != "is_active"])
        seen_on_b("дедлайн", [])
        post(f"/admin/article/edit/{new_id}", edited)
        seen_on_b("дедлайн", ["/article/timeouts"])
        post(f"/admin/article/delete/{new_id}", [])
        seen_on_b("дедлайн", [])

        self.assertEqual(hit_urls(b.request("GET", query("/search", "сети")).text),
                         ["/article/reuseport"])
        post("/admin/tag/edit/2", [("tag", "Маршрутизация"), ("url", "net")])
        seen_on_b("маршрутизация", ["/article/reuseport"])
        seen_on_b("сети", [])
        for srv in self.servers:
            self.assertNotIn('"level":"ERROR"', srv.stdout() + srv.stderr())


if __name__ == "__main__":
    unittest.main()
