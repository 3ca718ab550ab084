#!/usr/bin/env python3
"""A STAND-IN for the platform's discovery service, for scripts/demo only.

It accepts every registration (identifier 1), says every registered service is visible,
answers heartbeats and withdrawals, and writes one line per call to its log file. It keeps no
state and checks nothing: it exists so that the demo shows the service registering and
beating without the real platform beside it.

    demo-discovery-standin.py PORT LOGFILE
"""
import http.server
import sys


class StandIn(http.server.BaseHTTPRequestHandler):
    def answer(self, body=b"{}"):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):  # registration
        self.answer(b'{"uuid":1}')

    do_GET = do_PUT = do_DELETE = answer  # visibility, heartbeat, withdrawal

    def log_message(self, fmt, *args):
        with open(sys.argv[2], "a") as log:
            log.write("%s %s\n" % (self.log_date_time_string(), fmt % args))


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), StandIn).serve_forever()
