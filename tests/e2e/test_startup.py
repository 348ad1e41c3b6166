"""Start-up of the real binary: options, settings file, fatal lines."""

import json
import os
import re
import socket
import tempfile
import unittest

import harness

FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")


class FatalLine(unittest.TestCase):
    def assertFatal(self, proc, message):
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, "")
        m = FATAL.match(proc.stderr)
        self.assertIsNotNone(m, f"not one fatal line: {proc.stderr!r}")
        self.assertRegex(m.group(1), message)
        return m.group(1)

    def test_missing_settings_file(self):
        proc = harness.run_binary(["-config", "/nonexistent/quillbook.env"])
        self.assertFatal(proc, r"^can't init config: open /nonexistent/quillbook\.env: "
                               r"No such file or directory$")

    def test_default_path_is_dot_env(self):
        with tempfile.TemporaryDirectory() as cwd:
            for args in ([], ["-config="], ["--config", ""]):
                with self.subTest(args=args):
                    proc = harness.run_binary(args, cwd=cwd)
                    self.assertFatal(proc, r"^can't init config: open \./\.env: "
                                           r"No such file or directory$")
            # With a ./.env there, it is the file read.
            with open(os.path.join(cwd, ".env"), "w") as f:
                f.write("APP_PORT=65536\n")
            proc = harness.run_binary(["-config="], cwd=cwd)
            self.assertFatal(proc, r"^can't init config: invalid value of APP_PORT: "
                                   r"value out of range")

    def test_broken_secret_line_does_not_show_the_secret(self):
        with tempfile.NamedTemporaryFile("w", suffix=".env") as f:
            f.write('APP_PORT=0\nDB_PASSWORD="hunter2-secret\n')
            f.flush()
            proc = harness.run_binary(["-config", f.name])
        line = self.assertFatal(proc, r"^can't init config: line 2: key DB_PASSWORD: ")
        self.assertNotIn("hunter2", line)

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            with harness.settings_file({"APP_PORT": port}) as path:
                proc = harness.run_binary(["-config", path])
        self.assertFatal(proc, r"(?i)address already in use")

    def test_bad_site_url_or_contact(self):
        cases = [
            ({"SITE_URL": "blog.example"}, r"^can't init config: invalid value of SITE_URL: must "
                                           r"be an absolute http or https URL"),
            ({"SITE_URL": "https://blog.example/sub"}, r"^can't init config: invalid value of "
                                                       r"SITE_URL: must name the site's root"),
            ({"SITE_CONTACT": "call me"}, r"^can't init config: invalid value of SITE_CONTACT: "),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                with harness.settings_file(settings, use_test_db=False) as path:
                    proc = harness.run_binary(["-config", path])
                self.assertFatal(proc, message)

    def test_bad_cors_origin(self):
        with harness.settings_file({"CORS_ALLOW_ORIGIN": "https://ok.example, *"}) as path:
            proc = harness.run_binary(["-config", path])
        self.assertFatal(proc, r"^\[CORS\] Invalid origin format in configuration: \*$")


class Options(unittest.TestCase):
    def test_help(self):
        for opt in ("-h", "--h", "-help", "--help"):
            with self.subTest(opt=opt):
                proc = harness.run_binary([opt])
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, "")
                self.assertRegex(proc.stderr, r"^Usage of .*:\n  -config string\n"
                                              r"\s+Path to \.env config file\n$")

    def test_complaints(self):
        cases = [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--bogus=1", "-config", "x"], "flag provided but not defined: -bogus"),
            (["-config"], "flag needs an argument: -config"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                proc = harness.run_binary(args)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, "")
                self.assertTrue(proc.stderr.startswith(complaint + "\n"), proc.stderr)
                self.assertIn("-config string", proc.stderr)
                self.assertIn("Path to .env config file", proc.stderr)

    def test_parsing_stops_at_first_non_option(self):
        proc = harness.run_binary(["-config", "/nonexistent/a.env", "serve", "-bogus"])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("can't init config: open /nonexistent/a.env", proc.stderr)


class Settings(unittest.TestCase):
    def test_environment_overrides_a_key_the_file_names(self):
        port = harness.free_port()
        with harness.Server({"APP_PORT": "1"}, env={"APP_PORT": str(port)}, port=port) as srv:
            self.assertEqual(srv.request("GET", "/metrics").status, 401)

    def test_without_a_port_the_system_picks_one(self):
        for port in (None, "", "0"):
            with self.subTest(port=port), harness.Server({"APP_PORT": port}) as srv:
                self.assertGreater(srv.port, 0)
                self.assertEqual(srv.request("GET", "/metrics").status, 401)

    def test_empty_basic_auth_settings_warn_once(self):
        # Through the logger when it writes warnings, else on standard error.
        for logger, stream in (({}, "stderr"),
                               ({"LOGGER_STDOUT_ENABLED": "true",
                                 "LOGGER_STDOUT_LEVEL": "WARN"}, "stdout")):
            with self.subTest(stream=stream):
                with harness.Server({"BASIC_AUTH_PASSWORD": "", **logger}) as srv:
                    srv.request("GET", "/metrics")
                    lines = [l for l in getattr(srv, stream)().splitlines()
                             if "BASIC_AUTH_PASSWORD" in l]
                    self.assertEqual(len(lines), 1, srv.stderr() + srv.stdout())
                    if stream == "stdout":
                        record = json.loads(lines[0])
                        self.assertEqual(record["level"], "WARN")
                        self.assertIn("metrics page locked", record["msg"])

if __name__ == "__main__":
    unittest.main()
