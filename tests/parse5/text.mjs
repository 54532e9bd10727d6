// For each file named on the command line, one JSON line: where parse5
// (WHATWG tree construction) puts text of the page in the body, with
// scripting on and off, as byte ranges [start, end) of the file, and where
// its body begins. The file is read as Latin-1, so that parse5's offsets
// are byte offsets.
import { readFileSync } from "node:fs";
import { parse, Parser, defaultTreeAdapter } from "parse5";

// A text node's source is recorded token by token: parse5 stretches one
// node's location over all the markup between two runs of text that it
// joins into that node (text after </body>, text around a foster-parented
// table), which would mark that markup as text.
const spans = new Map();
let lastText = null;
const treeAdapter = {
  ...defaultTreeAdapter,
  insertText(parent, text) {
    defaultTreeAdapter.insertText(parent, text);
    lastText = parent.childNodes[parent.childNodes.length - 1];
  },
  insertTextBefore(parent, text, before) {
    defaultTreeAdapter.insertTextBefore(parent, text, before);
    lastText = parent.childNodes[parent.childNodes.indexOf(before) - 1];
  },
};
const insertCharacters = Parser.prototype._insertCharacters;
Parser.prototype._insertCharacters = function (token) {
  lastText = null;
  insertCharacters.call(this, token);
  if (lastText && token.location) {
    if (!spans.has(lastText)) spans.set(lastText, []);
    spans.get(lastText).push([token.location.startOffset, token.location.endOffset]);
  }
};

const HTML = "http://www.w3.org/1999/xhtml";
const SVG = "http://www.w3.org/2000/svg";
// Elements whose contents a person does not read as text of the page.
const HIDDEN_HTML = new Set(["script", "style", "template", "textarea", "title", "iframe",
  "noembed", "noframes", "noscript", "xmp", "plaintext"]);
const HIDDEN_SVG = new Set(["script", "style", "title", "desc"]);

// With scripting off, a noscript's contents are elements and text of the page.
function hidden(n, scripting) {
  if (n.namespaceURI === HTML) return HIDDEN_HTML.has(n.tagName) && (scripting || n.tagName !== "noscript");
  if (n.namespaceURI === SVG) return HIDDEN_SVG.has(n.tagName);
  return false;
}

// A character reference right before a text token's source belongs to it:
// parse5 loses the location of one that follows white space at the point
// where the body is implied.
const REF_BEFORE = /&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[A-Za-z0-9]+;?)$/;
function widen(doc, [s, e]) {
  for (;;) {
    const m = REF_BEFORE.exec(doc.slice(Math.max(0, s - 40), s));
    if (!m) return [s, e];
    s -= m[0].length;
  }
}

function reading(doc, scripting) {
  spans.clear();
  const tree = parse(doc, { sourceCodeLocationInfo: true, scriptingEnabled: scripting, treeAdapter });
  const html = tree.childNodes.find((n) => n.tagName === "html");
  const body = html && html.childNodes.find((n) => n.tagName === "body");
  if (!body) return { body: -1, text: [] };
  const text = [];
  const walk = (n) => {
    for (const c of n.childNodes || []) {
      if (c.nodeName === "#text") {
        for (const s of spans.get(c) || []) text.push(widen(doc, s));
      } else if (c.tagName && !hidden(c, scripting)) {
        walk(c);
      }
    }
  };
  walk(body);
  let start = null;
  const l = body.sourceCodeLocation;
  if (l && l.startTag) start = l.startTag.endOffset;
  else if (body.childNodes.length && body.childNodes[0].sourceCodeLocation)
    start = body.childNodes[0].sourceCodeLocation.startOffset;
  return { body: start, text, explicit: !!(l && l.startTag) };
}

for (const f of process.argv.slice(2)) {
  const doc = readFileSync(f).toString("latin1");
  process.stdout.write(JSON.stringify({ on: reading(doc, true), off: reading(doc, false) }) + "\n");
}
