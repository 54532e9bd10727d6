#!/usr/bin/python3
"""`scrivlane find` on realistic documents of 1, 10 and 100 MB and on a
pathological one (a million tags and a million one-byte matches), each with a
frequent, a rare and an absent word, beside the fingerprint alone over the
same bytes and `grep -F -o WORD | wc -l`.

    find_bench.py PATH-TO-scrivlane PATH-TO-find_phases

Both from a Release build. Times are the best of several runs; peak is the
resident maximum of the process (of grep, for the pipeline). The phases come
from find_phases: read, fingerprint, model build and search inside one
process. Runs with a fresh LOCALAPPDATA and SCRIVLANE_NO_LINK=1 and stops the
relay that the first find starts (run it inside its own network namespace)."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

RUNS = 5

WORDS = ("the of and to in is that for it as was with be by on not he this are or his "
         "from at which but have an they you were her all she there would their we him "
         "been has when who will more no if out so said what up its about into than them "
         "can only other new some could time these two may then do first any my now such "
         "like our over man me even most made after also did many before must through "
         "years where much your way well down should because each just those people how "
         "too little state good very make world still own see men work long get here "
         "between both life being under never day same another know while last might us "
         "great old year off come since against go came right used take three").split()
FREQUENT, RARE, ABSENT = "the", "zeppelin", "xylograph"


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    words[0] = words[0].capitalize()
    return " ".join(words) + "."


def paragraph(rng):
    parts = []
    for _ in range(rng.randint(2, 5)):
        s = sentence(rng, rng.randint(6, 18))
        r = rng.random()
        if r < 0.3:
            w = s.split(" ")
            i = rng.randrange(len(w))
            w[i] = '<a href="/wiki/%s_%d" title="%s">%s</a>' % (w[i], rng.randint(1, 999), w[i], w[i])
            s = " ".join(w)
        elif r < 0.45:
            w = s.split(" ")
            i = rng.randrange(len(w))
            w[i] = "<em>%s</em>" % w[i]
            s = " ".join(w)
        elif r < 0.5:
            s += " &amp; &quot;%s&quot;" % rng.choice(WORDS)
        parts.append(s)
    return '<p class="body-text">%s</p>\n' % " ".join(parts)


def article(rng, n):
    out = ['<article class="post" id="post-%d">\n' % n,
           '<h2><a href="/posts/%d">%s</a></h2>\n' % (n, sentence(rng, 5)),
           '<p class="meta">Posted <time datetime="2024-03-%02d">March %d</time> by '
           '<a href="/users/%d" rel="author">%s</a></p>\n'
           % (n % 28 + 1, n % 28 + 1, n, rng.choice(WORDS))]
    for _ in range(rng.randint(3, 7)):
        out.append(paragraph(rng))
    if rng.random() < 0.5:
        out.append("<ul>\n%s</ul>\n" % "".join(
            "  <li>%s</li>\n" % sentence(rng, rng.randint(3, 9)) for _ in range(rng.randint(2, 5))))
    if rng.random() < 0.3:
        out.append("<table>\n%s</table>\n" % "".join(
            "<tr><td>%s</td><td>%d</td></tr>\n" % (rng.choice(WORDS), rng.randint(0, 9999))
            for _ in range(rng.randint(2, 6))))
    if rng.random() < 0.3:
        out.append("<!-- %s -->\n" % sentence(rng, 8))
    if rng.random() < 0.2:
        out.append('<script>window.track && track("post-%d", {the: 1, when: a < b});</script>\n' % n)
    out.append("</article>\n")
    return "".join(out)


HEAD = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        "<title>The field notes</title>\n"
        "<style>body { font: 16px serif; } .post > h2 { margin: 0 }</style>\n"
        '<script src="/app.js"></script>\n</head>\n<body>\n'
        '<nav><a href="/">Home</a> <a href="/archive">Archive</a></nav>\n')
TAIL = "</body>\n</html>\n"


def realistic(path, size):
    """A blog-like page: articles of paragraphs with links and emphasis, lists,
    tables, comments and small scripts; the rare word about once per MB."""
    rng = random.Random(size)
    chunk = []
    n = 0
    # One megabyte of distinct articles, repeated to the size.
    while sum(map(len, chunk)) < 1 << 20:
        chunk.append(article(rng, n))
        n += 1
    block = "".join(chunk)
    mid = len(block) // 2
    mid = block.index("</p>", mid)
    block = (block[:mid] + " a " + RARE + " flew over" + block[mid:]).encode()
    with open(path, "wb") as f:
        f.write(HEAD.encode())
        written = len(HEAD)
        while written + len(block) <= size:
            f.write(block)
            written += len(block)
        f.write(block[:max(0, size - written - len(TAIL))].rsplit(b"\n", 1)[0] + b"\n")
        f.write(TAIL.encode())


def pathological(path):
    with open(path, "wb") as f:
        f.write(b"<html><body>" + b"x<b>" * 1000000 + b"zeppelin</body></html>")


def timed(cmd, env, shell=False):
    """(best seconds, peak KiB, stdout of the last run) over RUNS runs."""
    best, peak, out = None, 0, b""
    for _ in range(RUNS):
        if shell:
            full = ["/usr/bin/time", "-f", "%M", "-o", env["TIME_OUT"], "sh", "-c",
                    cmd]
        else:
            full = ["/usr/bin/time", "-f", "%M", "-o", env["TIME_OUT"]] + cmd
        t = time.perf_counter()
        r = subprocess.run(full, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            raise SystemExit("%r failed: %r" % (cmd, r.stderr))
        with open(env["TIME_OUT"]) as f:
            peak = max(peak, int(f.read().split()[-1]))
        best = dt if best is None else min(best, dt)
        out = r.stdout
    return best, peak, out


def main():
    exe = os.path.abspath(sys.argv[1])
    phases = os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix="scrivlane-find-bench-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"),
               SCRIVLANE_NO_LINK="1", TIME_OUT=os.path.join(root, "time.out"), LC_ALL="C")
    os.makedirs(env["LOCALAPPDATA"])
    docs = []
    for mb in (1, 10, 100):
        p = os.path.join(root, "real%d.html" % mb)
        realistic(p, mb * 1000 * 1000)
        docs.append(("%d MB" % mb, p, (FREQUENT, RARE, ABSENT)))
    p = os.path.join(root, "patho.html")
    pathological(p)
    docs.append(("patho", p, ("x", RARE, ABSENT)))
    try:
        # The first find starts the relay; keep that out of the timings.
        subprocess.run([exe, "find", docs[0][1], "x"], env=env, stdout=subprocess.DEVNULL)
        # x fp: the find command's time over the fingerprint's; model x fp:
        # building the model and searching, over the fingerprint.
        print("%-6s %-9s %8s %8s | %7s %7s %7s %7s %5s | %8s %6s | %7s %8s | %6s %6s"
              % ("doc", "word", "found", "ranges", "read", "fprint", "build", "search",
                 "model", "find ms", "x fp", "grep ms", "grep n", "peak", "x doc"))
        for name, path, words in docs:
            size = os.path.getsize(path)
            for word in words:
                ft, fpk, fout = timed([exe, "find", path, word], env)
                found = int(fout.split(b"\n")[1].split()[1])
                _, _, ph = timed([phases, path, word, "3"], env)
                read_ms, fp_ms, build_ms, search_ms, count, ranges = ph.decode().split()
                if int(count) != found:
                    raise SystemExit("find_phases counted %s, find %d" % (count, found))
                gt, _, gout = timed("grep -F -o -- '%s' '%s' | wc -l" % (word, path), env,
                                    shell=True)
                model = (float(build_ms) + float(search_ms)) / float(fp_ms)
                print("%-6s %-9s %8d %8s | %7s %7s %7s %7s %5.2f | %8.1f %6.2f | %7.1f %8s | %5.0fM %6.2f"
                      % (name, word, found, ranges, read_ms, fp_ms, build_ms, search_ms, model,
                         ft * 1000, ft * 1000 / float(fp_ms), gt * 1000,
                         gout.decode().strip(), fpk / 1024, fpk * 1024 / size))
    finally:
        subprocess.run([exe, "stop-session"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
