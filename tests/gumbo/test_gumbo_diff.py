#!/usr/bin/python3
"""Body text against a real parser: on the project's documents (the fuzz
corpus, examples/, the browser tests' pages) and on generated documents,
every byte that find and replace count as body text must lie in a text node
of gumbo's tree, by source position.

gumbo_check checks one document per process: the body model first (it
prints "body <result>"), then gumbo. gumbo is from 2015 and may crash or
crawl on odd input, so a document whose check dies after the body model, or
takes longer than the time-out, or that gumbo is known to misread, is
skipped, not failed; the count of skipped documents is printed and may not
pass a quarter of them.

    test_gumbo_diff.py --check PATH --root SOURCE_DIR [--docs N] [--seed S]
"""
import argparse
import glob
import os
import random
import subprocess
import sys
import tempfile

TIMEOUT = 10
SIZE_CAP = 64 * 1024  # gumbo is slow on many unclosed tags

# Pieces that reach every state and switch of the tracker, and the
# scanner's rules beside them.
MARKUP = [
    "<p>", "</p>", "<b>", "</b>", "<i>", "</i>", "<div>", "</div>", "<span x=1>", "</span>",
    "<a href=\"x>y\">", "</a>", "<br/>", "<img src=x alt='a\"b'>", "<p data-\u00e9=\"v\">",
    "<p title=\"x\n>\">", "<a x=\"1\"y=2>", "<a b=>", "<a =b>", "<p<q>",
    "<script>", "</script>", "<script>var t = \"</div>\";", "<script><!--", "<script><!--<script>",
    "-->", "<!--", "<!---->", "<!-->", "<!--->", "--!>", "<!-- c -->", "<!DOCTYPE html>",
    "<!DOCTYPE a PUBLIC \"x>y\">", "<![CDATA[", "]]>", "<!x>", "<?p ?>", "</ x>",
    "<style>", "</style>", "<title>", "</title>", "<textarea>", "</textarea>", "<xmp>", "</xmp>",
    "<iframe>", "</iframe>", "<noembed>", "</noembed>", "<noframes>", "</noframes>",
    "<noscript>", "</noscript>", "<plaintext>", "<pre>\n", "<listing>\r\n",
    "<svg>", "</svg>", "<svg/>", "<math>", "</math>", "<g>", "</g>", "<path d=x/>",
    "<foreignObject>", "</foreignObject>", "<desc>", "</desc>", "<mi>", "</mi>", "<mtext>",
    "<annotation-xml encoding=\"text/html\">", "<annotation-xml>", "</annotation-xml>",
    "<font color=red>", "<font>", "</font>", "<template>", "</template>", "<select>",
    "</select>", "<option>", "<table>", "<tr>", "<td>", "</table>", "<body>", "</body>",
    "<html>", "</html>", "<head>", "</head>", "<frameset>", "<", "</", "<3", "< ", "&amp;",
    "&lt;", "&#60;", "&", ">", "\"", "'", "=", "\0", "\r", "\n",
]
TEXT = "aab  \n-"


def generated(rng, pieces):
    doc = "" if rng.random() < 0.25 else "<html><head><title>t</title></head><body>"
    for _ in range(pieces):
        if rng.random() < 0.4:
            doc += rng.choice(MARKUP)
        else:
            doc += "".join(rng.choice(TEXT) for _ in range(rng.randint(1, 6)))
    return doc.encode("utf-8")


def project_documents(root):
    paths = []
    for pattern in ("fuzz/corpus/*/*", "examples/*.html", "tests/browser/*.html", "app/*.html"):
        paths += sorted(glob.glob(os.path.join(root, pattern)))
    return [p for p in paths if os.path.isfile(p)]


def check(exe, path):
    """'ok', 'skip' (gumbo's fault) or a failure message."""
    try:
        r = subprocess.run([exe, path], capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return "skip" if (e.stdout or b"").startswith(b"body ") else "the body model took too long"
    out = r.stdout.decode("utf-8", "replace")
    if not out.startswith("body "):
        return "the body model failed (exit %d): %s" % (r.returncode, r.stderr[-500:])
    if r.returncode == 0:
        return "ok"
    if r.returncode == 1:
        return out.split("\n", 1)[1].strip()
    return "skip"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--docs", type=int, default=400)
    ap.add_argument("--seed", type=int, default=20261221)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    failures, skipped, total = [], 0, 0
    with tempfile.TemporaryDirectory(prefix="scrivlane-gumbo-") as tmp:
        docs = []
        for path in project_documents(args.root):
            with open(path, "rb") as f:
                data = f.read()
            if len(data) <= SIZE_CAP:
                docs.append((os.path.relpath(path, args.root), path))
        for i in range(args.docs):
            path = os.path.join(tmp, "doc%d.html" % i)
            with open(path, "wb") as f:
                f.write(generated(rng, rng.randint(5, 150)))
            docs.append(("generated %d (seed %d)" % (i, args.seed), path))
        for name, path in docs:
            total += 1
            verdict = check(args.check, path)
            if verdict == "skip":
                skipped += 1
            elif verdict != "ok":
                with open(path, "rb") as f:
                    failures.append("%s: %s\n    document: %r" % (name, verdict, f.read()[:600]))
    for f in failures:
        print("FAIL " + f)
    print("%d documents, %d failed, %d skipped (gumbo crashed, stalled or cannot judge)"
          % (total, len(failures), skipped))
    if skipped * 4 > total:
        print("FAIL too many skipped")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
