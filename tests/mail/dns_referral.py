#!/usr/bin/python3
"""A name server for the mail tests (dnslib) that answers every question with a
referral: no answer, and one NS record naming NSHOST in the authority section.

  dns_referral.py ADDRESS PORT NSHOST
Prints READY once it listens; ends on SIGTERM.
"""
import sys

from dnslib import NS, QTYPE, RR, DNSRecord
from dnslib.server import BaseResolver, DNSLogger, DNSServer

from peer_life import serve_until_terminated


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
    serve_until_terminated(server.start_thread, server.stop)


if __name__ == "__main__":
    main()
