"""What readers, feed readers and search engines get: page heads parsed as HTML, Atom feeds
parsed with feedparser, the sitemap and robots.txt, validators and 304s, and compressed bodies
that decode to the very page."""

import gzip
import html.parser
import json
import subprocess
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import feedparser

import harness
import test_admin

SITE = "http://blog.test"
EVIL = "\"><script>alert(1)</script><!--"

# (id, url, title, active, language id, description)
ARTICLES = [
    (1, "первая", "Первая статья", 1, 1, EVIL),
    (2, "first", "First article", 1, 2, None),
    (3, "draft", "Черновик", 0, 1, None),
    (4, "english-draft", "English draft", 0, 2, None),
    (5, "одна", "Только по-русски", 1, 1, None),
]
# translation pairs, both directions written as the admin area writes them
LINKS = [(1, 2), (5, 4)]


def q(v):
    return "NULL" if v is None else "'" + v.replace("\\", "\\\\").replace("'", "''") + "'"


def fixture():
    rows = []
    for (i, url, title, active, lang, desc) in ARTICLES:
        rows.append(f"({i}, {q(url)}, '2026-0{i}-01 10:00:00', {q(title)}, '/img/cpp.svg', "
                    f"'<p>Текст {i} &amp; <b>жирный</b></p><pre>code</pre>', 'Анонс {i}', 'kw', "
                    f"{q(desc)}, {active}, {lang})")
    sql = ["INSERT INTO article (id, url, publish_time, title, image, text, preview_text, "
           "meta_keywords, meta_desc, is_active, language) VALUES " + ",".join(rows) + ";",
           "INSERT INTO tag (id, tag, url) VALUES (1, 'Linux', 'linux');",
           "INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1), (3, 1);"]
    for a, b in LINKS:
        sql.append(f"INSERT INTO article_translation VALUES ({a}, {b}), ({b}, {a});")
    return "\n".join(sql)


class Head(html.parser.HTMLParser):
    """The parts of a page's head these tests look at, and the sources of its images."""

    def __init__(self, text):
        super().__init__()
        self.title, self.links, self.meta, self.scripts, self.images = "", [], {}, [], []
        self._in = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "title":
            self._in = "title"
        elif tag == "link":
            self.links.append(a)
        elif tag == "img":
            self.images.append(a.get("src"))
        elif tag == "meta":
            key = a.get("property") or a.get("name")
            if key:
                self.meta.setdefault(key, []).append(a.get("content"))
        elif tag == "script":
            self._in = "script"
            self.scripts.append("")

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "script":
            self.scripts[-1] += data

    def rel(self, rel):
        return [l for l in self.links if l.get("rel") == rel]

    def alternates(self):
        return sorted((l["hreflang"], l["href"]) for l in self.rel("alternate") if "hreflang" in l)


class Readers(unittest.TestCase):
    settings = {"CACHE_DEFAULT_EXPIRATION": "1h", "COMPRESSION": "true", "SITE_URL": SITE,
                "SITE_AUTHOR": "A. Author", "SITE_CONTACT": "author@blog.test",
                "STATIC_VERSION": "5", "STATIC_MAX_AGE": "24h"}

    @classmethod
    def setUpClass(cls):
        cls.db = harness.Database(fixture(), prefix="qbe2e_readers")
        cls.srv = harness.Server({**cls.db.settings(), **cls.settings}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.db.drop()

    def get(self, path, headers=None, status=200):
        r = self.srv.request("GET", urllib.parse.quote(path, safe="/?=&"), headers=headers)
        self.assertEqual(r.status, status, path)
        return r

    def page(self, path):
        return Head(self.get(path).text)

    # ---- heads ----

    def test_each_page_type_has_a_title_of_its_own_and_a_canonical_link(self):
        cases = [
            ("/", "Quillbook — технический блог", SITE + "/"),
            ("/en", "Quillbook — a technical blog", SITE + "/en"),
            ("/tag/linux", "Linux — Quillbook — технический блог", SITE + "/tag/linux"),
            ("/article/первая", None, SITE + "/article/%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F"),
            ("/en/article/first", "First article — Quillbook — a technical blog",
             SITE + "/en/article/first"),
        ]
        for path, title, canonical in cases:
            with self.subTest(path):
                head = self.page(path)
                if title:
                    self.assertEqual(head.title, title)
                self.assertEqual([l["href"] for l in head.rel("canonical")], [canonical])
        missing = Head(self.get("/article/nowhere", status=404).text)
        self.assertEqual(missing.title, "Страница не найдена — Quillbook — технический блог")
        self.assertEqual(missing.meta.get("robots"), ["noindex"])

    def test_translations_name_each_other_with_the_same_alternates(self):
        ru = self.page("/article/первая")
        en = self.page("/en/article/first")
        want = sorted([("ru", SITE + "/article/%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F"),
                       ("en", SITE + "/en/article/first"),
                       ("x-default", SITE + "/article/%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F")])
        self.assertEqual(ru.alternates(), want)
        self.assertEqual(en.alternates(), want)
        self.assertEqual(ru.meta["og:locale"], ["ru_RU"])
        self.assertEqual(ru.meta["og:locale:alternate"], ["en_US"])
        self.assertEqual(en.meta["og:type"], ["article"])
        self.assertEqual(en.meta["og:image"], [SITE + "/img/cpp.svg"])
        # The switch leads to the translation.
        self.assertIn('href="/en/article/first" hreflang="en"', self.get("/article/первая").text)

    def test_an_inactive_translation_is_neither_linked_nor_offered(self):
        text = self.get("/article/одна").text
        head = Head(text)
        self.assertEqual(head.alternates(), [])
        self.assertNotIn("english-draft", text)
        self.assertIn('href="/en" hreflang="en"', text)

    def test_structured_data_is_json_with_the_fields_and_the_hostile_text_inert(self):
        text = self.get("/article/первая").text
        head = Head(text)
        self.assertEqual(len(head.scripts), 1)
        data = json.loads(head.scripts[0])
        self.assertEqual(data["@type"], "BlogPosting")
        for field in ("headline", "datePublished", "dateModified", "inLanguage", "image",
                      "keywords", "url", "workTranslation", "author"):
            self.assertIn(field, data)
        self.assertEqual(data["description"], EVIL)
        self.assertEqual(data["workTranslation"][0]["url"], SITE + "/en/article/first")
        self.assertEqual(data["author"]["name"], "A. Author")
        # The hostile description stays a value: in its attributes and in the script.
        self.assertEqual(head.meta["description"], [EVIL])
        self.assertEqual(head.meta["og:description"], [EVIL])
        self.assertNotIn("<script>alert", text)
        self.assertNotIn("<!--", text)

    def test_footer_credits_the_configured_author(self):
        text = self.get("/en").text
        self.assertIn("© A. Author", text)
        self.assertIn('href="mailto:author@blog.test"', text)

    # ---- feeds, sitemap, robots ----

    def feed(self, path):
        r = self.get(path)
        self.assertEqual(r.header("Content-Type"), "application/atom+xml; charset=utf-8")
        parsed = feedparser.parse(r.body)
        self.assertFalse(parsed.bozo, parsed.get("bozo_exception"))
        return parsed

    def test_language_and_tag_feeds_list_active_articles_with_their_text(self):
        ru = self.feed("/atom.xml")
        self.assertEqual([e.title for e in ru.entries], ["Только по-русски", "Первая статья"])
        self.assertEqual(ru.feed.language, "ru")
        self.assertEqual(ru.feed.author_detail.name, "A. Author")
        self.assertEqual(ru.feed.author_detail.email, "author@blog.test")
        first = ru.entries[1]
        self.assertIn("<b>жирный</b>", first.content[0].value)
        self.assertEqual(first.link, SITE + "/article/%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F")
        self.assertTrue(first.id.startswith("urn:uuid:"))
        en = self.feed("/en/atom.xml")
        self.assertEqual([e.title for e in en.entries], ["First article"])
        tag = self.feed("/tag/linux/atom.xml")
        self.assertEqual([e.title for e in tag.entries], ["Первая статья"])  # not the draft
        self.assertEqual([e.title for e in self.feed("/en/tag/linux/atom.xml").entries],
                         ["First article"])
        self.get("/tag/nowhere/atom.xml", status=404)

    def test_entry_ids_survive_a_change_of_url(self):
        before = {e.title: e.id for e in self.feed("/en/atom.xml").entries}
        self.db.sql("UPDATE article SET url = 'first-renamed' WHERE id = 2")
        try:
            # Only the admin area drops cached feeds: read a fresh one through another instance.
            with harness.Server({**self.db.settings(), **self.settings}) as other:
                parsed = feedparser.parse(other.request("GET", "/en/atom.xml").body)
        finally:
            self.db.sql("UPDATE article SET url = 'first' WHERE id = 2")
        self.assertEqual(parsed.entries[0].link, SITE + "/en/article/first-renamed")
        self.assertEqual(parsed.entries[0].id, before["First article"])

    def test_sitemap_lists_active_pages_with_alternates_and_robots_names_it(self):
        r = self.get("/sitemap.xml")
        root = ET.fromstring(r.body)
        ns = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9",
              "x": "http://www.w3.org/1999/xhtml"}
        urls = {u.find("s:loc", ns).text: u for u in root.findall("s:url", ns)}
        ru_first = SITE + "/article/%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F"
        for loc in (SITE + "/", SITE + "/en", ru_first, SITE + "/en/article/first",
                    SITE + "/tag/linux", SITE + "/en/tag/linux"):
            self.assertIn(loc, urls)
        self.assertFalse([u for u in urls if "draft" in u])
        alternates = {(l.get("hreflang"), l.get("href"))
                      for l in urls[ru_first].findall("x:link", ns)}
        self.assertEqual(alternates, {("ru", ru_first), ("en", SITE + "/en/article/first")})
        self.assertEqual(urls[ru_first].find("s:lastmod", ns).text, "2026-01-01T10:00:00Z")
        robots = self.get("/robots.txt").text
        self.assertIn("Disallow: /admin\n", robots)
        self.assertIn(f"Sitemap: {SITE}/sitemap.xml\n", robots)

    # ---- validators and compression ----

    def test_repeated_requests_with_the_validators_get_304(self):
        for path in ("/", "/article/первая", "/atom.xml", "/tag/linux/atom.xml", "/sitemap.xml"):
            with self.subTest(path):
                first = self.get(path)
                etag, modified = first.header("ETag"), first.header("Last-Modified")
                self.assertTrue(etag.startswith('"'), etag)
                self.assertTrue(modified)
                again = self.get(path, {"If-None-Match": etag}, status=304)
                self.assertEqual(again.body, b"")
                self.get(path, {"If-Modified-Since": modified}, status=304)

    def test_gzip_and_brotli_bodies_decode_to_the_very_page(self):
        for path in ("/", "/en/article/first", "/atom.xml", "/css/site.css?v=5"):
            with self.subTest(path):
                plain = self.get(path)
                gz = self.get(path, {"Accept-Encoding": "gzip"})
                br = self.get(path, {"Accept-Encoding": "gzip, br"})
                self.assertEqual(gz.header("Content-Encoding"), "gzip")
                self.assertEqual(br.header("Content-Encoding"), "br")
                for r in (plain, gz, br):
                    self.assertIn("Accept-Encoding", r.header("Vary") or "")
                self.assertEqual(gzip.decompress(gz.body), plain.body)
                self.assertEqual(unbrotli(br.body), plain.body)
                if path != "/css/site.css?v=5":
                    self.assertEqual(len({plain.header("ETag"), gz.header("ETag"),
                                          br.header("ETag")}), 3)


    def test_images_of_articles_are_asked_for_with_the_version_and_kept_long(self):
        for path in ("/", "/tag/linux", "/article/первая"):
            with self.subTest(path):
                self.assertIn("/img/cpp.svg?v=5", self.page(path).images)
        self.assertEqual(self.get("/img/cpp.svg?v=5").header("Cache-Control"),
                         "public, max-age=86400, immutable")
        # The same file under an earlier version is not promised to stay.
        self.assertIsNone(self.get("/img/cpp.svg?v=4").header("Cache-Control"))


class AdminChanges(unittest.TestCase):
    """Cached feeds follow the admin area's changes on the instance that made them at once and,
    through the change feed, on another instance within two polls."""

    INTERVAL = 0.5

    def setUp(self):
        self.db = harness.Database(fixture() + "\nINSERT INTO \"user\" (username, password) "
                                   f"VALUES ('{test_admin.AUTHOR}', "
                                   f"'{test_admin.bcrypt(test_admin.PASSWORD)}');",
                                   prefix="qbe2e_readers_admin")
        self.addCleanup(self.db.drop)
        settings = {**self.db.settings(), **Readers.settings, "JWT_SECRET_KEY": test_admin.SECRET,
                    "JWT_COOKIE": "token", "JWT_LIFETIME": "1h",
                    "CHANGE_POLL_INTERVAL": f"{int(self.INTERVAL * 1000)}ms"}
        self.servers = [harness.Server(settings).start() for _ in range(2)]
        for srv in self.servers:
            self.addCleanup(srv.stop)
        r = self.servers[0].request("POST", "/admin/login", test_admin.FORM,
                                    urllib.parse.urlencode({"username": test_admin.AUTHOR,
                                                            "password": test_admin.PASSWORD})
                                    .encode())
        self.assertEqual(r.status, 302, r.text)
        self.cookie = {**test_admin.FORM, "Cookie": r.header("Set-Cookie").split(";", 1)[0]}

    def titles(self, srv, path):
        r = srv.request("GET", urllib.parse.quote(path))
        self.assertEqual(r.status, 200, path)
        parsed = feedparser.parse(r.body)
        self.assertFalse(parsed.bozo, parsed.get("bozo_exception"))
        return [e.title for e in parsed.entries]

    def expect_everywhere(self, path, titles):
        """titles in the feed at path at once on the instance that changed it, soon on the other."""
        a, b = self.servers
        self.assertEqual(self.titles(a, path), titles, path)
        deadline = time.monotonic() + 4 * self.INTERVAL
        while self.titles(b, path) != titles and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.titles(b, path), titles, path + " on the other instance")

    def test_article_edits_and_deletions_drop_the_language_and_tag_feeds(self):
        a, _ = self.servers
        paths = ("/atom.xml", "/tag/linux/atom.xml", "/en/atom.xml", "/en/tag/linux/atom.xml")
        for srv in self.servers:  # cached everywhere before each change
            for path in paths:
                self.titles(srv, path)

        body = urllib.parse.urlencode({"title": "First, edited", "url": "first",
                                       "text": "<p>t</p>", "publish_time": "2026-02-01",
                                       "is_active": "on", "tag": "1"}).encode()
        r = a.request("POST", "/admin/article/edit/2", self.cookie, body)
        self.assertEqual(r.status, 302, r.text)
        self.expect_everywhere("/en/atom.xml", ["First, edited"])
        self.expect_everywhere("/en/tag/linux/atom.xml", ["First, edited"])

        r = a.request("POST", "/admin/article/delete/1", self.cookie, b"")
        self.assertEqual(r.status, 302, r.text)
        self.expect_everywhere("/atom.xml", ["Только по-русски"])
        self.expect_everywhere("/tag/linux/atom.xml", [])
        # The other language's feeds do not list it and stay as they were.
        self.assertEqual(self.titles(a, "/en/tag/linux/atom.xml"), ["First, edited"])


class WithoutSettings(unittest.TestCase):
    """With SITE_URL, COMPRESSION and STATIC_MAX_AGE left out: links name localhost and the
    port bound (with one warning), and nothing goes out compressed or cached for long."""

    def test_defaults(self):
        db = harness.Database(fixture(), prefix="qbe2e_readers_plain")
        self.addCleanup(db.drop)
        settings = {**db.settings(), "SITE_URL": None, "APP_PORT": "0"}
        with harness.Server(settings) as srv:
            page = srv.request("GET", "/en/article/first", {"Accept-Encoding": "gzip, br"})
            css = srv.request("GET", "/css/site.css?v=0", {"Accept-Encoding": "gzip, br"})
            log = srv.stderr() + srv.stdout()
            port = srv.port
        self.assertEqual([l["href"] for l in Head(page.text).rel("canonical")],
                         [f"http://localhost:{port}/en/article/first"])
        self.assertEqual(log.count("SITE_URL is not set"), 1, log)
        for r in (page, css):
            self.assertIsNone(r.header("Content-Encoding"))
            self.assertIsNone(r.header("Vary"))
        self.assertIsNone(css.header("Cache-Control"))
        # Article images are asked for as they are stored.
        self.assertIn("/img/cpp.svg", Head(page.text).images)


def unbrotli(data):
    """Brotli decoded by Node's zlib (Python's standard library has no brotli)."""
    out = subprocess.run(["node", "-e", "process.stdout.write(require('zlib').brotliDecompressSync("
                          "require('fs').readFileSync(0)))"], input=data, capture_output=True,
                         check=True, timeout=30)
    return out.stdout


if __name__ == "__main__":
    unittest.main()
