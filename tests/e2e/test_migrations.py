"""Schema migrations: scripts/migrate.sh on databases at the older schema, the run command's
private server, and the server itself on a database that lacks them."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

ROOT = harness.ROOT
MIGRATIONS = sorted(f[:-4] for f in os.listdir(os.path.join(ROOT, "db", "migrations"))
                    if f.endswith(".sql"))
BASE_TABLES = ["article", "article_tag", "language", "tag", "user"]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def columns(db, table):
    return db.sql(f"SELECT column_name FROM information_schema.columns WHERE table_schema = "
                  f"DATABASE() AND table_name = '{table}' ORDER BY ordinal_position").split("\n")


def rows(db, table, cols=None):
    """Every row of table, as text, in a fixed order; cols defaults to all columns."""
    cols = cols or columns(db, table)
    listed = ", ".join(f'"{c}"' for c in cols)
    order = ", ".join(str(i + 1) for i in range(len(cols)))
    return db.sql(f'SELECT {listed} FROM "{table}" ORDER BY {order}')


def tables(db):
    return db.sql("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                  "DATABASE() ORDER BY table_name").split("\n")


def snapshot(db):
    """Every table's definition and rows."""
    out = {}
    for t in tables(db):
        out[t] = (db.sql(f'SHOW CREATE TABLE "{t}"'), rows(db, t))
    return out


def base_rows(db):
    """The rows of the older schema's tables, in its columns only."""
    out = {}
    for t in BASE_TABLES:
        out[t] = rows(db, t, [c for c in columns(db, t) if c not in ADDED_COLUMNS.get(t, ())])
    return out


# Columns that migrations add to tables of the older schema.
ADDED_COLUMNS = {"article": ("modified_at",)}

# Content of the older schema, with the kinds of text that a careless copy would damage.
EXTRA_CONTENT = """
INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords,
  meta_desc, is_active, language) VALUES
  (900, 'кавычки-и-слэши', '2026-01-02 03:04:05', 'It''s "quoted" \\\\ and ;', NULL,
   '<p>text; with -- dashes</p>', NULL, NULL, NULL, 0, 2);
INSERT INTO article_tag (article_id, tag_id) VALUES (900, 1), (900, 1), (900, 424242);
INSERT INTO "user" (username, password) VALUES ('author', '$2a$10$abcdefghijklmnopqrstuv');
"""


class MigrateScript(unittest.TestCase):
    def setUp(self):
        self.db = harness.Database(migrated=False, prefix="qbe2e_migr")
        self.addCleanup(self.db.drop)
        # The demo content of an earlier run, plus rows of our own.
        self.db.sql(read("db/demo.sql"))
        self.db.sql(EXTRA_CONTENT)

    def migrate(self, *args, env=None):
        return harness.migrate(self.db.name, *args, env=env)

    def test_older_schema_keeps_every_row_and_a_second_run_changes_nothing(self):
        before = base_rows(self.db)
        self.assertGreater(len(before["article"].split("\n")), 10)

        status = self.migrate("--status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(status.stdout.split("\n")[:-1], [f"{m}\tpending" for m in MIGRATIONS])
        self.assertNotIn("schema_migration", tables(self.db), "--status must change nothing")

        first = self.migrate()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout.split("\n")[:-1],
                         [f"migrate.sh: applied {m}" for m in MIGRATIONS])
        self.assertEqual(base_rows(self.db), before)
        self.assertEqual(self.db.sql("SELECT name FROM schema_migration WHERE applied_at IS NOT "
                                     "NULL ORDER BY version").split("\n"), MIGRATIONS)

        after = snapshot(self.db)
        second = self.migrate()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("is up to date", second.stdout)
        self.assertEqual(snapshot(self.db), after)

    def test_failed_migration_stops_the_run_and_runs_again_once_mended(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for m in MIGRATIONS:
            shutil.copy(os.path.join(ROOT, "db", "migrations", m + ".sql"), folder)
        bad = os.path.join(folder, "8000_half.sql")
        with open(bad, "w") as f:
            f.write("CREATE TABLE IF NOT EXISTS half (id INT);\nINSERT INTO nowhere VALUES (1);\n")
        with open(os.path.join(folder, "8001_after.sql"), "w") as f:
            f.write("CREATE TABLE after_half (id INT);\n")
        env = {"QB_MIGRATIONS_DIR": folder}

        failed = self.migrate(env=env)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("nowhere", failed.stderr)
        self.assertIn("8000_half failed", failed.stderr)
        status = self.migrate("--status", env=env).stdout
        self.assertIn("8000_half\tfailed", status)
        self.assertIn("8001_after\tpending", status)
        self.assertNotIn("after_half", tables(self.db))

        with open(bad, "w") as f:
            f.write("CREATE TABLE IF NOT EXISTS half (id INT);\n")
        again = self.migrate(env=env)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout.split("\n")[:-1],
                         ["migrate.sh: applied 8000_half", "migrate.sh: applied 8001_after"])

    def test_renumbered_migration_is_refused(self):
        self.assertEqual(self.migrate().returncode, 0)
        self.db.sql("UPDATE schema_migration SET name = '0001_something_else' WHERE version = 1")
        before = snapshot(self.db)
        refused = self.migrate()
        self.assertEqual(refused.returncode, 1)
        self.assertIn("renamed or renumbered", refused.stderr)
        self.assertEqual(snapshot(self.db), before)

    def test_badly_named_file_is_refused_before_anything_runs(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in ("0001_ok.sql", "12_short.sql"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("CREATE TABLE should_not_exist (id INT);\n")
        refused = self.migrate(env={"QB_MIGRATIONS_DIR": folder})
        self.assertEqual(refused.returncode, 1)
        self.assertIn("12_short.sql: name must be NNNN_topic.sql", refused.stderr)
        self.assertNotIn("should_not_exist", tables(self.db))

    def test_two_runs_at_once_apply_each_migration_once(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "0001_slow.sql"), "w") as f:
            f.write("CREATE TABLE IF NOT EXISTS counted (n INT);\nDO SLEEP(1);\n"
                    "INSERT INTO counted VALUES (1);\n")
        env = {"QB_MIGRATIONS_DIR": folder}
        results = []
        runs = [threading.Thread(target=lambda: results.append(self.migrate(env=env)))
                for _ in range(2)]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        self.assertEqual([r.returncode for r in results], [0, 0],
                         [r.stderr for r in results])
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM counted"), "1")


class RunCommandDatabase(unittest.TestCase):
    """scripts/db.sh, which the run, test and browser commands start their servers with,
    migrates a database of an earlier run when it starts."""

    def setUp(self):
        harness.require_test_db()
        self.dir = tempfile.mkdtemp(prefix="qb-migrate-", dir=os.path.join(ROOT, ".local"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.db_sh, "stop", self.dir)

    def db_sh(self, *args, input=None):
        return subprocess.run(["bash", os.path.join(ROOT, "scripts", "db.sh"), *args],
                              input=input, capture_output=True, text=True, timeout=120,
                              check=True)

    def test_earlier_runs_demo_database_is_migrated_on_start(self):
        self.db_sh("start", self.dir)
        # Back to the database of a run before migrations existed: the older schema and the demo.
        self.db_sh("sql", self.dir, input="DROP DATABASE quillbook; CREATE DATABASE quillbook "
                   "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;")
        for f in ("db/schema.sql", "db/seed.sql", "db/demo.sql"):
            self.db_sh("sql", self.dir, input="SET SESSION sql_mode='ANSI_QUOTES';" + read(f))
        count = ("SELECT (SELECT COUNT(*) FROM article), (SELECT COUNT(*) FROM tag), "
                 "(SELECT COUNT(*) FROM article_tag), (SELECT COUNT(*) FROM language);")
        before = self.db_sh("sql", self.dir, input=count).stdout
        self.db_sh("stop", self.dir)

        started = self.db_sh("start", self.dir)
        for m in MIGRATIONS:
            self.assertIn(f"applied {m}", started.stderr)
        self.assertEqual(self.db_sh("sql", self.dir, input=count).stdout, before)
        applied = self.db_sh("sql", self.dir, input="SELECT COUNT(*) FROM schema_migration WHERE "
                             "applied_at IS NOT NULL;").stdout.split()[-1]
        self.assertEqual(int(applied), len(MIGRATIONS))

        again = self.db_sh("start", self.dir)
        self.assertNotIn("applied", again.stderr)


class ServerOnOlderSchema(unittest.TestCase):
    """The server never changes the schema: on a database without the migrations it serves
    every page, and warns once for each feature that stays off."""

    def test_serves_pages_and_names_each_missing_migration_once(self):
        db = harness.Database(migrated=False, prefix="qbe2e_old")
        self.addCleanup(db.drop)
        db.sql(read("db/demo.sql"))
        before = snapshot(db)
        with harness.Server({**db.settings(), "LOGGER_STDOUT_ENABLED": "true",
                             "LOGGER_STDOUT_LEVEL": "INFO"}) as srv:
            for path in ("/", "/en", "/article/systemd-timers", "/tag/linux"):
                self.assertEqual(srv.request("GET", path).status, 200, path)
            log = srv.stdout() + srv.stderr()
        for m in MIGRATIONS:
            self.assertEqual(log.count(f"migration {m} is not applied"), 1, log)
        self.assertEqual(snapshot(db), before)


if __name__ == "__main__":
    unittest.main()
