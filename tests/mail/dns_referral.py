#!/usr/bin/python3
"""A name server for the mail tests (dnslib) that answers every question with a
referral: no answer, and one NS record naming NSHOST in the authority section.

  dns_referral.py ADDRESS PORT NSHOST
Prints READY once it listens; ends on SIGTERM.
"""
import signal
import sys
import threading

from dnslib import NS, QTYPE, RR, DNSRecord
from dnslib.server import BaseResolver, DNSLogger, DNSServer


class Referral(BaseResolver):
    def __init__(self, nshost):
        self.nshost = nshost

    def resolve(self, request, handler):
        reply = request.reply()
        reply.add_auth(RR(request.q.qname, QTYPE.NS, rdata=NS(self.nshost), ttl=60))
        return reply


def main():
    address, port, nshost = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    quiet = DNSLogger(log="-recv,-send,-request,-reply,-truncated,-error,-data")
    server = DNSServer(Referral(nshost), address=address, port=port, logger=quiet)
    server.start_thread()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *args: done.set())
    print("READY", flush=True)
    done.wait()
    server.stop()


if __name__ == "__main__":
    main()
