#!/usr/bin/env python3
"""A loopback HTTP(S) server for the support-delivery tests.

Usage: record_server.py PORT_FILE LOG_FILE [CERT KEY]
Binds 127.0.0.1 on a free port, writes the port to PORT_FILE, and records
every request (method, path, headers, body as hex) as one JSON line in
LOG_FILE. The answer depends on the path. It stops by itself after 40
requests or 60 seconds.
"""
import http.server
import json
import ssl
import sys
import threading

port_file, log_file = sys.argv[1], sys.argv[2]
cert = sys.argv[3] if len(sys.argv) > 4 else None
key = sys.argv[4] if len(sys.argv) > 4 else None

ANSWERS = {
    "/ok/api/feature-request.php": (200, b'{"success":true}'),
    "/created/api/feature-request.php": (201, b'{"success":true}'),
    "/string/api/feature-request.php": (200, b'{"success":"true"}'),
    "/fail/api/feature-request.php": (500, b'{"error":"database\\nunavailable"}'),
    "/moved/api/feature-request.php": (302, b""),
    "/downloads/rov-urirav/halvoren-rov-urirav.txt": (200, b"v1.7.0\r\n"),
}

count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def record(self, body):
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k: v for k, v in self.headers.items()},
                                "body_hex": body.hex()}) + "\n")

    def answer(self):
        global count
        count += 1
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        self.record(body)
        status, reply = ANSWERS.get(self.path, (404, b"not here"))
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        if count >= 40:
            threading.Thread(target=self.server.shutdown).start()

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
stopper = threading.Timer(60, server.shutdown)
stopper.daemon = True
stopper.start()
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
