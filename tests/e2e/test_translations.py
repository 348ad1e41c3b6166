"""Linked translations through the admin area: the language and translation choices of the
article form, links kept in both directions, and the public pages that follow them."""

import crypt
import re
import unittest
import urllib.parse

import harness

AUTHOR, PASSWORD = "author", "correct horse battery"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

# (id, url, language id): two Russian, two English articles, all published.
ARTICLES = [(1, "ru-one", 1), (2, "ru-two", 1), (3, "en-one", 2), (4, "en-two", 2)]


def fixture():
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024).replace("$2b$", "$2a$")
    rows = ",".join(f"({i}, '{u}', '2026-0{i}-01', 'Title {u}', '<p>{u}</p>', 1, {lang})"
                    for i, u, lang in ARTICLES)
    return (f"INSERT INTO article (id, url, publish_time, title, text, is_active, language) "
            f"VALUES {rows};\nINSERT INTO \"user\" (username, password) VALUES ('{AUTHOR}', "
            f"'{crypt.crypt(PASSWORD, salt)}');")


class Translations(unittest.TestCase):
    def setUp(self):
        self.db = harness.Database(fixture(), prefix="qbe2e_transl")
        self.addCleanup(self.db.drop)
        self.srv = harness.Server({**self.db.settings(), "CACHE_DEFAULT_EXPIRATION": "1h",
                                   "LOGIN_RATE_LIMITER_MAX_REQUESTS": "1000"}).start()
        self.addCleanup(self.srv.stop)
        r = self.srv.request("POST", "/admin/login", FORM,
                             urllib.parse.urlencode({"username": AUTHOR,
                                                     "password": PASSWORD}).encode())
        self.assertEqual(r.status, 302, r.text)
        self.cookie = {"Cookie": r.header("Set-Cookie").split(";", 1)[0], **FORM}

    def links(self):
        return sorted(tuple(map(int, line.split("\t"))) for line in
                      self.db.sql("SELECT article_id, translation_id FROM article_translation")
                      .splitlines())

    def save(self, article_id, translation, url=None):
        """Posts the edit form of an article with the given translation ("" for none)."""
        i, u, _ = ARTICLES[article_id - 1]
        body = {"title": f"Title {u}", "url": url or u, "text": f"<p>{u}</p>", "is_active": "on",
                "publish_time": f"2026-0{i}-01", "translation": translation}
        return self.srv.request("POST", f"/admin/article/edit/{article_id}", self.cookie,
                                urllib.parse.urlencode(body).encode())

    def switch(self, path):
        """Where the page's language switch leads."""
        text = self.srv.request("GET", path).text
        nav = text[text.index('class="lang-switch"'):text.index("</nav>")]
        return [h.split('"')[0] for h in nav.split('href="')[1:]]

    def test_link_relink_unlink_and_delete_keep_both_directions(self):
        # The pages are cached before each change: the change must drop them.
        self.assertEqual(self.switch("/article/ru-one"), ["/en"])
        self.assertEqual(self.save(1, "3").status, 302)
        self.assertEqual(self.links(), [(1, 3), (3, 1)])
        self.assertEqual(self.switch("/article/ru-one"), ["/en/article/en-one"])
        self.assertEqual(self.switch("/en/article/en-one"), ["/article/ru-one"])

        # Relinking 1 to 4 leaves 3 alone, and 3's page stops offering 1.
        self.assertEqual(self.save(1, "4").status, 302)
        self.assertEqual(self.links(), [(1, 4), (4, 1)])
        self.assertEqual(self.switch("/en/article/en-one"), ["/"])
        self.assertEqual(self.switch("/en/article/en-two"), ["/article/ru-one"])

        # Taking 4 for 2 takes it away from 1.
        self.assertEqual(self.save(2, "4").status, 302)
        self.assertEqual(self.links(), [(2, 4), (4, 2)])
        self.assertEqual(self.switch("/article/ru-one"), ["/en"])

        self.assertEqual(self.save(2, "").status, 302)
        self.assertEqual(self.links(), [])
        self.assertEqual(self.switch("/en/article/en-two"), ["/"])

        # Deleting either side drops the link with it, and the partner's page stops offering it.
        self.assertEqual(self.save(1, "3").status, 302)
        self.assertEqual(self.save(2, "4").status, 302)
        for deleted, partner, linked, switch in (
                (3, "/article/ru-one", ["/en/article/en-one"], ["/en"]),
                (2, "/en/article/en-two", ["/article/ru-two"], ["/"])):
            self.assertEqual(self.switch(partner), linked)  # cached with the link
            r = self.srv.request("POST", f"/admin/article/delete/{deleted}", self.cookie, b"")
            self.assertEqual(r.status, 302)
            self.assertEqual(self.switch(partner), switch)
        self.assertEqual(self.links(), [])

    def test_a_translation_in_the_same_language_is_refused(self):
        r = self.save(1, "2")
        self.assertEqual(r.status, 200)
        self.assertIn("Переводом может быть только статья на другом языке", r.text)
        self.assertEqual(self.links(), [])

    def test_add_stores_the_chosen_language_or_the_default_and_checks_the_url_there(self):
        def add(**fields):
            body = {"title": "New", "text": "<p>x</p>", "publish_time": "2026-05-05", **fields}
            return self.srv.request("POST", "/admin/article/add", self.cookie,
                                    urllib.parse.urlencode(body).encode())

        # "en-one" exists in English only: free in the default language, taken in English.
        self.assertEqual(add(url="en-one").status, 302)
        taken = add(url="en-one", language="en")
        self.assertEqual(taken.status, 200)
        self.assertIn("Статья с данным URL уже существует", taken.text)
        self.assertEqual(add(url="fresh", language="en", translation="2").status, 302)
        rows = self.db.sql("SELECT url, language FROM article WHERE id > 4 ORDER BY id")
        self.assertEqual(rows.splitlines(), ["en-one\t1", "fresh\t2"])
        fresh = int(self.db.sql("SELECT id FROM article WHERE url = 'fresh'"))
        self.assertEqual(self.links(), sorted([(2, fresh), (fresh, 2)]))

    def test_edit_checks_the_url_among_the_articles_own_language(self):
        # An English article may take a URL that a Russian one has.
        i, u, _ = ARTICLES[2]
        body = {"title": "T", "url": "ru-one", "text": "<p>x</p>", "publish_time": "2026-03-01"}
        r = self.srv.request("POST", "/admin/article/edit/3", self.cookie,
                             urllib.parse.urlencode(body).encode())
        self.assertEqual(r.status, 302, r.text)
        body["url"] = "en-two"
        r = self.srv.request("POST", "/admin/article/edit/3", self.cookie,
                             urllib.parse.urlencode(body).encode())
        self.assertEqual(r.status, 200)
        self.assertIn("Статья с данным URL уже существует", r.text)

    def test_the_list_shows_language_and_publication(self):
        self.db.sql("UPDATE article SET is_active = 0 WHERE id = 4")
        text = self.srv.request("GET", "/admin", self.cookie).text
        rows = {int(m[1]): m[0] for m in re.finditer(
            r'<tr>\s*<td class="num[^"]*">(\d+)</td>.*?</tr>', text, re.S)}
        self.assertEqual(sorted(rows), [1, 2, 3, 4])
        # The wide layout's own columns, then the line under the title that a phone shows.
        for id, language, published in ((1, "ru", "да"), (3, "en", "да"), (4, "en", "нет")):
            cells = re.findall(r'<td class="col-wide">([^<]*)</td>', rows[id])
            self.assertEqual(cells[-2:], [language, published], rows[id])
            meta = re.search(r'<span class="row-meta">(.*?)</span>', rows[id], re.S)[1]
            self.assertIn(f" · {language}", meta)
            self.assertEqual("не опубликована" in meta, published == "нет", meta)


if __name__ == "__main__":
    unittest.main()
