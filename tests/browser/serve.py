"""The browser tests' own HTTP server on 127.0.0.1 (a free port).

It serves the files of one folder (only those listed, nothing above it), and,
for the reference app's test, documents on disk that the test registers by
name: GET /disk/<name> gives the file's bytes, PUT /disk/<name> replaces them
with the request body (through a temporary file and a rename, as the
browser's own file writer does). Every PUT is recorded, so the test sees
exactly what the page wrote.
"""
import http.server
import os
import threading
import urllib.parse

TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".png": "image/png"}


class Server:
    def __init__(self, folder, files):
        self.folder = folder
        self.files = set(files)
        self.disk = {}        # name -> host path
        self.writes = []      # (name, bytes) of every PUT, in order
        self.requests = []    # the path of every request, in order
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, code, body=b"", ctype="text/plain"):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def disk_path(self):
                path = urllib.parse.urlparse(self.path).path
                if not path.startswith("/disk/"):
                    return None, None
                name = urllib.parse.unquote(path[len("/disk/"):])
                with owner.lock:
                    return name, owner.disk.get(name)

            def do_GET(self):
                with owner.lock:
                    owner.requests.append(self.path)
                name, host = self.disk_path()
                if host:
                    with open(host, "rb") as f:
                        return self.reply(200, f.read(), "application/octet-stream")
                rel = urllib.parse.urlparse(self.path).path.lstrip("/") or "index.html"
                if rel in owner.files:
                    with open(os.path.join(owner.folder, rel), "rb") as f:
                        body = f.read()
                    return self.reply(200, body, TYPES.get(os.path.splitext(rel)[1], "text/plain"))
                self.reply(404)

            def do_PUT(self):
                with owner.lock:
                    owner.requests.append(self.path)
                name, host = self.disk_path()
                if not host:
                    return self.reply(404)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                tmp = host + ".test-swap"
                with open(tmp, "wb") as f:
                    f.write(body)
                os.replace(tmp, host)
                with owner.lock:
                    owner.writes.append((name, body))
                self.reply(200)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def add_disk_file(self, name, host_path):
        with self.lock:
            self.disk[name] = host_path

    def url(self, rel=""):
        return self.origin + "/" + rel

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
