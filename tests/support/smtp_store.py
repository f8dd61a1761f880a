#!/usr/bin/python3
"""An SMTP server for the tests: stores every message it accepts in a folder.

Usage: smtp_store.py PORT FOLDER [--refuse-every-other]

Each accepted message is written as NNNNNN.eml (the bytes as received after the end of DATA,
dot-stuffing removed) beside NNNNNN.env (the sender on the first line, one recipient a line).
The .eml file appears last and whole, so a reader never sees half a message. With
--refuse-every-other the second, fourth, ... DATA is answered with 554 and nothing is stored.
Runs until SIGTERM or SIGINT.
"""
import os
import signal
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class LongLineSMTP(SMTP):
    # The tests send lines far beyond the 1000 characters the mail standard allows, and
    # expect them back unchanged.
    line_length_limit = 1 << 20


class StoreController(Controller):
    def factory(self):
        return LongLineSMTP(self.handler, **self.SMTP_kwargs)


class Store:
    def __init__(self, folder, refuse_every_other):
        self.folder = folder
        self.refuse_every_other = refuse_every_other
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        if self.refuse_every_other and self.count % 2 == 0:
            return "554 5.7.1 Refused by the test server"
        base = os.path.join(self.folder, "%06d" % self.count)
        with open(base + ".env", "w", encoding="utf-8", errors="surrogateescape") as env:
            env.write("\n".join([envelope.mail_from or ""] + list(envelope.rcpt_tos)) + "\n")
        with open(base + ".part", "wb") as part:
            part.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")
        return "250 2.0.0 Stored"


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    refuse = "--refuse-every-other" in sys.argv[3:]
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    controller = StoreController(Store(folder, refuse), hostname="127.0.0.1", port=port,
                                 data_size_limit=None)
    controller.start()
    print("ready", flush=True)
    signal.sigwait(stop)
    controller.stop()


if __name__ == "__main__":
    main()
