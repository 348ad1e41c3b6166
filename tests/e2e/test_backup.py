"""scripts/backup.sh and scripts/restore.sh on the demo database while the real binary serves
it: a backup taken while pages are read and a draft is saved over and over restores to the same
pages, byte for byte, and to one whole save of the draft; broken backups are refused."""

import gzip
import hashlib
import os
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_content

ROOT = harness.ROOT
BACKUP = os.path.join(ROOT, "scripts", "backup.sh")
RESTORE = os.path.join(ROOT, "scripts", "restore.sh")
DRAFT = 100  # the inactive article the saver rewrites: it is on no public page
TAGS = [1, 2, 3, 4, 5, 6, 7]


def draft_fields(n):
    """Save number n of the draft: its title, text and tag links all name n."""
    return test_content.article_fields(url="draft", title=f"Черновик {n}", text=f"<p>{n}</p>",
                                       tags=TAGS[:1 + n % len(TAGS)])


class BackupRestore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The whole schema, migrations included, with the demo content and the author.
        with open(os.path.join(ROOT, "db", "demo.sql"), encoding="utf-8") as f:
            cls.db = harness.Database(f.read() + "INSERT INTO \"user\" (username, password) "
                                      f"VALUES ('{test_admin.AUTHOR}', "
                                      f"'{test_admin.bcrypt(test_admin.PASSWORD)}')")
        cls.db.sql("INSERT INTO article (id, url, title, text, publish_time, is_active, language) "
                   f"VALUES ({DRAFT}, 'draft', 'Черновик 0', '<p>0</p>', '2026-01-01', 0, 1)")
        # Inactive bulk after the draft: a dump that reads table after table without one
        # snapshot spends long enough between the draft's row and its links to see a save in
        # between.
        cls.db.sql("INSERT INTO article (id, url, title, text, publish_time, is_active, language) "
                   "SELECT 1000 + seq, CONCAT('bulk-', seq), 'bulk', REPEAT('x', 4000), "
                   "'2026-01-01', 0, 1 FROM seq_1_to_3000")
        cls.tmp = tempfile.mkdtemp(prefix="quillbook-backup-")
        cls.env = os.path.join(cls.tmp, "env")
        s = cls.db.settings()
        with open(cls.env, "w") as f:
            f.write(f"DB_HOST={s['DB_HOST']}\nDB_PORT={s['DB_PORT']}\nDB_USER={s['DB_USER']}\n"
                    f"DB_PASSWORD={s['DB_PASSWORD']}\nDB_NAME={s['DB_NAME']}\n")
        # Every read a miss: the pages are rendered from the database each time.
        cls.settings = {**s, "JWT_SECRET_KEY": test_admin.SECRET, "JWT_COOKIE": "token",
                        "JWT_LIFETIME": "1h", "CACHE_DEFAULT_EXPIRATION": "0s",
                        "LOGIN_RATE_LIMITER_MAX_REQUESTS": "1000"}

    @classmethod
    def tearDownClass(cls):
        cls.db.drop()
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def run_script(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=120)

    def pages(self):
        """Every public page of the demo content: both home pages, every active article in its
        language and every tag in both."""
        paths = ["/", "/en"]
        for url, lang in (row.split("\t") for row in self.db.sql(
                "SELECT a.url, l.url FROM article a JOIN language l ON l.id = a.language "
                "WHERE a.is_active").splitlines()):
            paths.append(("/en" if lang == "en" else "") + "/article/" + url)
        for url in self.db.sql("SELECT url FROM tag").splitlines():
            paths += ["/tag/" + url, "/en/tag/" + url]
        return paths

    def hashes(self, srv, paths):
        out = {}
        for p in paths:
            r = srv.request("GET", urllib.parse.quote(p))
            self.assertEqual(r.status, 200, p)
            out[p] = hashlib.sha256(r.body).hexdigest()
        return out

    def checksums(self):
        return self.db.sql('CHECKSUM TABLE article, article_tag, article_translation, tag, "user", schema_migration')

    def draft(self):
        title, text = self.db.sql(f"SELECT title, text FROM article WHERE id = {DRAFT}").split("\t")
        links = self.db.sql(f"SELECT tag_id FROM article_tag WHERE article_id = {DRAFT} "
                            "ORDER BY tag_id").split()
        return title, text, [int(t) for t in links]

    def test_a_backup_under_reads_and_saves_restores_the_same_pages_and_one_whole_save(self):
        backup = os.path.join(self.tmp, "demo.sql.gz")
        with harness.Server(self.settings) as srv:
            r = srv.request("POST", "/admin/login", test_admin.FORM, urllib.parse.urlencode(
                {"username": test_admin.AUTHOR, "password": test_admin.PASSWORD}).encode())
            self.assertEqual(r.status, 302, r.text)
            cookie = {"Cookie": r.header("Set-Cookie").split(";", 1)[0], **test_admin.FORM}
            paths = self.pages()
            self.assertGreater(len(paths), 10)

            stop = threading.Event()
            saves = []  # (number, finished at) of every save answered with success
            reads = []  # statuses of the reads while the backup ran

            def saver():
                n = 0
                while not stop.is_set():
                    n += 1
                    r = srv.request("POST", f"/admin/article/edit/{DRAFT}", cookie,
                                    urllib.parse.urlencode(draft_fields(n)).encode())
                    if r.status == 302:
                        saves.append((n, time.monotonic()))

            def reader():
                i = 0
                while not stop.is_set():
                    reads.append(srv.request("GET", urllib.parse.quote(paths[i % len(paths)])).status)
                    i += 1

            threads = [threading.Thread(target=saver), threading.Thread(target=reader)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            began = time.monotonic()
            done = self.run_script(BACKUP, self.env, backup)
            ended = time.monotonic()
            # The saver stops here, so the pages below are those of the backup's instant: the
            # draft it kept saving is on none of them.
            stop.set()
            for t in threads:
                t.join()
            self.assertEqual(done.returncode, 0, done.stderr)
            before = self.hashes(srv, paths)

        self.assertTrue(any(began < at < ended for _, at in saves),
                        "no save was answered while the backup ran: it held up writes")
        self.assertTrue(reads and set(reads) == {200}, f"reads during the backup: {set(reads)}")
        saved = {n for n, _ in saves}

        self.db.drop()
        done = self.run_script(RESTORE, self.env, backup)
        self.assertEqual(done.returncode, 0, done.stderr)

        title, text, links = self.draft()
        n = int(title.split()[-1])
        self.assertIn(n, saved | {0}, "the restored draft is no save that succeeded")
        if n:
            expected = dict(draft_fields(n))
            self.assertEqual((title, text), (expected["title"], expected["text"]))
            self.assertEqual(links, TAGS[:1 + n % len(TAGS)], f"links of another save than {n}")
        with harness.Server(self.settings) as srv:
            self.assertEqual(self.hashes(srv, paths), before)

    def test_broken_backups_are_refused_and_change_nothing(self):
        good = os.path.join(self.tmp, "good.sql.gz")
        done = self.run_script(BACKUP, self.env, good)
        self.assertEqual(done.returncode, 0, done.stderr)
        with gzip.open(good, "rb") as f:
            text = f.read()
        cut = os.path.join(self.tmp, "cut.sql.gz")
        with gzip.open(cut, "wb") as f:
            f.write(text[:len(text) // 2])
        before = self.checksums()
        for name, path in [("cut in half", cut), ("missing", os.path.join(self.tmp, "none.gz"))]:
            with self.subTest(name):
                done = self.run_script(RESTORE, self.env, path)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(self.checksums(), before)

        # A dump that fails (here: a login refused) leaves no file behind.
        bad_env = os.path.join(self.tmp, "bad-env")
        with open(self.env) as f, open(bad_env, "w") as g:
            g.write(f.read().replace("DB_PASSWORD=", "DB_PASSWORD=wrong"))
        target = os.path.join(self.tmp, "never.sql.gz")
        done = self.run_script(BACKUP, bad_env, target)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("never")], [])


if __name__ == "__main__":
    unittest.main()
