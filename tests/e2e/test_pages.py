"""The public pages over real HTTP against the real binary and a database of their own: the
article list, tag and article pages in both languages, not-found pages, the page cache (seen
through the statements the server sends to MariaDB) and escaping of stored texts."""

import json
import os
import re
import secrets
import subprocess
import time
import unittest
import urllib.parse

import harness

ROOT = harness.ROOT

EVIL_TITLE = "<script>alert(\"title\")</script> & 'q'"
EVIL_TAG = "<i>\"Tag\"</i> & 'x'"
EVIL_SLUG = "a\"><svg onload=alert(1)>"
EVIL_DESC = "\"><script>desc()</script>"
EVIL_PREVIEW = "<b>bold preview</b>"
BODY = "<p>Body with <em>kept</em> markup</p>"

RU, EN = 1, 2
# (id, url, publish day, title, active, language, image, preview, meta desc, text)
ARTICLES = [
    (1, "first", 1, "Первая статья", 1, RU, None, "Превью первой", None, "<p>one</p>"),
    (2, "second", 2, "Вторая статья", 1, RU, None, None, None, "<p>two</p>"),
    (3, EVIL_SLUG, 3, EVIL_TITLE, 1, RU, "javascript:alert(1)", EVIL_PREVIEW, EVIL_DESC, BODY),
    (4, "hidden", 4, "Черновик", 0, RU, None, None, None, "<p>draft</p>"),
    (5, "fifth", 5, "Пятая статья", 1, RU, None, None, None, "<p>five</p>"),
    (6, "english", 6, "English article", 1, EN, "/img/terminal.svg", "Preview", None, "<p>en</p>"),
    (7, "english-two", 7, "Second English article", 1, EN, None, None, None, "<p>en2</p>"),
]
# (id, name, url, linked article ids)
TAGS = [
    (1, "Linux", "linux", [1, 6]),
    (2, EVIL_TAG, "evil-tag", [3]),
    (3, "Только русский", "ru-only", [2]),
]


def escaped(text):
    """text as the pages write it in HTML text."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;").replace("'", "&#39;"))


def q(value):
    return "NULL" if value is None else "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def fixture_sql():
    rows = []
    for (i, url, day, title, active, lang, image, preview, desc, text) in ARTICLES:
        rows.append(f"({i}, {q(url)}, '2026-03-{day:02d} 10:00:00', {q(title)}, {q(image)}, "
                    f"{q(text)}, {q(preview)}, 'kw', {q(desc)}, {active}, {lang})")
    sql = ["INSERT INTO article (id, url, publish_time, title, image, text, preview_text, "
           "meta_keywords, meta_desc, is_active, language) VALUES " + ",\n".join(rows) + ";"]
    for (i, name, url, linked) in TAGS:
        sql.append(f"INSERT INTO tag (id, tag, url) VALUES ({i}, {q(name)}, {q(url)});")
        for a in linked:
            sql.append(f"INSERT INTO article_tag (article_id, tag_id) VALUES ({a}, {i});")
    return "\n".join(sql)


class Database:
    """A database of the test's own with schema, seed and the given SQL, and a login of its own
    for the server, so that the server's connections can be told apart on the shared MariaDB."""

    counter = 0

    def __init__(self, sql):
        db = harness.require_test_db()
        self.host, self.port = db["DB_HOST"], db["DB_PORT"]
        Database.counter += 1
        self.name = f"qbe2e_pages_{os.getpid()}_{Database.counter}"
        self.app_user = self.name
        self.app_password = secrets.token_hex(16)
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`; CREATE DATABASE `{self.name}` "
                 "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
                 f"DROP USER IF EXISTS '{self.app_user}'@'127.0.0.1';"
                 f"CREATE USER '{self.app_user}'@'127.0.0.1' IDENTIFIED BY '{self.app_password}';"
                 f"GRANT SELECT, INSERT, UPDATE, DELETE ON `{self.name}`.* "
                 f"TO '{self.app_user}'@'127.0.0.1';", database="")
        for f in ("schema.sql", "seed.sql"):
            with open(os.path.join(ROOT, "db", f), encoding="utf-8") as fh:
                self.sql(fh.read())
        self.sql(sql)

    def sql(self, text, database=None):
        env = dict(os.environ, MYSQL_PWD=os.environ["QB_TEST_DB_ADMIN_PASSWORD"])
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=TCP", "-h", self.host, "-P", self.port,
             "-u", os.environ["QB_TEST_DB_ADMIN_USER"], "-N", "-B",
             database if database is not None else self.name],
            input="SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n" + text,
            env=env, capture_output=True, text=True, timeout=30, check=True)
        return out.stdout.strip()

    def drop(self):
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`; "
                 f"DROP USER IF EXISTS '{self.app_user}'@'127.0.0.1'", database="")

    def settings(self):
        return {"DB_HOST": self.host, "DB_PORT": self.port, "DB_USER": self.app_user,
                "DB_PASSWORD": self.app_password, "DB_NAME": self.name}

    def server_activity(self):
        """Each connection of the server's login with the id of the last command it ran: the
        same answer twice means no statement was sent in between."""
        return self.sql("SELECT ID, QUERY_ID FROM information_schema.PROCESSLIST "
                        f"WHERE USER = '{self.app_user}' ORDER BY ID")


class PagesTest(unittest.TestCase):
    settings = {"CACHE_DEFAULT_EXPIRATION": "1h", "LOGGER_STDOUT_ENABLED": "true",
                "LOGGER_STDOUT_LEVEL": "info"}

    @classmethod
    def setUpClass(cls):
        cls.db = Database(fixture_sql())
        cls.srv = harness.Server({**cls.db.settings(), **cls.settings}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.db.drop()

    def get(self, path, status=200):
        r = self.srv.request("GET", path)
        self.assertEqual(r.status, status, path)
        self.assertTrue(r.header("Content-Type").startswith("text/html"), path)
        return r.text

    def assertHeading(self, page, kicker, title):
        """The page's heading is the title alone, its kicker a line of its own above it."""
        self.assertRegex(page, r'<p class="page-kicker">' + re.escape(kicker) +
                         r'</p>\s*<h1 class="page-title">' + re.escape(title) + "</h1>")

    def log(self):
        with open(os.path.join(self.srv._tmp, "stdout"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def assert_no_statement(self, path):
        """The page is answered twice alike, the second time without a statement."""
        first = self.get(path)
        before = self.db.server_activity()
        self.assertTrue(before, "the server holds no connection")
        self.assertEqual(self.get(path), first, path)
        self.assertEqual(self.db.server_activity(), before, path)


def article_path(url, lang=""):
    return (f"/{lang}" if lang else "") + "/article/" + urllib.parse.quote(url, safe="")


def links_in(page, prefix):
    return re.findall(r'href="' + re.escape(prefix) + r'([^"]*)"', page)


class Pages(PagesTest):
    def test_lists_in_each_language_with_their_own_cache_entries(self):
        ru = self.get("/")
        en = self.get("/en")
        self.assertIn('<html lang="ru">', ru)
        self.assertIn('<html lang="en">', en)
        for title in ("Первая статья", "Вторая статья", "Пятая статья"):
            self.assertIn(title, ru)
            self.assertNotIn(title, en)
        self.assertIn("English article", en)
        self.assertNotIn("English article", ru)
        self.assertNotIn("Черновик", ru)
        # Newest first.
        self.assertLess(ru.index("Пятая статья"), ru.index("Вторая статья"))
        self.assertLess(ru.index("Вторая статья"), ru.index("Первая статья"))
        for path in ("/", "/en", "/en/"):
            self.assert_no_statement(path)
        self.assertIn('<html lang="en">', self.get("/en/"))

    def test_a_miss_does_send_statements(self):
        # The check above can fail: a page not yet cached changes the server's activity.
        self.get("/tag/linux")
        before = self.db.server_activity()
        self.get("/en/tag/linux")
        self.assertNotEqual(self.db.server_activity(), before)

    def test_other_first_segments_and_missing_pages_are_the_not_found_page(self):
        paths = ["/ru", "/EN", "/EN/tag/linux", "/de/article/first", "/ru/tag/linux",
                 "/tag/no-such-tag", "/article/no-such-article", "/en/article/first",
                 "/article/english", "/article/hidden", "/tag/LINUX"]
        for path in paths:
            with self.subTest(path):
                page = self.get(path, 404)
                self.assertIn('class="error-code">404<', page)
        self.assertIn("Страница не найдена", self.get("/article/hidden", 404))
        self.assertNotIn("ERROR", [r["level"] for r in self.log()])

    def test_literal_segments_ignore_letter_case(self):
        page = self.get("/TAG/linux")
        self.assertIn("Первая статья", page)
        self.assertNotIn("Вторая статья", page)
        self.assertIn("English article", self.get("/en/TAG/linux/"))

    def test_tag_page_lists_the_active_articles_of_its_language(self):
        ru = self.get("/tag/linux")
        self.assertHeading(ru, "Тег", "Linux")
        self.assertEqual(set(links_in(ru, "/article/")), {"first"})
        en = self.get("/en/tag/linux")
        self.assertHeading(en, "Tag", "Linux")
        self.assertIn("English article", en)
        self.assertNotIn("Первая статья", en)
        self.assert_no_statement("/en/tag/linux")

    def test_known_tag_without_articles_in_the_language_is_an_empty_cached_page(self):
        first = self.get("/en/tag/ru-only")
        self.assertHeading(first, "Tag", "Только русский")
        self.assertEqual(links_in(first, "/en/article/"), [])
        self.assert_no_statement("/en/tag/ru-only")
        # An English article linked now shows only once the cached page expires.
        self.db.sql("INSERT INTO article_tag (article_id, tag_id) VALUES (6, 3)")
        self.assertEqual(self.get("/en/tag/ru-only"), first)

    def test_article_page_with_sidebars(self):
        page = self.get("/article/first")
        self.assertHeading(page, "Статья", "Первая статья")
        self.assertIn("<p>one</p>", page)
        sidebar = page[page.index('<aside'):]
        # The newest three active articles of the language, the current one among them or not.
        recent = links_in(sidebar, "/article/")
        self.assertEqual(len(recent), 3, recent)
        self.assertEqual((recent[0], recent[2]), ("fifth", "second"))
        self.assertIn("svg", recent[1])
        self.assertEqual(links_in(sidebar, "/tag/"), ["linux", "evil-tag", "ru-only"])
        self.assert_no_statement("/article/first")

    def test_fewer_than_four_articles_fill_the_sidebar_with_all_of_them(self):
        page = self.get("/en/article/english")
        sidebar = page[page.index('<aside'):]
        self.assertEqual(links_in(sidebar, "/en/article/"), ["english-two", "english"])
        self.assertEqual(links_in(sidebar, "/en/tag/"), ["linux"])
        self.assert_no_statement("/en/article/english-two")


class Escaping(PagesTest):
    def pages(self):
        return {
            "list": self.get("/"),
            "tag": self.get("/tag/evil-tag"),
            "article": self.get(article_path(EVIL_SLUG)),
            "other article": self.get("/article/first"),
        }

    def test_stored_texts_come_out_escaped_everywhere(self):
        for name, page in self.pages().items():
            with self.subTest(name):
                for raw in ("<script>", "<svg", "<i>", "javascript:", "<b>bold", " onload="):
                    self.assertNotIn(raw, page)
        pages = self.pages()
        escaped_title = "&lt;script&gt;alert("
        self.assertIn(escaped_title, pages["list"])
        self.assertIn(escaped_title, pages["tag"])
        self.assertIn(escaped_title, pages["other article"])  # its sidebar
        self.assertIn("&lt;b&gt;bold preview&lt;/b&gt;", pages["list"])
        self.assertIn("&lt;i&gt;", pages["other article"])  # the tag list

    def test_heading_is_the_escaped_title_under_its_kicker(self):
        pages = self.pages()
        self.assertHeading(pages["article"], "Статья", escaped(EVIL_TITLE))
        self.assertHeading(pages["tag"], "Тег", escaped(EVIL_TAG))
        self.assertNotIn("<br>", pages["article"])

    def test_article_body_is_the_only_markup_written_as_stored(self):
        page = self.pages()["article"]
        self.assertIn(BODY, page)
        head = page[:page.index("</head>")]
        self.assertNotIn("<script>", head)
        self.assertIn('<meta name="description" content="&#34;&gt;&lt;script&gt;desc()', head)

    def test_slug_with_markup_is_a_working_link(self):
        page = self.get("/")
        hrefs = [h for h in links_in(page, "/article/") if "svg" in h]
        self.assertTrue(hrefs, "no link to the article")
        for href in hrefs:
            target = "/article/" + href.replace("&amp;", "&").replace("&#34;", '"')
            self.assertNotIn('"', target)
            self.assertIn('class="page-kicker">Статья</p>', self.get(target))


class StoreFailure(PagesTest):
    def test_store_failure_gives_the_internal_error_page_and_one_error_line(self):
        self.assertIn("English article", self.get("/en/"))  # the server is up and the list works
        self.db.sql("RENAME TABLE tag TO tag_gone")
        try:
            before = len(self.log())
            page = self.get("/en/tag/linux", 500)
            self.assertIn('class="error-code">500<', page)
            # The record is written before the answer is sent, but give the pipe a moment.
            for _ in range(50):
                errors = [r for r in self.log()[before:] if r["level"] == "ERROR"]
                if errors:
                    break
                time.sleep(0.02)
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("doesn't exist", errors[0]["msg"])
            self.assertTrue(errors[0]["msg"].startswith("get: "), errors[0]["msg"])
        finally:
            self.db.sql("RENAME TABLE tag_gone TO tag")
        # Nothing was cached for the failure: the page is there once the table is back.
        self.assertHeading(self.get("/en/tag/linux"), "Tag", "Linux")


if __name__ == "__main__":
    unittest.main()
