#!/usr/bin/python3
"""An SMTP server for the tests: stores every message it accepts in a folder.

Usage: smtp_store.py PORT FOLDER [--listen ADDRESS] [--refuse-every-other]
                     [--refuse-marked REPLY] [--refuse-recipient ADDRESS]
                     [--starttls CERT KEY | --tls CERT KEY] [--auth LOGIN PASSWORD]

It listens on ADDRESS (127.0.0.1 when not given; ::1 for IPv6 only) at PORT; with PORT 0 it
takes a free port itself. Once it accepts connections it prints "ready PORT".

Each accepted message is written as NNNNNN.eml (the bytes as received after the end of DATA,
dot-stuffing removed) beside NNNNNN.env (the sender on the first line, one recipient a line).
The .eml file appears last and whole, so a reader never sees half a message. With
--refuse-every-other the second, fourth, ... DATA is answered with 554 and nothing is stored.
With --refuse-marked, the DATA of every message holding the line "X-Test-Refuse: yes" is
answered with REPLY (its escapes such as \\x1b made the bytes they name) and nothing is stored. With
--refuse-recipient, RCPT TO that ADDRESS is answered "550 5.1.1 No such user here".
--starttls offers STARTTLS and refuses MAIL before it; --tls speaks TLS from the first byte.
--auth requires AUTH (PLAIN or LOGIN, offered only over TLS) with that login and password
before MAIL. EHLO offers PIPELINING. The sessions opened and wholly ended are counted beside FOLDER (see Sessions).
Runs until SIGTERM or SIGINT.
"""
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


class Sessions:
    """Counts the sessions opened and those wholly ended (their handling finished, a message
    received before the client went stored or dropped for good), in FOLDER/../sessions as
    "OPENED ENDED", replaced whole at each change."""

    def __init__(self, path):
        self.path = path
        self.opened = 0
        self.ended = 0
        self.write()

    def write(self):
        with open(self.path + ".part", "w", encoding="ascii") as part:
            part.write("%d %d\n" % (self.opened, self.ended))
        os.rename(self.path + ".part", self.path)

    def open(self):
        self.opened += 1
        self.write()

    def end(self, _task=None):
        self.ended += 1
        self.write()


class LongLineSMTP(SMTP):
    # The tests send lines far beyond the 1000 characters the mail standard allows, and
    # expect them back unchanged.
    line_length_limit = 1 << 20

    def __init__(self, handler, sessions, **kwargs):
        super().__init__(handler, **kwargs)
        self.sessions = sessions

    def connection_made(self, transport):
        self.sessions.open()
        super().connection_made(transport)
        self._handler_coroutine.add_done_callback(self.sessions.end)


class StoreController(Controller):
    def __init__(self, handler, sessions, **kwargs):
        super().__init__(handler, **kwargs)
        self.sessions = sessions

    def factory(self):
        return LongLineSMTP(self.handler, self.sessions, **self.SMTP_kwargs)

    async def _listen(self):
        server = await self.loop.create_server(self._factory_invoker, host=self.hostname,
                                               port=self.port, ssl=self.ssl_context)
        # Port 0 leaves the choice to the system: the port bound is the one to name.
        self.port = server.sockets[0].getsockname()[1]
        return server

    def _create_server(self):
        return self._listen()


MARK = b"\r\nX-Test-Refuse: yes\r\n"


class Store:
    def __init__(self, folder, refuse_every_other, refuse_marked=None, refuse_recipient=None):
        self.folder = folder
        self.refuse_every_other = refuse_every_other
        self.refuse_marked = refuse_marked
        self.refuse_recipient = refuse_recipient
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.refuse_recipient:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # Offered as the servers of mail providers do; the server reads one command at a time,
        # so commands sent ahead of their answers simply wait.
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        if self.refuse_every_other and self.count % 2 == 0:
            return "554 5.7.1 Refused by the test server"
        if self.refuse_marked and MARK in b"\r\n" + envelope.original_content:
            return self.refuse_marked
        base = os.path.join(self.folder, "%06d" % self.count)
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as env:
            env.write("\n".join([envelope.mail_from or ""] + list(envelope.rcpt_tos)) + "\n")
        with open(base + ".part", "wb") as part:
            part.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")
        return "250 2.0.0 Stored"


class Credentials:
    def __init__(self, login, password):
        self.login = login.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == self.login and auth_data.password == self.password
        # handled=False lets the server answer a refusal itself (535).
        return AuthResult(success=ok, handled=ok)


def option(args, name, count):
    """The count words after --name in args, or None when it is not there."""
    if name not in args:
        return None
    at = args.index(name) + 1
    return args[at:at + count]


def server_context(files):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(files[0], files[1])
    return context


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    args = sys.argv[3:]
    refuse = "--refuse-every-other" in args
    settings = {"data_size_limit": None}
    starttls = option(args, "--starttls", 2)
    if starttls:
        settings.update(tls_context=server_context(starttls), require_starttls=True)
    tls = option(args, "--tls", 2)
    if tls:
        settings["ssl_context"] = server_context(tls)
    auth = option(args, "--auth", 2)
    if auth:
        # On a connection that is TLS from the start, AUTH needs no STARTTLS first.
        settings.update(authenticator=Credentials(*auth), auth_required=True,
                        auth_require_tls=not tls)
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    sessions = Sessions(os.path.join(os.path.dirname(folder), "sessions"))
    listen = option(args, "--listen", 1)
    marked = option(args, "--refuse-marked", 1)
    if marked:
        marked = [marked[0].encode("latin-1").decode("unicode_escape")]
    recipient = option(args, "--refuse-recipient", 1)
    store = Store(folder, refuse, marked[0] if marked else None,
                  recipient[0] if recipient else None)
    controller = StoreController(store, sessions,
                                 hostname=listen[0] if listen else "127.0.0.1", port=port,
                                 **settings)
    controller.start()
    print("ready %d" % controller.port, flush=True)
    signal.sigwait(stop)
    controller.stop()


if __name__ == "__main__":
    main()
