#!/usr/bin/python3
"""The reference app in headless Debian chromium on a 5 MB document: the time
of one keystroke, and what a save costs and leaves open.

    bench/app_keystroke.py [--mb 5] [--keys 40] [--rounds 3] [--pauses 20]

A keystroke is timed inside the page, from the editor's `beforeinput` event
to the end of its task (the editor's update: "work"), and to the end of the
next frame (requestAnimationFrame, then a task: "frame", which includes the
wait for the frame, about 12 ms here on an empty document), for a
character typed through the DevTools protocol as an input method would type
it, in the middle of the document. The goal is under 16 ms (one frame).

The file is a real FileSystemFileHandle of the browser's origin private file
system, so a save goes through the browser's own writer: its figures are the
whole save (two reads, the write, the close), and the window from the save's
last read to the file's replacement, in which another program's change would
be overwritten. Rounds alternate typing and saving; before every second
save another writer changes the file, so that the save merges first (the
window of such a save is printed apart). Medians are printed with the
machine's load.

Then keystrokes that meet a re-render of the preview: after each of
`--pauses` pauses long enough for the preview to start rendering, one key
at a different moment of the render. These are timed from the moment the
key is sent (wall clock, so that the wait for a busy page counts) to the
end of the next frame; long tasks (PerformanceObserver) are counted too.
Needs tools/app.sh --build first.
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
from chromium import Chromium  # noqa: E402
from serve import Server  # noqa: E402

APP = os.path.join(HERE, "..", "app")

OPFS_PICKER = r"""
window.showOpenFilePicker = async () => {
  const root = await navigator.storage.getDirectory();
  return [await root.getFileHandle('bench.html', { create: true })];
};
"""

TIMING = r"""
(() => {
  window.__keys = [];
  window.__work = [];
  scrivlane.view.contentDOM.addEventListener('beforeinput', () => {
    const t0 = performance.now();
    setTimeout(() => __work.push(performance.now() - t0));
    requestAnimationFrame(() => setTimeout(() => __keys.push(performance.now() - t0)));
    requestAnimationFrame(() => setTimeout(() => __done.push(performance.timeOrigin + performance.now())));
  }, true);
  window.__done = [];
  window.__long = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) __long.push(e.duration); })
    .observe({ type: 'longtask' });
})()
"""

# Another writer's change near the document's start (the person types in
# its middle): the next save finds it and merges before it writes.
OUTSIDE = r"""
(async () => {
  const root = await navigator.storage.getDirectory();
  const h = await root.getFileHandle('bench.html');
  const text = await (await h.getFile()).text();
  const at = text.indexOf('Day 1<');
  const w = await h.createWritable();
  await w.write(text.slice(0, at) + 'Day one' + text.slice(at + 5));
  await w.close();
})()
"""


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def document(mb):
    para = ("<p>The survey of the river's north bank found <em>three</em> new nesting sites "
            "and a fallen willow near the ford; the path is passable with boots.</p>\n")
    body = "".join('<section id="s%d">\n<h2>Day %d</h2>\n%s</section>\n' % (i, i, para * 8)
                   for i in range(mb * 1024 * 1024 // (len(para) * 8 + 40)))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Field notes</title>\n</head>\n<body>\n%s</body>\n</html>\n" % body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=5)
    ap.add_argument("--keys", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pauses", type=int, default=20)
    opts = ap.parse_args()
    if not os.path.exists(os.path.join(APP, "dist", "app.bundle.js")):
        sys.exit("app/dist/app.bundle.js is missing: run tools/app.sh --build")
    doc = document(opts.mb)
    server = Server(APP, ["index.html", "dist/app.bundle.js", "app.css", "preview.html",
                          "dist/preview.bundle.js"])
    browser = Chromium()
    try:
        page = browser.open(server.url(""), init_script=OPFS_PICKER)
        page.eval("(async () => { const root = await navigator.storage.getDirectory();"
                  " const h = await root.getFileHandle('bench.html', { create: true });"
                  " const w = await h.createWritable(); await w.write(%s); await w.close(); })()"
                  % json.dumps(doc), timeout=120)
        page.click("#open")
        page.wait("scrivlane.text().length === %d" % len(doc), 120, what="the document opening")
        page.eval(TIMING)
        page.eval("(() => { const v = scrivlane.view; const at = Math.floor(v.state.doc.length / 2);"
                  " v.focus(); v.dispatch({ selection: { anchor: at }, scrollIntoView: true }); })()")
        keys, work, saves, windows, merged = [], [], [], [], []
        for r in range(opts.rounds * 2):
            page.eval("__keys.length = 0; __work.length = 0")
            for i in range(opts.keys):
                page.insert_text("abcdefghij"[i % 10])
                page.wait("__keys.length === %d" % (i + 1), 30)
            keys.append(statistics.median(page.eval("__keys")))
            work.append(statistics.median(page.eval("__work")))
            if r % 2:
                page.eval(OUTSIDE, timeout=120)
            took = page.eval("(async () => { const t0 = performance.now();"
                             " document.getElementById('save').click(); await new Promise(r => setTimeout(r));"
                             " await scrivlane.idle(); return performance.now() - t0; })()", timeout=120)
            saves.append(took)
            (merged if r % 2 else windows).append(page.eval("scrivlane.lastSaveWindowMs()"))
        # Keystrokes that meet a re-render: the preview starts once the
        # typing pauses this long (the app's delay; older apps waited longer
        # on a larger document).
        delay = page.eval("scrivlane.previewDelayMs ? scrivlane.previewDelayMs() : %f"
                          % (300 + len(doc) / 2500)) / 1000
        met = []
        page.eval("__long.length = 0")
        for i in range(opts.pauses):
            page.insert_text("k")
            time.sleep(delay - 0.1 + (i % 10) * 0.12)   # over the render's second or so
            n = page.eval("__done.length")
            sent = time.time() * 1000
            page.insert_text("m")
            page.wait("__done.length === %d" % (n + 1), 30)
            met.append(page.eval("__done[__done.length - 1]") - sent)
            time.sleep(1.5)     # the render's end
        longs = page.eval("__long")
        try:
            renders = page.frame("/preview.html", 5).eval("scrivlanePreview.renders.map(r => r[1] - r[0])")
        except Exception:
            renders = []    # an app whose preview renders in the page itself
        print("document: %.1f MB; %d keystrokes per round, %d rounds; load: %s"
              % (len(doc) / 1e6, opts.keys, opts.rounds, os.getloadavg()))
        print("keystroke, its work, median per round (ms): %s; median %.1f (goal < 16)"
              % (", ".join("%.1f" % k for k in work), statistics.median(work)))
        print("keystroke to the next frame, median per round (ms): %s; median %.1f"
              % (", ".join("%.1f" % k for k in keys), statistics.median(keys)))
        print("whole save (ms): %s; median %.1f" % (", ".join("%.1f" % s for s in saves),
                                                   statistics.median(saves)))
        print("last read to replacement (ms): %s; median %.2f"
              % (", ".join("%.2f" % w for w in windows), statistics.median(windows)))
        print("the same, in a save that merged another writer's change first (ms): %s; median %.2f"
              % (", ".join("%.2f" % w for w in merged), statistics.median(merged)))
        print("keystroke meeting a re-render, sent to the next frame (ms): median %.1f, p99 %.1f, max %.1f"
              " (goal: p99 under 50)" % (statistics.median(met), percentile(met, 99), max(met)))
        print("long tasks meanwhile: %d, longest %.0f ms" % (len(longs), max(longs) if longs else 0))
        if renders:
            print("the preview's renders in its own process, to their first frame (ms): median %.0f, max %.0f"
                  % (statistics.median(renders), max(renders)))
    finally:
        browser.close()
        server.close()


if __name__ == "__main__":
    main()
