"""Images against the real binary: uploads read their type from the bytes, refusals store
nothing, /media serves each image byte for byte with its type and caching headers, from any
instance on the same database."""

import hashlib
import json
import struct
import unittest
import zlib

import harness
import test_admin
import test_content

MAX_IMAGE = 4 * 1024 * 1024 - 16 * 1024


def png(width, height):
    """A real PNG of width x height grey pixels."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


GIF = (b"GIF89a\x02\x00\x03\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x02\x00\x03\x00\x00\x02\x02D\x01\x00;")
# SOI, APP0, a baseline frame of 630 rows of 1200 columns, then the start of the scan.
JPEG = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
        b"\xff\xc0\x00\x11\x08\x02\x76\x04\xb0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
        b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xd2\xcf\x20\xff\xd9")
# A lossless WebP header of 64 x 240.
WEBP = b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x3f\xc0\x3b\x00\x07\x10\x11\x88\x88\xfe\x07\x00"


def multipart(filename, data, content_type="application/octet-stream"):
    boundary = "qbBoundary7MA4YWxk"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{filename}\"\r\nContent-Type: {content_type}\r\n\r\n").encode()
    body += data + f"\r\n--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


class Media(test_content.ContentTest):
    migrated = True

    def setUp(self):
        super().setUp()
        self.db.sql("DELETE FROM media")

    def upload(self, filename, data, content_type="application/octet-stream", accept=None):
        kind, body = multipart(filename, data, content_type)
        headers = {**self.cookie, "Content-Type": kind}
        if accept:
            headers["Accept"] = accept
        return self.srv.request("POST", "/admin/media/upload", headers, body)

    def stored(self):
        return self.db.sql("SELECT COUNT(*) FROM media")

    def test_each_type_round_trips_byte_for_byte_with_its_type_and_size(self):
        cases = [("a.png", png(3, 2), "image/png", 3, 2), ("b.gif", GIF, "image/gif", 2, 3),
                 ("c.jpg", JPEG, "image/jpeg", 1200, 630), ("d.webp", WEBP, "image/webp", 64, 240),
                 # The name and the claimed type play no part.
                 ("photo.jpg", png(3, 2), "image/png", 3, 2)]
        for filename, data, mime, width, height in cases:
            with self.subTest(filename):
                r = self.upload(filename, data, "image/jpeg", accept="application/json")
                self.assertEqual(r.status, 200, r.text)
                answer = json.loads(r.text)
                digest = hashlib.sha256(data).hexdigest()
                self.assertEqual(answer["url"], f"/media/{digest[:20]}.{mime.split('/')[1].replace('jpeg', 'jpg')}")
                self.assertEqual((answer["width"], answer["height"]), (width, height))
                self.assertEqual(answer["html"], f'<img src="{answer["url"]}" alt="" '
                                                 f'width="{width}" height="{height}">')
                served = self.srv.request("GET", answer["url"])
                self.assertEqual(served.status, 200)
                self.assertEqual(served.body, data)
                self.assertEqual(served.header("Content-Type"), mime)
                self.assertEqual(served.header("ETag"), f'"{digest}"')
                self.assertEqual(served.header("Cache-Control"),
                                 "public, max-age=31536000, immutable")
                self.assertEqual(served.header("X-Content-Type-Options"), "nosniff")
                again = self.srv.request("GET", answer["url"], {"If-None-Match": f'"{digest}"'})
                self.assertEqual(again.status, 304)
                self.assertEqual(again.body, b"")
                other = self.srv.request("GET", answer["url"], {"If-None-Match": '"other"'})
                self.assertEqual(other.body, data)
        # The same bytes twice are one image.
        self.assertEqual(self.stored(), "4")

    def test_refusals_have_messages_and_store_nothing(self):
        cases = [
            ("drawing.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>',
             "image/svg+xml", "Это не картинка PNG, JPEG, WebP или GIF"),
            ("page.png", b"<!DOCTYPE html><script>alert(1)</script>", "image/png",
             "Это не картинка PNG, JPEG, WebP или GIF"),
            ("empty.png", b"", "image/png", "пустой файл не принимается"),
            ("big.png", png(1, 1) + b"\0" * (MAX_IMAGE + 1 - len(png(1, 1))), "image/png",
             f"Картинка больше {MAX_IMAGE} байт"),
        ]
        for filename, data, mime, message in cases:
            with self.subTest(filename):
                r = self.upload(filename, data, mime)
                self.assertEqual(r.status, 200)
                self.assertIn(message, r.text)
                self.assertNotIn("<script>alert(1)", r.text)
                r = self.upload(filename, data, mime, accept="application/json")
                self.assertEqual(r.status, 422)
                self.assertIn(message, json.loads(r.text)["error"])
                self.assertEqual(self.stored(), "0")
        # An image right at the cap is taken; a body past 4 MiB never reaches the handler.
        at_cap = png(1, 1) + b"\0" * (MAX_IMAGE - len(png(1, 1)))
        self.assertEqual(self.upload("cap.png", at_cap).status, 302)
        self.assertEqual(self.stored(), "1")
        kind, body = multipart("huge.png", png(1, 1) + b"\0" * (4 * 1024 * 1024 + 1))
        r = harness.parse_raw(self.srv.raw(
            b"POST /admin/media/upload HTTP/1.1\r\nHost: t\r\nCookie: " +
            self.cookie["Cookie"].encode() + b"\r\nContent-Type: " + kind.encode() +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body)))
        self.assertEqual(r.status, 413)
        self.assertEqual(self.stored(), "1")

    def test_the_list_shows_each_image_and_delete_asks_first(self):
        r = self.upload("a.png", png(7, 3))
        self.assert_redirect(r, "/admin/media")
        self.assertIn("qb_notice=uploaded", r.header("Set-Cookie"))
        image_id = int(self.db.sql("SELECT id FROM media"))
        name = self.db.sql("SELECT name FROM media")
        page = self.get("/admin/media").text
        self.assertIn(f'<img src="/media/{name}" alt="{name}" width="7" height="3"', page)
        self.assertIn(f'value="&lt;img src=&#34;/media/{name}&#34;', page)
        self.assertEqual(self.get(f"/admin/media/delete/{image_id}").status, 200)
        self.assertEqual(self.stored(), "1")
        self.assert_redirect(self.post(f"/admin/media/delete/{image_id}", []), "/admin/media")
        self.assertEqual(self.stored(), "0")
        self.assertEqual(self.srv.request("GET", f"/media/{name}").status, 404)
        # Uploading and the list need the token like every admin page.
        self.assert_redirected(self.srv.request("GET", "/admin/media"))

    def test_two_instances_serve_the_same_image(self):
        answer = json.loads(self.upload("a.png", png(4, 4), accept="application/json").text)
        other = harness.Server({**self.db.settings(), "JWT_SECRET_KEY": test_admin.SECRET}).start()
        try:
            for srv in (self.srv, other):
                r = srv.request("GET", answer["url"])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, png(4, 4))
        finally:
            other.stop()


if __name__ == "__main__":
    unittest.main()
