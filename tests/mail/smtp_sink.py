#!/usr/bin/python3
"""An SMTP server for the mail tests (aiosmtpd). Records what it gets in a folder:
a file ehlo-N for every EHLO or HELO, auth-N for every login attempt (the user name
in "login"), and a folder msg-N for every message accepted,
holding the files mail_from, rcpt_tos (one per line), data (as received) and login.

  smtp_sink.py HOST PORT DIR [--auth USER:PASS] [--plain-only] [--refuse CODE]
               [--refuse-rcpt ADDRESS] [--refuse-first N] [--tls CERT KEY]

--auth        require AUTH (LOGIN offered, and PLAIN) with these credentials
--plain-only  offer only AUTH PLAIN, and do not require it
--refuse      answer every RCPT with CODE (e.g. 550 or 451)
--refuse-rcpt refuse only RCPT of this address
--refuse-first refuse only the first N of those RCPTs, then accept them (a server that
              comes round: 421 then 250)
--tls         offer STARTTLS with this certificate and key (the file "tls" of a message
              tells whether it came over TLS)
--delay       wait this many seconds before answering EHLO, RCPT and DATA (a slow server)
Prints READY once it listens; ends on SIGTERM.
"""
import argparse
import asyncio
import itertools
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from peer_life import serve_until_terminated

counter = itertools.count()


def record(folder, kind, files):
    """Writes the files into a new entry, renamed into place when complete."""
    n = next(counter)
    tmp = os.path.join(folder, ".%s-%d" % (kind, n))
    os.mkdir(tmp)
    for name, content in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(content)
    os.rename(tmp, os.path.join(folder, "%s-%d" % (kind, n)))


class Sink:
    def __init__(self, folder, refuse, delay, refuse_rcpt=None, refuse_first=None):
        self.folder = folder
        self.refuse = refuse
        self.delay = delay
        self.refuse_rcpt = refuse_rcpt
        self.refuse_left = refuse_first

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        await asyncio.sleep(self.delay)
        record(self.folder, "ehlo", {"name": hostname.encode()})
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        record(self.folder, "ehlo", {"name": hostname.encode()})
        session.host_name = hostname
        return "250 sink"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        await asyncio.sleep(self.delay)
        if self.refuse and self.refuse_rcpt in (None, address) and self.refuse_left != 0:
            if self.refuse_left is not None:
                self.refuse_left -= 1
            return "%d refused by test sink" % self.refuse
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.delay)
        login = b""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login
        record(self.folder, "msg", {
            "mail_from": envelope.mail_from.encode(),
            "rcpt_tos": "".join(r + "\n" for r in envelope.rcpt_tos).encode(),
            "data": envelope.original_content,
            "login": login,
            "tls": b"1" if session.ssl else b"0",
        })
        return "250 Message accepted for delivery"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("folder")
    p.add_argument("--auth")
    p.add_argument("--plain-only", action="store_true")
    p.add_argument("--refuse", type=int)
    p.add_argument("--refuse-rcpt")
    p.add_argument("--refuse-first", type=int)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--delay", type=float, default=0)
    a = p.parse_args()
    kwargs = {"auth_require_tls": False}
    if a.auth:
        user, password = a.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            login = auth_data.login if isinstance(auth_data, LoginPassword) else b""
            record(a.folder, "auth", {"login": login})
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

        kwargs.update(authenticator=authenticator, auth_required=True)
    elif a.plain_only:
        kwargs.update(authenticator=lambda *args: AuthResult(success=True),
                      auth_required=False, auth_exclude_mechanism=["LOGIN"])
    if a.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*a.tls)
        kwargs.update(tls_context=context)
    controller = Controller(Sink(a.folder, a.refuse, a.delay, a.refuse_rcpt, a.refuse_first), hostname=a.host, port=a.port,
                            decode_data=False, **kwargs)
    serve_until_terminated(controller.start, controller.stop)


if __name__ == "__main__":
    main()
