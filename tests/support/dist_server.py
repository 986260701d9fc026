#!/usr/bin/env python3
# A loopback download server standing in for a software distribution server. Usage:
#   dist_server.py ROOT
# Prints its port on the first line, then answers GET /{variant}/{path...}:
#   bytes-N/...     N zero bytes (with Content-Length)
#   cut/NAME        ROOT/cut/NAME announced 1000 bytes longer than it is, then the connection closes
#   stall/NAME      the first KiB of ROOT/stall/NAME, then nothing for a minute
#   redirect/...    302 to /elsewhere/... with a body of its own
#   status-C/...    status C
#   V/.../NAME      the file ROOT/V/NAME (the last path component), else 404
# and GET /__count/{variant}: how many downloads of that variant were asked for so far.
import http.server, os, sys, threading, time

root = sys.argv[1]
counts = {}
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass

    def head_only(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        variant, name = parts[0], parts[-1]
        if variant == "__count":
            with lock: body = str(counts.get(parts[1], 0)).encode()
            self.head_only(200, len(body))
            self.wfile.write(body)
            return
        with lock: counts[variant] = counts.get(variant, 0) + 1
        try:
            if variant.startswith("bytes-"):
                size = int(variant[6:])
                self.head_only(200, size)
                block = b"\0" * (1 << 20)
                while size > 0:
                    n = min(size, len(block))
                    self.wfile.write(block[:n])
                    size -= n
                return
            if variant.startswith("status-"):
                self.head_only(int(variant[7:]), 0)
                return
            if variant == "redirect":
                body = b"moved"
                self.head_only(302, len(body), [("Location", "/elsewhere/" + name)])
                self.wfile.write(body)
                return
            path = os.path.join(root, variant, name)
            if not os.path.isfile(path):
                self.head_only(404, 0)
                return
            data = open(path, "rb").read()
            if variant == "cut":
                self.head_only(200, len(data) + 1000)
                self.wfile.write(data)
                self.close_connection = True
                return
            if variant == "stall":
                self.head_only(200, len(data))
                self.wfile.write(data[:1024])
                self.wfile.flush()
                time.sleep(60)
                return
            self.head_only(200, len(data))
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
