"""Start-up of the logger and the mail client from the settings, against the real binary."""

import re
import socket
import threading
import unittest

import harness

FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")


class MailListener:
    """A loopback port that counts the connections made to it and answers none of them."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sock.close()


def mail_settings(port, **extra):
    settings = {
        "SMTP_HOST": "127.0.0.1",
        "SMTP_PORT": str(port),
        "SMTP_USER": "blog@example.org",
        "SMTP_PASSWORD": "mail-test-password",
        "LOGGER_EMAIL_LEVEL": "debug",
        "LOGGER_EMAIL_SUBJECT": "quillbook log",
        "LOGGER_EMAIL_RECIPIENT": "ops@example.org",
        "LOGGER_STDOUT_ENABLED": "true",
        "LOGGER_STDOUT_LEVEL": "debug",
    }
    settings.update(extra)
    return settings


class LoggerStartup(unittest.TestCase):
    def test_complete_mail_settings_with_mail_logging_off_start_and_mail_nothing(self):
        with MailListener() as mail:
            settings = mail_settings(mail.port, LOGGER_EMAIL_ENABLED="false")
            with harness.Server(settings) as srv:
                for path in ("/", "/en", "/no-such-page", "/admin"):
                    srv.request("GET", path)
            self.assertEqual(mail.connections, 0)

    def test_complete_mail_settings_hand_the_logger_a_client(self):
        # Without a client this start-up would stop with "empty SMTP client".
        with MailListener() as mail:
            with harness.Server(mail_settings(mail.port, LOGGER_EMAIL_ENABLED="true")) as srv:
                self.assertLess(srv.request("GET", "/").status, 500)

    def test_mail_logging_without_its_parts_stops_start_up(self):
        cases = [
            ("no SMTP_PORT", {"SMTP_PORT": ""}, "can't init logger service: empty SMTP client"),
            ("no SMTP_USER", {"SMTP_USER": ""}, "can't init logger service: empty SMTP client"),
            ("no recipient", {"LOGGER_EMAIL_RECIPIENT": ""},
             "can't init logger service: empty recipient"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                settings = mail_settings(1, LOGGER_EMAIL_ENABLED="true")
                settings.update(change)
                settings = {k: v for k, v in settings.items() if v != ""}
                with harness.settings_file(settings) as path:
                    proc = harness.run_binary(["-config", path])
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stdout, "")
                m = FATAL.match(proc.stderr)
                self.assertIsNotNone(m, f"not one fatal line: {proc.stderr!r}")
                self.assertEqual(m.group(1), message)


if __name__ == "__main__":
    unittest.main()
