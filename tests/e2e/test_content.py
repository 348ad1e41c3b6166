"""Article and tag management over real HTTP against the real binary, signed in, on a database of
the test's own: what each form stores, what it refuses, and what the public pages show after."""

import time
import unittest
import urllib.parse

import harness
import test_admin

FORM = test_admin.FORM
ARTICLE_COLUMNS = ("id, url, title, image, text, preview_text, publish_time, meta_keywords, "
                   "meta_desc, is_active, language")

# Three tags and three articles: "first" (Russian, linked to tags 1 and 2), "second" (Russian)
# and "english" (English only; its URL is free in Russian).
FIXTURE = """
DELETE FROM article_tag; DELETE FROM article; DELETE FROM tag;
INSERT INTO tag (id, tag, url) VALUES (1, 'Linux', 'linux'), (2, 'C++', 'cpp'), (3, 'Go', 'go');
INSERT INTO article (id, url, title, text, preview_text, publish_time, is_active, language) VALUES
  (1, 'first', 'Первая', '<p>один</p>', 'анонс', '2026-01-10 00:00:00', 1, 1),
  (2, 'second', 'Вторая', '<p>два</p>', NULL, '2026-01-11 00:00:00', 1, 1),
  (3, 'english', 'English', '<p>three</p>', NULL, '2026-01-12 00:00:00', 1, 2);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (1, 2);
"""


def article_fields(url="first", title="Заголовок", text="<p>текст</p>", date="2026-03-04",
                   tags=(), **extra):
    """The fields of a valid article form, as (key, value) pairs; tags become repeated "tag"."""
    fields = [("title", title), ("url", url), ("text", text), ("publish_time", date)]
    fields += [("tag", str(t)) for t in tags]
    fields += list(extra.items())
    return fields


class ContentTest(test_admin.AdminTest):
    def setUp(self):
        self.db.sql(FIXTURE)
        self.cookie = self.signed_in()
        self.log_start = len(self.log())

    def post(self, path, fields):
        body = urllib.parse.urlencode(fields).encode()
        return self.srv.request("POST", path, {**FORM, **self.cookie}, body)

    def get(self, path, method="GET"):
        return self.srv.request(method, path, self.cookie)

    def article(self, article_id):
        return self.db.sql(f"SELECT {ARTICLE_COLUMNS} FROM article WHERE id = {article_id}")

    def links(self, article_id):
        """The article's links as sorted tag ids, repeats kept."""
        out = self.db.sql(f"SELECT tag_id FROM article_tag WHERE article_id = {article_id} "
                          "ORDER BY tag_id")
        return [int(x) for x in out.split()]

    def content(self):
        return self.db.sql("SELECT (SELECT GROUP_CONCAT(id, url, title, text, publish_time, "
                           "is_active, language ORDER BY id) FROM article), "
                           "(SELECT GROUP_CONCAT(id, tag, url ORDER BY id) FROM tag), "
                           "(SELECT GROUP_CONCAT(article_id, ':', tag_id ORDER BY article_id, "
                           "tag_id) FROM article_tag)")

    def new_log(self):
        return self.log()[self.log_start:]

    def assert_logged(self, level, text):
        records = [(r["level"], r["msg"]) for r in self.new_log()]
        self.assertTrue(any(lv == level and text in m for lv, m in records), records)

    def assert_nothing_logged(self):
        records = [(r["level"], r["msg"]) for r in self.new_log() if r["level"] != "DEBUG"]
        self.assertEqual(records, [])

    def assert_redirect(self, r, location):
        self.assertEqual(r.status, 302, r.text)
        self.assertEqual(r.header("Location"), location)


class Articles(ContentTest):
    def test_add_page_has_an_empty_form_and_every_tag(self):
        r = self.get("/admin/article/add")
        self.assertEqual(r.status, 200)
        for tag_id, name in ((1, "Linux"), (2, "C++"), (3, "Go")):
            self.assertIn(f'name="tag" value="{tag_id}">', r.text)
            self.assertIn(name, r.text)
        self.assertIn('name="title" type="text" value=""', r.text)
        self.assertIn('name="url" type="text" value=""', r.text)
        self.assertNotIn("checked", r.text)
        self.assertNotIn('value="apply"', r.text)
        self.assertNotIn("field-error", r.text)

    def test_add_with_a_url_taken_in_the_default_language_stores_nothing(self):
        before = self.content()
        r = self.post("/admin/article/add", article_fields(url="second", tags=[3]))
        self.assertEqual(r.status, 200)
        self.assertIn("Статья с данным URL уже существует", r.text)
        # The page keeps what was typed, the chosen tag included.
        self.assertIn('name="tag" value="3" checked>', r.text)
        self.assertEqual(self.content(), before)

    def test_add_stores_the_article_under_the_default_language_with_its_links(self):
        # "english" is taken in English only, so it is free in the admin area's language; the
        # repeated 2 becomes one link.
        r = self.post("/admin/article/add",
                      article_fields(url="english", title="Новая", tags=[3, 2, 3],
                                     is_active="on", preview_text="кратко"))
        self.assert_redirect(r, "/admin")
        row = self.db.sql("SELECT id, title, preview_text, publish_time, is_active, language "
                          "FROM article WHERE url = 'english' AND language = 1").split("\t")
        self.assertEqual(row[1:], ["Новая", "кратко", "2026-03-04 00:00:00", "1", "1"])
        self.assertEqual(self.links(row[0]), [2, 3])

    def test_edit_changes_exactly_the_links_posted(self):
        cases = [
            ("another set", [2, 3], [2, 3]),
            ("no tag field", [], []),
            ("the same set", [1, 2], [1, 2]),
            ("a repeated id", [3, 1, 3], [1, 3]),
        ]
        for name, posted, stored in cases:
            with self.subTest(name):
                self.db.sql(FIXTURE)
                r = self.post("/admin/article/edit/1", article_fields(tags=posted))
                self.assert_redirect(r, "/admin")
                self.assertEqual(self.links(1), stored)

    def test_edit_keeps_its_own_url_but_cannot_take_another_articles(self):
        r = self.post("/admin/article/edit/1", article_fields(url="first", title="Свой адрес"))
        self.assert_redirect(r, "/admin")
        self.assertIn("Свой адрес", self.article(1))

        before = self.content()
        r = self.post("/admin/article/edit/1", article_fields(url="second", title="Чужой"))
        self.assertEqual(r.status, 200)
        self.assertIn("Статья с данным URL уже существует", r.text)
        self.assertIn('value="Чужой"', r.text)
        self.assertEqual(self.content(), before)

    def test_action_apply_shows_the_form_again_and_save_empty_or_missing_redirect(self):
        cases = [
            ("apply", [("action", "apply")], "", 200),
            ("apply in the query", [], "?action=apply", 200),
            ("save", [("action", "save")], "", 302),
            ("empty", [("action", "")], "", 302),
            ("missing", [], "", 302),
        ]
        for name, action, query, status in cases:
            with self.subTest(name):
                self.db.sql(FIXTURE)
                title = "Сохранено " + name
                r = self.post("/admin/article/edit/1" + query,
                              article_fields(title=title, tags=[3]) + action)
                self.assertEqual(r.status, status, r.text)
                self.assertIn(title, self.article(1))
                self.assertEqual(self.links(1), [3])
                if status == 302:
                    self.assertEqual(r.header("Location"), "/admin")
                else:
                    self.assertIn(f'value="{title}"', r.text)
                    self.assertIn('name="tag" value="3" checked>', r.text)
                    self.assertIn('name="tag" value="1">', r.text)
                    self.assertIn('value="apply"', r.text)

    def test_is_active_on_and_left_out(self):
        for fields, active in (([("is_active", "on")], "1"), ([], "0")):
            with self.subTest(active=active):
                r = self.post("/admin/article/edit/1", article_fields() + fields)
                self.assert_redirect(r, "/admin")
                self.assertEqual(self.article(1).split("\t")[9], active)

    def test_tag_values_that_are_not_ids_fail_and_change_nothing(self):
        before = self.content()
        for value in ("abc", "-1"):
            for path, logged in (("/admin/article/add", True), ("/admin/article/edit/1", False)):
                with self.subTest(value=value, path=path):
                    self.log_start = len(self.log())
                    r = self.post(path, article_fields(url="fresh", tags=[1, value]))
                    self.assertEqual(r.status, 500)
                    self.assertEqual(self.content(), before)
                    if logged:
                        self.assert_logged("ERROR", value)
                    else:
                        self.assert_nothing_logged()

    def test_publish_dates(self):
        before = self.content()
        r = self.post("/admin/article/add", article_fields(url="fresh", date="2026-13-01"))
        self.assertEqual(r.status, 500)
        self.assertEqual(self.content(), before)
        self.assert_logged("ERROR", "2026-13-01")

        r = self.post("/admin/article/edit/1", article_fields(date=""))
        self.assertEqual(r.status, 200)
        self.assertIn("Дата публикации — обязательное поле", r.text)
        self.assertEqual(self.content(), before)

    def test_delete_confirms_on_other_methods_and_removes_links_and_article_on_post(self):
        before = self.content()
        for method in ("GET", "HEAD", "PUT"):
            with self.subTest(method):
                r = self.get("/admin/article/delete/1", method)
                self.assertEqual(r.status, 200)
                if method != "HEAD":
                    self.assertIn("Первая", r.text)
                    self.assertIn('<form method="post"', r.text)
        self.assertEqual(self.content(), before)

        r = self.post("/admin/article/delete/1", [])
        self.assert_redirect(r, "/admin")
        self.assertEqual(self.article(1), "")
        self.assertEqual(self.links(1), [])
        self.assertIn("Вторая", self.content())

    def test_missing_and_negative_ids(self):
        cases = [
            ("GET", "/admin/article/edit/0", 404, None),
            ("POST", "/admin/article/edit/99", 404, None),
            ("GET", "/admin/article/edit/-3", 500, "value must be positive"),
            ("GET", "/admin/article/delete/99", 500, "no rows"),
            ("POST", "/admin/article/delete/-3", 500, "value must be positive"),
        ]
        for method, path, status, logged in cases:
            with self.subTest(method=method, path=path):
                self.log_start = len(self.log())
                if method == "POST":
                    r = self.post(path, article_fields())
                else:
                    r = self.get(path)
                self.assertEqual(r.status, status)
                if logged:
                    self.assert_logged("ERROR", logged)
                else:
                    self.assert_nothing_logged()

    def test_edit_page_without_a_form_for_other_methods(self):
        before = self.content()
        r = self.srv.request("PUT", "/admin/article/edit/1", {**FORM, **self.cookie},
                             urllib.parse.urlencode(article_fields(title="Чужой")).encode())
        self.assertEqual(r.status, 200)
        self.assertNotIn('name="title"', r.text)
        self.assertEqual(self.content(), before)

    def test_list_shows_every_article_of_every_language(self):
        self.db.sql("UPDATE article SET is_active = 0 WHERE id = 2")
        r = self.get("/admin")
        self.assertEqual(r.status, 200)
        for article_id, title in ((1, "Первая"), (2, "Вторая"), (3, "English")):
            self.assertIn(f'href="/admin/article/edit/{article_id}"', r.text)
            self.assertIn(title, r.text)
        # Newest first.
        self.assertLess(r.text.index("English"), r.text.index("Первая"))


class Decoding(ContentTest):
    def test_a_body_that_is_not_a_form_is_the_error_page_logged_at_info(self):
        before = self.content()
        for path in ("/admin/article/add", "/admin/article/edit/1", "/admin/tag/add",
                     "/admin/tag/edit/1"):
            with self.subTest(path):
                self.log_start = len(self.log())
                r = self.srv.request("POST", path, {"Content-Type": "text/plain", **self.cookie},
                                     b"title=x&url=x")
                self.assertEqual(r.status, 422)
                levels = [rec["level"] for rec in self.new_log() if rec["level"] != "DEBUG"]
                self.assertEqual(levels, ["INFO"])
        self.assertEqual(self.content(), before)


class Tags(ContentTest):
    def test_list_shows_every_tag(self):
        r = self.get("/admin/tag")
        self.assertEqual(r.status, 200)
        for tag_id in (1, 2, 3):
            self.assertIn(f'href="/admin/tag/edit/{tag_id}"', r.text)

    def test_add(self):
        before = self.content()
        r = self.post("/admin/tag/add", [("tag", "Другой"), ("url", "go")])
        self.assertEqual(r.status, 200)
        self.assertIn("Тег с данным URL уже существует", r.text)
        r = self.post("/admin/tag/add", [("tag", "Без адреса"), ("url", "")])
        self.assertEqual(r.status, 200)
        self.assertIn("URL — обязательное поле", r.text)
        self.assertEqual(self.content(), before)

        r = self.post("/admin/tag/add", [("tag", "Rust"), ("url", "rust")])
        self.assert_redirect(r, "/admin/tag")
        self.assertEqual(self.db.sql("SELECT tag FROM tag WHERE url = 'rust'"), "Rust")

    def test_edit(self):
        r = self.post("/admin/tag/edit/1", [("tag", "GNU/Linux"), ("url", "linux")])
        self.assert_redirect(r, "/admin/tag")
        r = self.post("/admin/tag/edit/1", [("tag", "Ядро")])
        self.assert_redirect(r, "/admin/tag")
        self.assertEqual(self.db.sql("SELECT tag, url FROM tag WHERE id = 1"), "Ядро\tlinux")

        before = self.content()
        r = self.post("/admin/tag/edit/1", [("url", "cpp")])
        self.assertEqual(r.status, 200)
        self.assertIn("Тег с данным URL уже существует", r.text)
        self.assertIn('value="Ядро"', r.text)
        r = self.post("/admin/tag/edit/1", [("url", "")])
        self.assertEqual(r.status, 200)
        self.assertIn("URL — обязательное поле", r.text)
        self.assertEqual(self.content(), before)

        r = self.get("/admin/tag/edit/1")
        self.assertIn('name="url" type="text" value="linux"', r.text)

    def test_delete_confirmation_tells_whether_the_tag_is_used(self):
        before = self.content()
        for tag_id, used in ((1, True), (3, False)):
            with self.subTest(tag_id):
                r = self.get(f"/admin/tag/delete/{tag_id}")
                self.assertEqual(r.status, 200)
                self.assertEqual("привязан к статьям" in r.text, used)
        self.assertEqual(self.content(), before)

        r = self.post("/admin/tag/delete/1", [])
        self.assert_redirect(r, "/admin/tag")
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM tag WHERE id = 1"), "0")

    def test_missing_tag_ids_give_the_error_page_and_are_logged(self):
        for method, path in (("GET", "/admin/tag/edit/7"), ("POST", "/admin/tag/edit/7"),
                             ("GET", "/admin/tag/delete/7"), ("POST", "/admin/tag/delete/7")):
            with self.subTest(method=method, path=path):
                self.log_start = len(self.log())
                r = self.post(path, [("tag", "x"), ("url", "x")]) if method == "POST" \
                    else self.get(path)
                self.assertEqual(r.status, 500)
                self.assert_logged("ERROR", "no rows")


class PublicPages(ContentTest):
    """What readers see after a change, on a cache whose entries live two seconds."""
    settings = {**test_admin.AdminTest.settings, "CACHE_DEFAULT_EXPIRATION": "2s",
                "CACHE_CLEANUP_INTERVAL": "500ms"}

    def page(self, path):
        return self.srv.request("GET", path)

    def wait_expiry(self):
        time.sleep(2.6)

    def test_added_article_is_served_at_its_url(self):
        r = self.post("/admin/article/add",
                      article_fields(url="brand-new", title="Свежая", tags=[3], is_active="on"))
        self.assert_redirect(r, "/admin")
        r = self.page("/article/brand-new")
        self.assertEqual(r.status, 200)
        self.assertIn("Свежая", r.text)
        self.assertIn("/tag/go", r.text)

    def test_article_page_is_read_anew_after_an_edit_while_the_list_waits_for_expiry(self):
        self.assertIn("Первая", self.page("/article/first").text)
        self.assertIn("Первая", self.page("/").text)
        r = self.post("/admin/article/edit/1",
                      article_fields(title="Переписанная", is_active="on", tags=[1, 2]))
        self.assert_redirect(r, "/admin")
        self.assertIn("Переписанная", self.page("/article/first").text)
        main = self.page("/").text
        self.assertIn("Первая", main)
        self.assertNotIn("Переписанная", main)
        self.wait_expiry()
        self.assertIn("Переписанная", self.page("/").text)

    def test_tag_page_of_the_old_url_is_gone_after_a_url_change(self):
        self.assertEqual(self.page("/tag/linux").status, 200)
        r = self.post("/admin/tag/edit/1", [("tag", "Linux"), ("url", "gnu-linux")])
        self.assert_redirect(r, "/admin/tag")
        self.assertEqual(self.page("/tag/linux").status, 404)
        r = self.page("/tag/gnu-linux")
        self.assertEqual(r.status, 200)
        self.assertIn("Первая", r.text)

    def test_english_article_is_gone_from_its_page_right_after_removal(self):
        cases = [
            ("deactivated", "/admin/article/edit/3", article_fields(url="english", title="E")),
            ("deleted", "/admin/article/delete/3", []),
        ]
        for name, path, fields in cases:
            with self.subTest(name):
                self.db.sql(FIXTURE)
                self.assertIn("<p>three</p>", self.page("/en/article/english").text)  # cached
                self.assert_redirect(self.post(path, fields), "/admin")
                r = self.page("/en/article/english")
                self.assertEqual(r.status, 404)
                self.assertNotIn("<p>three</p>", r.text)

    def test_tag_pages_of_every_language_are_dropped_after_a_change(self):
        self.db.sql("INSERT INTO article_tag (article_id, tag_id) VALUES (3, 1)")
        cases = [
            ("renamed", "/admin/tag/edit/1", [("tag", "Linux"), ("url", "gnu-linux")]),
            ("deleted", "/admin/tag/delete/1", []),
        ]
        for name, path, fields in cases:
            with self.subTest(name):
                self.db.sql("UPDATE tag SET url = 'linux' WHERE id = 1")
                self.db.sql("INSERT IGNORE INTO tag (id, tag, url) VALUES (1, 'Linux', 'linux')")
                for page in ("/tag/linux", "/en/tag/linux"):
                    self.assertEqual(self.page(page).status, 200, page)  # cached
                self.assert_redirect(self.post(path, fields), "/admin/tag")
                for page in ("/tag/linux", "/en/tag/linux"):
                    self.assertEqual(self.page(page).status, 404, page)

    def test_deleted_linked_tag_leaves_its_articles_pages(self):
        self.db.sql("INSERT INTO article_tag (article_id, tag_id) VALUES (2, 2)")
        for url in ("first", "second"):
            self.assertIn("/tag/cpp", self.page(f"/article/{url}").text)
        self.assertIn("привязан к статьям", self.get("/admin/tag/delete/2").text)
        r = self.post("/admin/tag/delete/2", [])
        self.assert_redirect(r, "/admin/tag")
        self.assertEqual(self.page("/tag/cpp").status, 404)
        self.wait_expiry()
        for url in ("first", "second"):
            r = self.page(f"/article/{url}")
            self.assertEqual(r.status, 200)
            self.assertNotIn("/tag/cpp", r.text)


if __name__ == "__main__":
    unittest.main()
