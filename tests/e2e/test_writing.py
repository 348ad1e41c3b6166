"""The author's desk against the real binary, signed in, on a database of the test's own:
Markdown articles and their sources, HTML kept as posted, switching between the two, and the
preview."""

import unittest

import harness
import test_content

article_fields = test_content.article_fields

MARKDOWN = ("## Как это работает\n\nТекст с **жирным**.\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n"
            "```cpp\nint x = 1; // </code><script>alert(1)</script>\n```\n\n## Как это работает\n")


class Writing(test_content.ContentTest):
    migrated = True

    def text(self, article_id):
        """The stored text, byte for byte."""
        out = self.db.sql(f"SELECT HEX(text) FROM article WHERE id = {article_id}")
        return bytes.fromhex(out).decode()

    def source(self, article_id):
        """(format, source) of the article's Markdown source, or None."""
        out = self.db.sql("SELECT format, HEX(source) FROM article_source "
                          f"WHERE article_id = {article_id}")
        if not out:
            return None
        fmt, hexed = out.split("\t")
        return fmt, bytes.fromhex(hexed).decode()

    def sources(self):
        return self.db.sql("SELECT COUNT(*) FROM article_source")

    def test_markdown_keeps_its_source_and_stores_the_rendered_html(self):
        r = self.post("/admin/article/add", article_fields(
            url="md", text=MARKDOWN, format="markdown", is_active="on"))
        self.assert_redirect(r, "/admin")
        article_id = int(self.db.sql("SELECT id FROM article WHERE url = 'md'"))
        self.assertEqual(self.source(article_id), ("markdown", MARKDOWN))
        text = self.text(article_id)
        for part in ('<h2 id="как-это-работает">Как это работает</h2>',
                     '<h2 id="как-это-работает-1">Как это работает</h2>',
                     '<td align="right">2</td>',
                     '<pre><code class="language-cpp"><span class="hl-type">int</span>',
                     "&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;"):
            self.assertIn(part, text)
        self.assertNotIn("<script>alert(1)", text)
        page = self.srv.request("GET", "/article/md").text
        self.assertIn('<h2 id="как-это-работает">', page)
        self.assertNotIn("<script>alert(1)", page)
        # The edit form shows the source with Markdown chosen, not the HTML.
        form = self.get(f"/admin/article/edit/{article_id}").text
        self.assertIn("## Как это работает", form)
        self.assertIn('value="markdown" checked', form)
        # Deleting the article deletes its source with it.
        self.assert_redirect(self.post(f"/admin/article/delete/{article_id}", []), "/admin")
        self.assertEqual(self.sources(), "0")

    def test_html_is_stored_byte_for_byte_as_posted(self):
        html = "<p>a\r\n\r\n  b</p>\n\n<pre><code>x &lt; y\n\n\tz</code></pre>  \n# not a heading\n"
        # With the format named, and as a form from before formats existed.
        for extra in ({"format": "html"}, {}):
            with self.subTest(extra=extra):
                r = self.post("/admin/article/edit/1", article_fields(text=html, **extra))
                self.assert_redirect(r, "/admin")
                self.assertEqual(self.text(1), html)
                self.assertIsNone(self.source(1))
        r = self.post("/admin/article/add", article_fields(url="plain", text=html))
        self.assert_redirect(r, "/admin")
        self.assertEqual(self.text(int(self.db.sql("SELECT id FROM article WHERE url = 'plain'"))),
                         html)
        self.assertEqual(self.sources(), "0")

    def test_switching_formats_keeps_the_page_the_author_saw(self):
        self.assert_redirect(self.post("/admin/article/edit/1", article_fields(
            text=MARKDOWN, format="markdown")), "/admin")
        rendered = self.text(1)
        # Markdown to HTML: the page stays, and its HTML is the text from now on.
        r = self.post("/admin/article/edit/1?action=apply",
                      article_fields(text=MARKDOWN, format="html"))
        self.assertEqual(r.status, 200)
        self.assertEqual(self.text(1), rendered)
        self.assertIsNone(self.source(1))
        self.assertIn('value="html" checked', r.text)
        self.assertIn("&lt;h2 id=&#34;как-это-работает&#34;&gt;", r.text)
        # HTML to Markdown: HTML blocks separated by blank lines pass through; only the blank
        # lines between blocks, which no reader sees, go.
        html = ('<h2 id="t">T</h2>\n\n<p>para <em>x</em></p>\n\n'
                '<pre><code class="language-go">a\n\nb</code></pre>\n')
        self.assert_redirect(self.post("/admin/article/edit/1", article_fields(
            text=html, format="html")), "/admin")
        self.assert_redirect(self.post("/admin/article/edit/1", article_fields(
            text=html, format="markdown")), "/admin")
        self.assertEqual(self.text(1), html.replace("</h2>\n\n", "</h2>\n")
                         .replace("</p>\n\n", "</p>\n"))
        self.assertEqual(self.source(1), ("markdown", html))

    def test_preview_renders_like_the_page_and_stores_nothing(self):
        before = self.content()
        hostile = '"><script>alert(1)</script>'
        r = self.post("/admin/article/preview", article_fields(
            url="never", title=hostile, text=MARKDOWN, format="markdown", publish_time="20"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        # The public pages' policy, but framed by the admin pages and sandboxed even when
        # opened on its own.
        public = self.srv.request("GET", "/").header("Content-Security-Policy")
        self.assertIn("frame-ancestors 'none'", public)
        self.assertEqual(r.header("Content-Security-Policy"),
                         public.replace("frame-ancestors 'none'", "frame-ancestors 'self'")
                         + "; sandbox allow-scripts")
        self.assertIn('<link rel="stylesheet" href="/css/site.css', r.text)
        self.assertIn('<h2 id="как-это-работает">', r.text)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", r.text)
        self.assertNotIn("<script>alert(1)", r.text)
        self.assertEqual(self.content(), before)
        self.assertEqual(self.srv.request("GET", "/article/never").status, 404)
        # Without a token: the sign-in redirect, and nothing rendered.
        r = self.srv.request("POST", "/admin/article/preview", test_content.FORM, b"title=x")
        self.assert_redirected(r)


if __name__ == "__main__":
    unittest.main()
