#!/usr/bin/env python3
"""The web service of the sample configuration's outgoing HTTP connector.

Answers every GET and POST with 200 "OK" and prints one line per request
(its request line and, for a POST, its body), so a message sent to
http-out is delivered and can be seen.  Usage: http-sink.py [port]
(default 10003); it listens on 127.0.0.1 only.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self, body=b""):
        line = self.requestline
        if body:
            line += " " + body.decode("latin-1")
        print(line, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def do_GET(self):
        self._answer()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self._answer(self.rfile.read(length))

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(args) > 1 or (args and not args[0].isdigit()):
        print("usage: http-sink.py [port]", file=sys.stderr)
        return 2
    port = int(args[0]) if args else 10003
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("Starting http-sink on 127.0.0.1:%d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
