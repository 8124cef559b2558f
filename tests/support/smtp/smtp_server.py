#!/usr/bin/python3
"""A real SMTP server for the tests (aiosmtpd), with several listeners on
loopback, each configured as a case needs (STARTTLS with a trusted or an
untrusted certificate, implicit TLS, AUTH PLAIN/LOGIN/XOAUTH2 or none).

It records, one JSON object per line:
  events.jsonl    every command a client sent (AUTH only with its mechanism
                  name, never with its data) and every AUTH outcome;
  messages.jsonl  every accepted message: listener, envelope, the login, and
                  the DATA bytes (Base64) exactly as received.
When every listener is up it writes ready.json with their ports.

usage: smtp_server.py CONFIG_JSON
"""
import asyncio
import base64
import json
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING

CONFIG = json.load(open(sys.argv[1]))
DIR = CONFIG["dir"]
EVENTS = open(os.path.join(DIR, "events.jsonl"), "a", buffering=1)
MESSAGES = open(os.path.join(DIR, "messages.jsonl"), "a", buffering=1)


def record(listener, kind, **fields):
    EVENTS.write(json.dumps(dict(listener=listener, event=kind, **fields)) + "\n")


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class Handler:
    def __init__(self, listener):
        self.listener = listener

    async def handle_DATA(self, server, session, envelope):
        login = session.login_data.decode() if isinstance(session.login_data, bytes) else str(session.login_data or "")
        MESSAGES.write(json.dumps(dict(
            listener=self.listener, mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
            mail_options=envelope.mail_options, login=login,
            data=base64.b64encode(envelope.original_content).decode())) + "\n")
        return "250 Message accepted for delivery"

    # The bearer-token mechanism, answering a wrong token the way the big
    # providers do: a JSON report as a challenge, then a refusal.
    async def auth_XOAUTH2(self, server, args):
        if len(args) == 1:
            blob = await server.challenge_auth("")
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = blob.split(b"\x01")
        ok = (len(fields) == 4 and fields[2:] == [b"", b""]
              and fields[0] == b"user=" + CONFIG["oauth_user"].encode()
              and fields[1] == b"auth=Bearer " + CONFIG["oauth_token"].encode())
        record(self.listener, "AUTH-RESULT", mechanism="XOAUTH2", ok=ok)
        if ok:
            return AuthResult(success=True, handled=False,
                              auth_data=LoginPassword(CONFIG["oauth_user"].encode(), b""))
        answer = await server.challenge_auth(json.dumps(
            {"status": "401", "schemes": "bearer", "scope": "https://mail.example.org/"}))
        if answer is MISSING:  # the client gave up with "*": 501 already sent
            record(self.listener, "*", arg="", tls=True)
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False, message="535 5.7.8 Username and Password not accepted")


def authenticator(listener):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == CONFIG["user"].encode()
              and auth_data.password == CONFIG["password"].encode())
        record(listener, "AUTH-RESULT", mechanism=mechanism, ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


class RecordingSMTP(SMTP):
    """Records each command line by its name (and the addresses of MAIL and
    RCPT), and answers a stray "*" (the cancel of an AUTH) as a server that
    knows it would. Prompts for LOGIN as the common servers word them."""

    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"

    def __init__(self, listener, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.listener = listener
        for name, method in list(self._smtp_methods.items()):
            self._smtp_methods[name] = self._recorded(name, method)
        self._smtp_methods["*"] = self._recorded("*", self._star)

    def _recorded(self, name, method):
        async def wrapper(arg):
            detail = ""
            if name in ("MAIL", "RCPT") and arg:
                detail = arg
            elif name == "AUTH" and arg:
                detail = arg.split()[0]  # the mechanism; never the credentials
            tls = self._tls_protocol is not None or (
                self.transport is not None and self.transport.get_extra_info("ssl_object") is not None)
            record(self.listener, name, arg=detail, tls=tls)
            return await method(arg)
        return wrapper

    async def _star(self, arg):
        await self.push("501 5.7.0 Auth aborted")


def free_socket(port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(64)
    sock.setblocking(False)
    return sock


async def main():
    loop = asyncio.get_running_loop()
    ready = {"ports": {}, "skipped": {}}
    trusted = tls_context(CONFIG["cert"], CONFIG["key"])
    untrusted = tls_context(CONFIG["untrusted_cert"], CONFIG["untrusted_key"])
    for spec in CONFIG["listeners"]:
        name = spec["name"]
        starttls = {"trusted": trusted, "untrusted": untrusted}.get(spec.get("starttls"))
        implicit = trusted if spec.get("implicit") else None
        kwargs = dict(
            tls_context=starttls,
            auth_require_tls=spec.get("auth_require_tls", True),
            auth_exclude_mechanism=spec.get("exclude", []),
            authenticator=authenticator(name) if spec.get("auth", True) else None,
            hostname="localhost",
            data_size_limit=64 * 1024 * 1024,
        )
        if not spec.get("auth", True):
            kwargs["auth_exclude_mechanism"] = ["PLAIN", "LOGIN", "XOAUTH2"]
        try:
            sock = free_socket(spec.get("port", 0))
        except OSError as e:
            ready["skipped"][name] = "cannot listen on port %s: %s" % (spec.get("port", 0), e)
            continue
        factory = (lambda n=name, k=kwargs: RecordingSMTP(n, Handler(n), **k))
        await loop.create_server(factory, sock=sock, ssl=implicit)
        ready["ports"][name] = sock.getsockname()[1]
    tmp = os.path.join(DIR, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, os.path.join(DIR, "ready.json"))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
