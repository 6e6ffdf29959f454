#!/usr/bin/python3
"""SMTP peer for the agent's tests: aiosmtpd with implicit TLS (or STARTTLS, or plain
SMTP without it) and AUTH on a free loopback port. Prints the port on stdout once it
listens, appends one JSON line per DATA attempt to the record file and one per AUTH
attempt to the record file with ".auth" added, and ends when stdin closes or on
SIGTERM."""

import argparse
import asyncio
import json
import logging
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, path, reject, reply):
        self.path = path
        self.reject = reject
        self.reply = reply

    def write(self, record):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "login": (session.auth_data.login.decode()
                      if isinstance(session.auth_data, LoginPassword) else ""),
            "tls": server.transport.get_extra_info("cipher") is not None,
            "accepted": self.reject <= 0,
        }
        self.write(record)
        if self.reject > 0:
            self.reject -= 1
            return self.reply
        return "250 OK"


def main():
    # Implicit TLS makes AUTH without STARTTLS safe; the library warns regardless.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--reject", type=int, default=0)
    parser.add_argument("--reject-reply", default="451 4.3.0 Try again later")
    parser.add_argument("--tls", choices=["implicit", "starttls", "plain"], default="implicit")
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    recorder = Recorder(args.record, args.reject, args.reject_reply)

    def authenticator(server, session, envelope, mechanism, data):
        recorder.path, path = args.record + ".auth", recorder.path
        recorder.write({
            "login": data.login.decode() if isinstance(data, LoginPassword) else "",
            "tls": server.transport.get_extra_info("cipher") is not None,
        })
        recorder.path = path
        ok = (isinstance(data, LoginPassword) and data.login == args.user.encode()
              and data.password == args.password.encode())
        return AuthResult(success=ok, handled=False, auth_data=data)

    async def serve():
        loop = asyncio.get_running_loop()
        stop = loop.create_future()

        def finish():
            if not stop.done():
                stop.set_result(None)

        def stdin_readable():
            if not sys.stdin.buffer.read1(1024):
                finish()

        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, finish)
        loop.add_reader(sys.stdin.fileno(), stdin_readable)
        # STARTTLS: nothing but EHLO before the upgrade. Plain: no STARTTLS offered
        # and AUTH accepted in the clear, so that a client that would send its
        # password without TLS is caught doing it.
        options = {
            "implicit": {"auth_require_tls": False},
            "starttls": {"tls_context": context, "require_starttls": True,
                         "auth_require_tls": True},
            "plain": {"auth_require_tls": False},
        }[args.tls]
        server = await loop.create_server(
            lambda: SMTP(recorder, hostname="localhost", authenticator=authenticator,
                         auth_required=True, **options),
            host="127.0.0.1", port=0, ssl=context if args.tls == "implicit" else None)
        print(server.sockets[0].getsockname()[1], flush=True)
        await stop
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
