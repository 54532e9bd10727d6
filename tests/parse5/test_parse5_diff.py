#!/usr/bin/python3
"""Body text against parse5, a parser that follows the HTML standard's tree
construction: on generated documents, every byte that find and replace
count as body text lies in a text node of the body in parse5's tree with
scripting on and with it off (outside script, style, template, textarea,
title, iframe, noembed, noframes, noscript, xmp, plaintext and svg title,
desc, script and style); the body begins where parse5 begins it; a
frameset document has no body in both. On ordinary pages (optional tags
left out, comments and raw text of every form, character references) the
text is also all there: every byte of those text nodes is body text, but
for the few the tool leaves out on purpose (a '<' that starts no tag and
the byte after it).

    test_parse5_diff.py --ranges BODY_RANGES --node NODE --root SOURCE_DIR [--docs N] [--seed S]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The document's start, every optional tag left out or not.
STARTS = [
    "", "<!DOCTYPE html>", "<!DOCTYPE html><html>", "<html><head>", "<!-- c --><html> <head> ",
    "<!DOCTYPE html><title>Notes</title>", "<head><meta charset=utf-8><link rel=x href=y>",
    "<head><script>var c = \"<!--\";</script></head>", "<style>p{}</style>\n  ",
    "<title>a</title></head>", "<html><head><title>t</title></head><body>", "<body>",
    "<head><noscript><link rel=x></noscript></head>", "<head><template>T</template></head>",
    "<base href=x><noframes><p>n</noframes>", "</head>", "<html></html>", "</body>",
]
# What raw text elements may hold.
RAW_INSIDE = ["<!--", "-->", "</", "<!-- x -->", "</p>", "<!", "<?x>", "</x", "--!>", "<p>", "&amp;"]
RAW = ["script", "style", "title", "textarea", "iframe", "xmp", "noembed", "noframes", "noscript"]
ORDINARY = [
    "<p>", "</p>", "<b>", "</b>", "<i>", "</i>", "<div>", "</div>", "<span class=x>", "</span>",
    "<a href=\"x>y\">", "</a>", "<br>", "<br/>", "<img src=x alt='a\"b'>", "<ul><li>", "<li>",
    "</ul>", "<h1>", "</h1>", "<em>", "</em>", "<!-- c -->", "<!---->", "<!-->", "<!--->",
    "<!-- a --!>", "<!x>", "<?p ?>", "</ x>", "<table><tr><td>", "</td><td>", "</table>",
    "</body>", "</html>", "<body>", "&amp;", "&lt;", "&#60;", "&#x3C;", "&gt", "&not", "&notin;",
    "&copy;", "&", "&#", "&#x;", "AT&T", " < ", "(p<0.05)", "<3", "<\"", "<=", "I <3 you",
    "\r\n", "\n", "=", "\"", "'", ">",
]
FOREIGN = [
    "<svg>", "</svg>", "<math>", "</math>", "<g>", "</g>", "<foreignObject>", "</foreignObject>",
    "<desc>", "</desc>", "<title>", "</title>", "<mi>", "</mi>", "<mtext>", "</mtext>", "<mglyph>",
    "<annotation-xml encoding=\"text/html\">", "</annotation-xml>", "<i>", "</i>", "<b>", "</b>",
    "<em>", "</em>", "<p>", "</p>", "<br>", "</br>", "<font color=red>", "<template>",
    "</template>", "<select>", "<option>", "</select>", "<![CDATA[x]]>", "<frameset>",
    "<noscript>", "</noscript>", "<textarea>", "</textarea>",
]
TEXT = "ab  \n-Hello"


def words(rng):
    return "".join(rng.choice(TEXT) for _ in range(rng.randint(1, 6)))


def raw(rng):
    name = rng.choice(RAW)
    inside = "".join(rng.choice(RAW_INSIDE + ["x", " "]) for _ in range(rng.randint(0, 4)))
    return "<%s>%s</%s>" % (name, inside, name)


def ordinary(rng):
    doc = rng.choice(STARTS)
    for _ in range(rng.randint(1, 30)):
        k = rng.random()
        doc += raw(rng) if k < 0.15 else rng.choice(ORDINARY) if k < 0.55 else words(rng)
    return doc


def adversarial(rng):
    doc = rng.choice(STARTS)
    for _ in range(rng.randint(1, 40)):
        k = rng.random()
        doc += (raw(rng) if k < 0.1 else rng.choice(FOREIGN) if k < 0.45 else
                rng.choice(ORDINARY) if k < 0.6 else words(rng))
    return doc


# Pages of the issue this reading was built for, each once.
FIXED = [
    "<!DOCTYPE html><title>Notes</title><p>Hello</p>",
    "<head><script>var c = \"<!--\";</script></head><body><p>Hello</p><!-- footer --></body>",
    "<body>FOO<script>'<!--'</script>BAR",
    "<body>FOO<!-- BAR --!>BAZ<p>Hello world</p><!-- c -->Tail",
    "<p>The effect was significant (p<0.05) in all groups.</p><p>Next</p>",
    "<body>X</body>X", "<body><table><td></body>Hello</table>Tail",
    "<body><math><mtext><i>Hello</i></mtext></math>Tail",
    "<body><template>Hello</template>", "<template><col>Hello",
    "<svg><title>T</title><desc>D</desc><text>X</text></svg>",
    "<title>T</title>Hello<style>s</style>", "Hello<frameset>", "<frameset><frame>",
    "plain text, no markup", "<p><math><mtext><math><mrow></p><mglyph><textarea>Z</textarea>",
]


def mask(ranges, n):
    m = bytearray(n)
    for s, e in ranges:
        for k in range(s, min(e, n)):
            m[k] = 1
    return m


def left_out_on_purpose(doc, o):
    """The '<' that starts no tag and the byte after it."""
    return doc[o:o + 1] == b"<" or (o > 0 and doc[o - 1:o] == b"<")


def check(docs, ranges_exe, node, strict):
    """Returns a list of failures, and (text bytes of parse5, of ours)."""
    failures = []
    seen = [0, 0]
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, d in enumerate(docs):
            p = os.path.join(tmp, "%d.html" % i)
            with open(p, "wb") as f:
                f.write(d)
            paths.append(p)
        ours = subprocess.run([ranges_exe] + paths, capture_output=True, check=True, timeout=120).stdout
        theirs = subprocess.run([node, os.path.join(HERE, "text.mjs")] + paths, capture_output=True,
                                check=True, timeout=240).stdout
    for doc, o, t in zip(docs, ours.splitlines(), theirs.splitlines()):
        o, t = json.loads(o), json.loads(t)
        on, off = t["on"], t["off"]
        frameset = on["body"] == -1 or off["body"] == -1
        if o["result"] != 1:
            if not frameset:
                failures.append("no body, but parse5 reads one: %r" % doc)
            continue
        if frameset:
            failures.append("a body, but parse5 reads a frameset: %r" % doc)
            continue
        n = len(doc)
        both = bytes(a & b for a, b in zip(mask(on["text"], n), mask(off["text"], n)))
        mine = mask(o["text"], n)
        seen[0] += sum(both)
        seen[1] += sum(mine)
        for k in range(n):
            if mine[k] and not both[k]:
                failures.append("byte %d is body text, not text to parse5: %r" % (k, doc))
                break
            if strict and both[k] and not mine[k] and not left_out_on_purpose(doc, k):
                failures.append("byte %d is text to parse5, not body text: %r" % (k, doc))
                break
        # parse5 keeps where a <body> tag ends; an implied body is placed by
        # its first child, which may come after the token that implied it
        # (an end tag, a comment).
        starts = [r["body"] for r in (on, off) if r["body"] is not None]
        if len(starts) == 2:
            explicit = on["explicit"] and off["explicit"]
            if o["start"] > max(starts) or (explicit and strict and o["start"] != max(starts)):
                failures.append("body begins at %d, parse5: %r: %r" % (o["start"], starts, doc))
    return failures, seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ranges", required=True)
    ap.add_argument("--node", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--docs", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=33)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    failures = []
    fixed = [d.encode() for d in FIXED]
    f, _ = check(fixed, a.ranges, a.node, True)
    failures += f
    plain = [ordinary(rng).encode() for _ in range(a.docs)]
    f, seen = check(plain, a.ranges, a.node, True)
    failures += f
    print("ordinary pages: %d documents, %d text bytes to parse5, %d body text" % (len(plain), *seen))
    odd = [adversarial(rng).encode() for _ in range(a.docs)]
    f, seen = check(odd, a.ranges, a.node, False)
    failures += f
    print("foreign content and odd markup: %d documents, %d text bytes to parse5, %d body text (%.1f%%)"
          % (len(odd), seen[0], seen[1], 100.0 * seen[1] / max(seen[0], 1)))
    for x in failures[:20]:
        print("FAIL", x)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
