#!/usr/bin/env python3
"""An ACME server on loopback that misbehaves in one chosen way, for the client's tests.

    hostile_acme.py <mode> <cert.pem> <key.pem> <work dir>

Prints its port, then serves HTTPS until it is ended. Modes:
  deep        the directory is a megabyte of nested brackets
  many-authz  an order with 20,000 authorizations
  due         a well-behaved server whose certificates are signed by <cert>/<key> for one day
  stall       accepts each request and never answers it
Every request's method and path is appended to <work dir>/requests.log.
"""
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

mode, cert_file, key_file, work = sys.argv[1:5]
log_lock = threading.Lock()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def send(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Replay-Nonce", "nonce-%d" % threading.get_ident())
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer(self):
        with log_lock, open(os.path.join(work, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if mode == "stall":
            threading.Event().wait()
        base = self.base()
        if self.path == "/dir":
            if mode == "deep":
                return self.send(200, b"[" * ((1 << 20) - 16))
            directory = {"newNonce": base + "/nonce", "newAccount": base + "/account",
                         "newOrder": base + "/order"}
            return self.send(200, json.dumps(directory).encode())
        if self.path == "/nonce":
            return self.send(200)
        if self.path == "/account":
            return self.send(201, b'{"status":"valid"}', headers=[("Location", base + "/acct/1")])
        order = {"status": "ready", "finalize": base + "/finalize",
                 "authorizations": [base + "/authz/%d" % i
                                    for i in range(20000 if mode == "many-authz" else 1)]}
        if self.path == "/order":
            return self.send(201, json.dumps(order).encode(),
                             headers=[("Location", base + "/order/1")])
        if self.path.startswith("/authz/"):
            return self.send(200, b'{"status":"valid","identifier":{"type":"dns","value":"x"}}')
        if self.path == "/finalize":
            payload = json.loads(b64url_decode(json.loads(body)["payload"]))
            csr = os.path.join(work, "request.der")
            with open(csr, "wb") as f:
                f.write(b64url_decode(payload["csr"]))
            chain = subprocess.run(
                ["openssl", "x509", "-req", "-inform", "DER", "-in", csr, "-CA", cert_file,
                 "-CAkey", key_file, "-days", "1"], capture_output=True, check=True).stdout
            with open(os.path.join(work, "chain.pem"), "wb") as f:
                f.write(chain)
            order.update(status="valid", certificate=base + "/cert")
            return self.send(200, json.dumps(order).encode())
        if self.path == "/cert":
            with open(os.path.join(work, "chain.pem"), "rb") as f:
                return self.send(200, f.read(), "application/pem-certificate-chain")
        return self.send(404, b'{"type":"urn:ietf:params:acme:error:malformed"}')

    do_GET = do_HEAD = do_POST = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert_file, key_file)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
