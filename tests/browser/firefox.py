"""Debian's firefox-esr for the browser tests, driven over WebDriver BiDi by
puppeteer-core (tests/browser/firefox: pinned by its package-lock.json,
installed with npm ci) through driver.mjs, one JSON line per command. The
page object answers the calls the tests make of chromium.py's pages.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_DIR = os.path.join(HERE, "firefox")


def available():
    return (shutil.which("node") is not None and os.path.exists("/usr/bin/firefox-esr") and
            os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "puppeteer-core")))


class Failure(Exception):
    pass


class Firefox:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="scrivlane-firefox-")
        env = dict(os.environ, SCRIVLANE_FIREFOX_PROFILE=self.profile, MOZ_HEADLESS="1")
        self.err = open(os.path.join(self.profile, "..", os.path.basename(self.profile) + ".err"), "wb")
        self.proc = subprocess.Popen(["node", os.path.join(DRIVER_DIR, "driver.mjs")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=env, cwd=DRIVER_DIR)
        ready = self._read(120)
        if not ready.get("ready"):
            raise Failure("firefox did not start: %r" % ready)

    def _read(self, timeout):
        line = self.proc.stdout.readline()
        if not line:
            raise Failure("the firefox driver ended")
        return json.loads(line)

    def call(self, cmd, timeout=60):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        r = self._read(timeout)
        if "error" in r:
            raise Failure("%s: %s" % (list(cmd)[0], r["error"]))
        return r

    def open(self, url, init_script=None):
        """The first tab, sent to `url`; `init_script` runs before the
        scripts of every page the tab loads."""
        self.call({"goto": url, "init": init_script})
        return FirefoxPage(self)

    def open_tab(self, url):
        """A new tab on `url`, as chromium's open gives."""
        return FirefoxPage(self, self.call({"goto": url, "new": True})["page"])

    def close(self):
        try:
            # No answer comes: the driver closes the browser and ends.
            self.proc.stdin.write(b'{"quit": true}\n')
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class FirefoxPage:
    """A tab, or with `frame` the tab's frame whose address holds it."""

    def __init__(self, browser, index=0, frame=None):
        self.browser = browser
        self.index = index
        self._frame = frame

    def call(self, cmd, timeout=60):
        cmd["page"] = self.index
        return self.browser.call(cmd, timeout)

    def eval(self, expression, timeout=30):
        return self.call({"eval": expression, "frame": self._frame}, timeout)["value"]

    def frame(self, url_part, timeout=30):
        page = FirefoxPage(self.browser, self.index, url_part)
        page.wait("true", timeout, what="a frame at %r" % url_part)
        return page

    def close(self):
        self.call({"close": True})

    def wait(self, expression, timeout=30, what=None):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.eval(expression)
                if value:
                    return value
            except Failure:
                pass   # between two documents
            if time.monotonic() > deadline:
                raise AssertionError("%s: still False after %ss" % (what or expression, timeout))
            time.sleep(0.05)

    def key(self, key, code, vk, modifiers=0, text=None):
        self.call({"key": key, "ctrl": bool(modifiers & 2)})

    def insert_text(self, text):
        """Types text at the focused element's caret, key by key."""
        self.call({"type": text})

    def click(self, selector, timeout=30):
        self.call({"click": selector})

    def console(self):
        try:
            return self.browser.call({"console": True})["value"]
        except Exception:
            return []
