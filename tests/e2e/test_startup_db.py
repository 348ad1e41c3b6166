"""Start-up steps of the database: the handle, the stores and the language records."""

import re
import socket
import unittest

import harness

FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DatabaseSteps(unittest.TestCase):
    def fatal(self, settings, use_test_db=True):
        with harness.settings_file(dict(settings, APP_PORT=0), use_test_db) as path:
            proc = harness.run_binary(["-config", path])
        self.assertEqual(proc.returncode, 1, proc.stderr)
        m = FATAL.match(proc.stderr)
        self.assertIsNotNone(m, f"not one fatal line: {proc.stderr!r}")
        return m.group(1)

    def test_missing_and_unknown_settings(self):
        cases = [
            ({"DB_USER": "", "DB_PASSWORD": ""}, "can't init DB service: empty username"),
            ({"DB_NAME": ""}, "can't init DB service: empty database name"),
            ({"DB_DRIVER": "postgres"},
             "can't init DB service: open DB connection error: "
             "sql: unknown driver \"postgres\" (forgotten import?)"),
        ]
        for settings, want in cases:
            with self.subTest(settings=settings):
                self.assertEqual(self.fatal(settings), want)

    def test_unreachable_server_does_not_show_the_password(self):
        line = self.fatal({"DB_HOST": "127.0.0.1", "DB_PORT": closed_port(),
                           "DB_USER": "u", "DB_PASSWORD": "hunter2-secret", "DB_NAME": "d",
                           "DB_DRIVER": ""}, use_test_db=False)
        self.assertTrue(line.startswith("can't init DB service: DB ping error: "), line)
        self.assertNotIn("hunter2", line)

    def test_languages_are_read_at_start(self):
        # A login without rights on the language table passes the ping and fails at step 10.
        line = self.fatal({"DB_NAME": "information_schema"})
        self.assertTrue(line.startswith("can't get languages: select: "), line)


if __name__ == "__main__":
    unittest.main()
