"""Two instances of the real binary on one database behind Debian's nginx as a load balancer on
loopback: the author's flow through the balancer. A token issued by one instance opens the admin
area on the other (tokens are stateless); after an edit, the instance that saved it serves the
new article page while the other's cache serves the old one until it expires."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import test_admin
import test_content

NGINX = "/usr/sbin/nginx"
EXPIRY = 5  # seconds a cached page lives on each instance


class Balancer:
    """nginx in a temporary prefix, round robin over the given ports; each answer names the
    instance that gave it in X-Upstream."""

    def __init__(self, ports):
        self.dir = tempfile.mkdtemp(prefix="quillbook-nginx-")
        self.port = harness.free_port()
        servers = "\n".join(f"    server 127.0.0.1:{p};" for p in ports)
        temp = "\n".join(f"  {k}_temp_path {self.dir}/{k};"
                         for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
{temp}
  upstream quillbook {{
{servers}
  }}
  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      proxy_pass http://quillbook;
      proxy_next_upstream off;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      add_header X-Upstream $upstream_addr always;
    }}
  }}
}}
""")
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-e", f"{self.dir}/error.log",
                                      "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + self.error_log())
            try:
                harness.socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not listen: " + self.error_log())

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""


class Via:
    """Requests to the balancer, as harness.Server makes them."""
    request = harness.Server.request

    def __init__(self, port):
        self.port = port


class SeveralInstances(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(NGINX):
            raise unittest.SkipTest("nginx is not installed (scripts/deps.sh installs it)")
        cls.db = test_admin.Database()
        cls.db.sql(test_content.FIXTURE)
        settings = {**cls.db.settings(), "JWT_SECRET_KEY": test_admin.SECRET,
                    "JWT_COOKIE": "token", "JWT_LIFETIME": "1h",
                    "CACHE_DEFAULT_EXPIRATION": f"{EXPIRY}s", "CACHE_CLEANUP_INTERVAL": "500ms"}
        cls.servers = [harness.Server(settings).start() for _ in range(2)]
        cls.names = {f"127.0.0.1:{s.port}" for s in cls.servers}
        cls.lb = Balancer([s.port for s in cls.servers]).__enter__()
        cls.via = Via(cls.lb.port)

    @classmethod
    def tearDownClass(cls):
        cls.lb.__exit__(None, None, None)
        for s in cls.servers:
            s.stop()
        cls.db.drop()

    def each_instance(self, method, path, headers=None, body=None):
        """Requests through the balancer until both instances have answered; {instance: last
        answer}."""
        seen = {}
        for _ in range(8):
            r = self.via.request(method, path, headers, body)
            seen[r.header("X-Upstream")] = r
            if set(seen) == self.names:
                return seen
        self.fail(f"the balancer reached only {sorted(seen)}")

    def test_sign_in_holds_on_both_and_the_other_cache_is_stale_until_expiry(self):
        body = urllib.parse.urlencode({"username": test_admin.AUTHOR,
                                       "password": test_admin.PASSWORD}).encode()
        r = self.via.request("POST", "/admin/login", test_admin.FORM, body)
        self.assertEqual(r.status, 302, r.text)
        cookie = {"Cookie": r.header("Set-Cookie").split(";", 1)[0]}
        for instance, r in self.each_instance("GET", "/admin", cookie).items():
            self.assertEqual(r.status, 200, f"{instance} refused the other's token")
            self.assertIn("/admin/article/edit/1", r.text)

        # Both instances cache the article page just before the edit.
        cached_at = time.monotonic()
        old = self.each_instance("GET", "/article/first")
        for r in old.values():
            self.assertEqual(r.status, 200)
            self.assertIn("Первая", r.text)
        fields = test_content.article_fields(title="Переписанная", is_active="on", tags=[1, 2])
        r = self.via.request("POST", "/admin/article/edit/1", {**test_admin.FORM, **cookie},
                             urllib.parse.urlencode(fields).encode())
        self.assertEqual(r.status, 302, r.text)
        saved_by = r.header("X-Upstream")

        pages = self.each_instance("GET", "/article/first")
        self.assertLess(time.monotonic() - cached_at, EXPIRY, "too slow to see the stale page")
        other = (self.names - {saved_by}).pop()
        self.assertIn("Переписанная", pages[saved_by].text)
        self.assertIn("Первая", pages[other].text)
        self.assertNotIn("Переписанная", pages[other].text)

        time.sleep(EXPIRY + 1)
        for instance, r in self.each_instance("GET", "/article/first").items():
            self.assertIn("Переписанная", r.text, f"{instance} after expiry")


if __name__ == "__main__":
    unittest.main()
