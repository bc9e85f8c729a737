"""A real mail server for the mail client's tests, on 127.0.0.1 only.

Modes: implicit TLS, STARTTLS (sign-in offered only after the upgrade) and
plain (sign-in allowed without TLS, for the loopback case). Every accepted
message is appended as one JSON line to --out. Prints "ready" once it
accepts connections and runs until SIGTERM or its --lifetime ends.
"""
import argparse
import json
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, out, implicit_tls):
        self.out = out
        self.implicit_tls = implicit_tls

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "content": envelope.original_content.decode("utf-8", "replace"),
            "auth_user": auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None,
            "tls": self.implicit_tls or session.ssl is not None,
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return "250 Message accepted for delivery"


def account(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["tls", "starttls", "plain"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--login-only", action="store_true", help="offer AUTH LOGIN and not PLAIN")
    p.add_argument("--lifetime", type=float, default=300)
    a = p.parse_args()

    context = None
    if a.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
    kwargs = dict(authenticator=account(a.user, a.password), hostname="127.0.0.1", port=a.port)
    if a.login_only:
        kwargs["auth_exclude_mechanism"] = ["PLAIN"]
    if a.mode == "tls":
        # The server counts only STARTTLS as encryption; here TLS starts
        # with the connection.
        kwargs["ssl_context"] = context
        kwargs["auth_require_tls"] = False
    elif a.mode == "starttls":
        kwargs["tls_context"] = context
    else:
        kwargs["auth_require_tls"] = False
    controller = Controller(Recorder(a.out, a.mode == "tls"), **kwargs)
    controller.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print("ready", flush=True)
    stop.wait(a.lifetime)
    controller.stop()


if __name__ == "__main__":
    sys.exit(main())
