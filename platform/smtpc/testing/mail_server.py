"""A real SMTP server for the mail tests: STARTTLS required, AUTH LOGIN required under TLS.

Usage: mail_server.py CERT KEY USER PASSWORD OUTDIR
Prints "PORT <n>" once it accepts connections; writes each accepted mail to OUTDIR/<n>.json.
"""
import asyncio
import json
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

cert, key, user, password, outdir = sys.argv[1:6]


class LoginSMTP(SMTP):
    # The prompts most servers use.
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "login": session.login_data.decode() if session.login_data else None,
            "tls": session.ssl is not None,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        path = os.path.join(outdir, f"{self.count}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (
        isinstance(auth_data, LoginPassword)
        and auth_data.login.decode() == user
        and auth_data.password.decode() == password
    )
    # handled=False lets the server answer a failure with its own 535.
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class LoginController(Controller):
    def factory(self):
        return LoginSMTP(self.handler, **self.SMTP_kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(cert, key)
port = free_port()
controller = LoginController(
    Handler(),
    hostname="127.0.0.1",
    port=port,
    tls_context=tls,
    require_starttls=True,
    authenticator=authenticate,
    auth_required=True,
    auth_require_tls=True,
)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller.start()
print(f"PORT {port}", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
