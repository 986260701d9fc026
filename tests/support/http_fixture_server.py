#!/usr/bin/env python3
# A loopback HTTP(S) server for client tests. Prints its port on the first line, then serves:
#   /ok     200 "hello"          /echo   200 with the request's method, headers and body as text
#   /big    200 with 2 MiB       /slow   waits 10 s before answering
#   /redirect?code=C&to=URL      answers C with Location URL
#   /cut    announces 1000 bytes, sends 10 and closes    /stall  sends 10 of 1000 bytes, then waits 10 s
#   /api/public/endpoints        the discovery answer naming this server, with the text of
#                                FIXTURE_ENDPOINTS_EXTRA added inside the object
#   /api/v1/health/ready         200, or 503 while FIXTURE_READY_FILE names a missing file
#   /status/C/...                answers status C with a body and a Location header
#   /size/N/...                  200 with N bytes
#   /broken/...                  a head promising 100 bytes, then 10 and the connection closed
#   /mcp                         200 as an MCP server: the request echoed, session headers
# With "--tls CERT KEY" it speaks TLS with that certificate.
import http.server, os, ssl, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Fixture", "yes")
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/ok": self.answer(b"hello")
        elif self.path == "/big": self.answer(b"x" * (2 * 1024 * 1024))
        elif self.path == "/slow":
            time.sleep(10)
            self.answer(b"late")
        elif self.path in ("/cut", "/stall"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            if self.path == "/stall": time.sleep(10)
            self.close_connection = True
        elif self.path == "/api/public/endpoints":
            port = self.server.server_address[1]
            extra = os.environ.get("FIXTURE_ENDPOINTS_EXTRA", "")
            self.answer(('{"api_url": "http://127.0.0.1:%d/api", "ws_url": "ws://127.0.0.1:%d/ws"%s}' % (port, port, extra)).encode())
        elif self.path == "/api/v1/health/ready":
            ready = os.environ.get("FIXTURE_READY_FILE")
            self.answer(b"ok" if not ready or os.path.exists(ready) else b"starting", 200 if not ready or os.path.exists(ready) else 503)
        elif self.path.startswith("/redirect?"):
            from urllib.parse import urlparse, parse_qs
            q = parse_qs(urlparse(self.path).query)
            self.send_response(int(q["code"][0]))
            self.send_header("Location", q["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
            self.send_response(code)
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"oops")
        elif self.path.startswith("/size/"):
            self.answer(b"y" * int(self.path.split("/")[2]))
        elif self.path.startswith("/broken"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif self.path == "/mcp":
            out = (self.command + "\n" + "\n".join(k.lower() + ": " + v for k, v in self.headers.items()) + "\n\n").encode() + body
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Mcp-Session-Id", "s-1")
            self.send_header("Mcp-Protocol-Version", "2025-06-18")
            self.send_header("X-Other", "dropped")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
        elif self.path.startswith("/echo"):
            lines = [self.command + " " + self.path] + [k + ": " + v for k, v in self.headers.items()] + [body.decode()]
            self.answer("\n".join(lines).encode())
        else: self.answer(b"none", 404)
    do_GET = do_POST = do_PUT = do_DELETE = handle_any

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) == 4 and sys.argv[1] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
