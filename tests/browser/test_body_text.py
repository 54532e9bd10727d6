#!/usr/bin/python3
"""What the tool counts as body text is text to a browser: for each fixture,
find lists the occurrences of a word, replace changes each of them (from the
last, with --at) into a marker made of quotes, '=', blanks and a tag, and
headless Debian chromium parses the document before and after. The markers
must all be text in the DOM (template contents included) and the ordered
list of elements with their attributes must be exactly the one before.

Each document is parsed twice: by DOMParser (scripting off, so noscript is
markup) and in an iframe with scripting on, whose scripts a content security
policy keeps from running.

Run by CTest through harness.py: natively, or with --launcher as the Windows
executable under Wine.
"""
import json
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case, version  # noqa: E402
from chromium import Chromium  # noqa: E402
from serve import Server  # noqa: E402

WORD = "hello"
MARKER = "Zq\" a='b' c=d <e>"


PROBE = (b"<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" "
         b"content=\"script-src 'none'\"><title>probe</title><body>")

# The elements in document order, each with its attributes, and the text
# nodes' data, template contents included: with scripting off and on.
SNAPSHOT = r"""
(async (html) => {
  const walk = (root) => {
    const els = [], texts = [];
    const visit = (n) => {
      if (n.nodeType === 1) {
        els.push([n.namespaceURI, n.localName,
                  Array.from(n.attributes).map(a => [a.name, a.value])]);
        if (n.localName === 'template' && n.content)
          for (const c of n.content.childNodes) visit(c);
      } else if (n.nodeType === 3) {
        texts.push(n.data);
      }
      for (const c of n.childNodes) visit(c);
    };
    visit(root);
    return {els, text: texts.join('\u0001')};
  };
  const off = walk(new DOMParser().parseFromString(html, 'text/html').documentElement);
  const f = document.createElement('iframe');
  const loaded = new Promise(r => { f.onload = r; });
  f.srcdoc = html;
  document.body.appendChild(f);
  await loaded;
  const on = walk(f.contentDocument.documentElement);
  f.remove();
  return {off, on};
})(%s)
"""

FIXTURES = [
    ("a tag with a non-ASCII attribute name", '<p data-\u00e9="hello">hello</p>'),
    ("a </div> in a script string",
     '<div><script>var t = "</div>"; var hello = 1;</script>hello</div>'),
    ("an escaped script", "<script><!--<script>hello</script>hello--></script>hello"),
    ("noscript", '<noscript><p title="hello">hello</p></noscript>hello'),
    ("raw text elements",
     "<iframe>hello</iframe><xmp>hello</xmp><noembed>hello</noembed>"
     "<noframes>hello</noframes><textarea>hello</textarea>hello"),
    ("an attribute holding a line feed", '<a title="x\n>hello">hello</a>'),
    ("text that starts no tag", "a < hello <3 hello &amp; hello"),
    ("comments", "<!-- hello -->a<!--> hello <!---> hello <![CDATA[hello]]>"),
    ("svg", '<svg><style><a title="</style>hello">hello</a></style><desc>hello</desc>'
            "<text>hello</text><![CDATA[hello]]></svg>hello"),
    ("math", '<math><mi>hello</mi><annotation-xml encoding="text/html"><xmp>hello</xmp>'
             "</annotation-xml></math>hello"),
    ("template", "<template><p>hello</p><svg><![CDATA[hello]]></svg>hello</template>hello"),
    ("select", "<select><option>hello</option><style>hello</style></select>hello"),
    ("text in a table moves", "<table><tr><td>hello</td></tr>hello</table>"),
    ("pre and its line feed", "<pre>\nhello</pre><listing>hello</listing>"),
    ("comments as a browser ends them", "hello<!-- a --!>hello<!-->hello<!--->hello"),
    ("a < that starts no tag hides no more", "(p<0.05) hello I <3 hello <\"hello"),
    ("raw text holding comment openers",
     "<script>'<!--'</script>hello<style><!--</style>hello<title><!--</title>hello"
     "<textarea><!--</textarea>hello<xmp><!--</xmp>hello<iframe>--></iframe>hello"),
    ("a formatting element at an integration point",
     "<math><mtext><i>hello</i></mtext></math>hello<svg><foreignObject><b>hello</b>"
     "</foreignObject></svg>hello"),
    ("character references next to the word",
     "&amp;hello&gt;hello&notit hello&#38;hello&#x26;hello AT&hello"),
]

# Whole documents, without the <body> tag that document() writes: a browser
# implies the body, and reads text after </body> into it.
DOCUMENTS = [
    ("no body tag", "<!DOCTYPE html><title>t</title><p>hello</p>hello"),
    ("no markup before the text", "hello <b>hello</b>"),
    ("the head's elements, then text", "<meta charset=utf-8><link rel=x href=y><style>p{}</style>\n"
                                       "hello<script>var s = '<!--';</script>hello"),
    ("text after the body's end", "<html><body><p>hello</p></body>hello</html>hello"),
    ("an ignored end tag, then text", "<body><table><td></body>hello</table>hello"),
    ("a comment in the head script", "<head><script>var c = \"<!--\";</script></head>"
                                     "<body><p>hello</p><!-- footer --></body>"),
]


def document(body):
    return ("<!DOCTYPE html><html><head><title>t</title></head><body>%s</body></html>\n"
            % body).encode("utf-8")


def occurrences(s, doc_arg, data):
    r = s.expect(["find", doc_arg, WORD], None, 0)
    lines = r.out.split(b"\n")
    if lines[0] != b"version " + version(data).encode():
        s.fail("find printed %r" % r.out)
    return [int(m.group(1)) for m in re.finditer(rb"^at (\d+): ", r.out, re.M)]


def markers_are_text(s):
    tmp = tempfile.mkdtemp(prefix="scrivlane-markers-")
    browser = None
    try:
        with open(os.path.join(tmp, "probe.html"), "wb") as f:
            f.write(PROBE)
        server = Server(tmp, ["probe.html"])
        browser = Chromium()
        page = browser.open(server.url("probe.html"))
        problems = []
        for name, data in ([(n, document(b)) for n, b in FIXTURES]
                           + [(n, d.encode("utf-8")) for n, d in DOCUMENTS]):
            s.write("doc.html", data)
            doc_arg = s.arg("doc.html")
            before = page.eval(SNAPSHOT % json.dumps(data.decode("utf-8")))
            found = occurrences(s, doc_arg, data)
            if not found:
                problems.append("%s: find lists nothing" % name)
            v = version(data)
            for at in reversed(found):
                r = s.expect(["replace", doc_arg, "--base", v, "--at", str(at), "--old", WORD,
                              "--new", MARKER], None, 0)
                m = re.match(rb"ok version ([0-9a-f]{16}) ", r.out)
                if not m:
                    s.fail("%s: replace at %d printed %r" % (name, at, r.out))
                v = m.group(1).decode()
            after_data = s.read("doc.html")
            after = page.eval(SNAPSHOT % json.dumps(after_data.decode("utf-8")))
            for reading in ("off", "on"):
                b, a = before[reading], after[reading]
                if a["els"] != b["els"]:
                    problems.append("%s (scripting %s): the elements changed\n    before %r\n    after  %r"
                                    % (name, reading, b["els"], a["els"]))
                if a["text"].count(MARKER) != len(found):
                    problems.append("%s (scripting %s): %d markers in the text, %d replaced\n"
                                    "    text: %r\n    document: %r"
                                    % (name, reading, a["text"].count(MARKER), len(found),
                                       a["text"], after_data))
        if problems:
            s.fail("\n  ".join(problems))
    finally:
        if browser:
            browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


CASES = [
    Case("every replaced occurrence is text to chromium", run=markers_are_text),
]

if __name__ == "__main__":
    harness.main(CASES)
