#!/usr/bin/python3
"""A real browser against the real relay: headless Debian chromium loads a page
served here on 127.0.0.1, whose origin the relay is given. The page connects,
receives a MSG payload as one text message and answers "human-saved 123",
which the next HUMAN? returns as a note. A page from another origin (another
port) is refused, and the refusal is logged.

  unshare -n bash -c 'ip link set lo up; chromium_test.py --exe scrivlane'
  (--wine to run scrivlane.exe under wine; --chromium PATH for the browser)
"""
import http.server
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_proc import Relay, arg_parser, request  # noqa: E402

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>relay test</title></head><body><script>
function report(ev, data) {
  return fetch('/report?ev=' + ev + '&data=' + encodeURIComponent(data || ''),
               {cache: 'no-store'});
}
const ws = new WebSocket('ws://127.0.0.1:47615/');
ws.onopen = () => report('open');
ws.onmessage = (e) => {
  report('message', (typeof e.data) + ':' + e.data);
  ws.send('human-saved 123');
  report('sent');
};
ws.onerror = () => report('error');
ws.onclose = (e) => report('close', String(e.code));
</script></body></html>
"""

MSG = "web+scrivlane:agent-saved?file=page.html&v=0123456789abcdef&t=1700000000000"


def serve():
    """An HTTP server on a free port: / is the page, /report?ev=&data= goes
    to the returned queue."""
    events = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path == "/report":
                q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
                events.put((q["ev"][0], q.get("data", [""])[0]))
                body, ctype = b"", "text/plain"
            elif url.path == "/":
                body, ctype = PAGE, "text/html; charset=utf-8"
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, events


def expect(events, name, timeout):
    """The data of the page's first `name` event. Reports may arrive in any
    order (each is its own fetch), so every event seen stays in `events.seen`."""
    seen = events.__dict__.setdefault("seen", [])
    deadline = time.monotonic() + timeout
    while True:
        for ev, data in seen:
            if ev == name:
                return data
        try:
            seen.append(events.get(timeout=max(0.01, deadline - time.monotonic())))
        except queue.Empty:
            raise AssertionError("page event %r never came; saw %r" % (name, seen))


class Browser:
    def __init__(self, chromium, url):
        self.profile = tempfile.mkdtemp(prefix="scrivlane-chromium-")
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.err = open(os.path.join(self.profile, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(args + [url], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def run(exe, wine, chromium):
    good, good_events = serve()
    bad, bad_events = serve()
    good_origin = "http://127.0.0.1:%d" % good.server_address[1]
    bad_origin = "http://127.0.0.1:%d" % bad.server_address[1]
    r = Relay(exe, wine)
    browser = None
    wait = 60 if wine else 30
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": good_origin})

        browser = Browser(chromium, good_origin + "/")
        expect(good_events, "open", wait)
        r.wait_log("app connected ")
        assert request(("MSG " + MSG + "\n").encode()) == b"OK 1\n"
        data = expect(good_events, "message", wait)
        assert data == "string:" + MSG, "the page got %r" % data
        expect(good_events, "sent", wait)
        r.wait_log("from app: human-saved 123", timeout=wait)
        notes = request(b"HUMAN?\n")
        assert re.fullmatch(rb"human saved 123 bytes at \d\d:\d\d:\d\d\n", notes), notes
        browser.close()
        browser = None
        # Closing the browser ends the connection, with a close frame or without.
        deadline = time.monotonic() + wait
        while not {"app closed ", "app disconnected "} & set(r.log_lines()):
            assert time.monotonic() < deadline, "the app's end never logged"
            time.sleep(0.05)

        browser = Browser(chromium, bad_origin + "/")
        ev = expect(bad_events, "close", wait)
        assert ev == "1006", "close code %r" % ev
        r.wait_log("refused browser connection, origin: " + bad_origin)
        assert "open" not in [e for e, _ in bad_events.seen + list(bad_events.queue)]
        browser.close()
        browser = None

        assert request(b"STOP\n") == b"BYE\n"
        assert r.wait_exit() == 0
        print("chromium test passed")
        return 0
    finally:
        if browser:
            browser.close()
        r.cleanup()
        good.shutdown()
        bad.shutdown()


if __name__ == "__main__":
    p = arg_parser(__doc__)
    p.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    a = p.parse_args()
    sys.exit(run(a.exe, a.wine, a.chromium))
