"""Redirects from old URLs (URL_REDIRECTS) against the real binary, signed in, on a database of the
test's own: renamed articles and tags answer 301 from every earlier URL straight to the current
one in their language; a new article or tag that takes an old URL is served; deleting forgets the
old URLs; no cached redirect outlives an admin change; without the setting, or without its
migration, an old URL answers 404 as it always did."""

import unittest
import urllib.parse

import test_admin
import test_content

article_fields = test_content.article_fields


def quoted(path):
    return urllib.parse.quote(path, safe="/")


class RedirectTest(test_content.ContentTest):
    settings = {**test_admin.AdminTest.settings, "URL_REDIRECTS": "true"}
    migrated = True

    def setUp(self):
        super().setUp()
        if self.migrated:
            self.db.sql("DELETE FROM url_redirect")

    def rename_article(self, article_id, url, active=True):
        extra = {"is_active": "on"} if active else {}
        r = self.post(f"/admin/article/edit/{article_id}", article_fields(url=url, **extra))
        self.assert_redirect(r, "/admin")

    def rename_tag(self, tag_id, url):
        r = self.post(f"/admin/tag/edit/{tag_id}", [("url", url)])
        self.assert_redirect(r, "/admin/tag")

    def assert_moved(self, path, location):
        # Twice: the second answer comes from the cache.
        for _ in range(2):
            r = self.srv.request("GET", quoted(path))
            self.assertEqual((r.status, r.header("Location")), (301, quoted(location)), path)
            self.assertEqual(r.header("Cache-Control"), "no-cache")

    def assert_status(self, path, status):
        for _ in range(2):
            self.assertEqual(self.srv.request("GET", quoted(path)).status, status, path)

    def redirect_rows(self):
        return self.db.sql("SELECT kind, language, url, target_id FROM url_redirect "
                           "ORDER BY kind, language, url")


class Redirects(RedirectTest):
    def test_every_old_url_answers_301_straight_to_the_current_one_in_its_language(self):
        # (kind, its id, URLs one after the other, the languages it answers in)
        cases = [
            ("article", 1, ["first", "renamed", "итог"], [""]),
            ("article", 3, ["english", "english-2", "english-3"], ["/en"]),
            ("tag", 1, ["linux", "gnu-linux", "lin"], ["", "/en"]),
        ]
        for kind, target, urls, prefixes in cases:
            with self.subTest(kind=kind, urls=urls):
                rename = self.rename_tag if kind == "tag" else self.rename_article
                current = urls[-1]
                for url in urls[1:]:
                    rename(target, url)
                for prefix in prefixes:
                    self.assert_status(f"{prefix}/{kind}/{current}", 200)
                    for old in urls[:-1]:
                        self.assert_moved(f"{prefix}/{kind}/{old}", f"{prefix}/{kind}/{current}")
                if kind == "article":
                    # The other language never had these URLs.
                    other = "/en" if prefixes == [""] else ""
                    for old in urls[:-1]:
                        self.assert_status(f"{other}/article/{old}", 404)
        # The query goes along; HEAD answers alike.
        r = self.srv.request("GET", "/article/first?utm_source=x&b=%20")
        self.assertEqual(r.header("Location"), quoted("/article/итог") + "?utm_source=x&b=%20")
        r = self.srv.request("HEAD", "/en/tag/linux")
        self.assertEqual((r.status, r.header("Location")), (301, "/en/tag/lin"))
        self.assertEqual(self.redirect_rows(), "\n".join([
            "article\t1\tfirst\t1", "article\t1\trenamed\t1",
            "article\t2\tenglish\t3", "article\t2\tenglish-2\t3",
            "tag\t0\tgnu-linux\t1", "tag\t0\tlinux\t1"]))

    def test_a_new_article_or_tag_that_takes_an_old_url_is_served(self):
        self.rename_article(1, "moved")
        self.assert_moved("/article/first", "/article/moved")
        self.rename_tag(3, "golang")
        self.assert_moved("/tag/go", "/tag/golang")
        self.assert_moved("/en/tag/go", "/en/tag/golang")

        r = self.post("/admin/article/add", article_fields(url="first", title="Новая на месте",
                                                           is_active="on"))
        self.assert_redirect(r, "/admin")
        r = self.post("/admin/tag/add", [("tag", "Го"), ("url", "go")])
        self.assert_redirect(r, "/admin/tag")

        page = self.srv.request("GET", "/article/first")
        self.assertEqual(page.status, 200)
        self.assertIn("Новая на месте", page.text)
        for path in ("/tag/go", "/en/tag/go"):
            page = self.srv.request("GET", path)
            self.assertEqual(page.status, 200, path)
            self.assertIn("Го", page.text)
        self.assert_status("/article/moved", 200)
        self.assertEqual(self.redirect_rows(), "")

    def test_deleting_an_article_or_tag_forgets_its_old_urls(self):
        self.rename_article(1, "once")
        self.rename_article(1, "twice")
        self.rename_article(2, "second-new")
        self.rename_tag(2, "c-plus-plus")
        for old, new in (("/article/first", "/article/twice"), ("/article/once", "/article/twice"),
                         ("/tag/cpp", "/tag/c-plus-plus")):
            self.assert_moved(old, new)

        self.assert_redirect(self.post("/admin/article/delete/1", []), "/admin")
        self.assert_redirect(self.post("/admin/tag/delete/2", []), "/admin/tag")
        for path in ("/article/first", "/article/once", "/article/twice", "/tag/cpp",
                     "/en/tag/cpp"):
            self.assert_status(path, 404)
        # Another article's old URL stays.
        self.assert_moved("/article/second", "/article/second-new")
        self.assertEqual(self.redirect_rows(), "article\t1\tsecond\t2")

    def test_no_cached_redirect_outlives_an_admin_change(self):
        self.rename_article(1, "a")
        self.assert_moved("/article/first", "/article/a")
        self.rename_article(1, "b")
        self.assert_moved("/article/first", "/article/b")
        self.assert_moved("/article/a", "/article/b")
        # An unpublished article's old URLs lead nowhere until it is published again.
        self.rename_article(1, "b", active=False)
        self.assert_status("/article/first", 404)
        self.rename_article(1, "b")
        self.assert_moved("/article/first", "/article/b")
        # Renamed back to an old URL: that one is its page again, the others lead there.
        self.rename_article(1, "first")
        self.assert_status("/article/first", 200)
        self.assert_moved("/article/a", "/article/first")
        self.assert_moved("/article/b", "/article/first")
        # A tag's too, in every language.
        self.rename_tag(1, "x")
        self.assert_moved("/en/tag/linux", "/en/tag/x")
        self.rename_tag(1, "y")
        self.assert_moved("/en/tag/linux", "/en/tag/y")
        self.assert_moved("/tag/linux", "/tag/y")


class WithoutTheSetting(RedirectTest):
    settings = test_admin.AdminTest.settings

    def test_an_old_url_answers_404_and_nothing_is_kept(self):
        self.rename_article(1, "renamed")
        self.rename_tag(1, "gnu-linux")
        for path in ("/article/first", "/tag/linux", "/en/tag/linux"):
            self.assert_status(path, 404)
        self.assert_status("/article/renamed", 200)
        self.assertEqual(self.redirect_rows(), "")


class WithoutTheMigration(RedirectTest):
    migrated = False

    def test_the_setting_stays_off_and_an_old_url_answers_404(self):
        self.rename_article(1, "renamed")
        self.rename_tag(1, "gnu-linux")
        for path in ("/article/first", "/tag/linux"):
            self.assert_status(path, 404)
        self.assert_status("/article/renamed", 200)
        self.assertTrue(any("0007_url_redirect is not applied" in r["msg"] for r in self.log()))


if __name__ == "__main__":
    unittest.main()
