// The official MCP TypeScript SDK's client against the real `scrivlane mcp`:
// it lists the tools and calls each one, and the SDK checks every
// structuredContent against the tool's output schema. Started by
// test_mcp.py with a JSON file that says how to start the server (natively,
// or the .exe under Wine) and where the case folder is.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

// Host path of a file in the case folder, and the path the server is given.
const host = (name) => path.join(config.dir, name);
const arg = (name) => config.arg_dir + config.separator + name;
const put = (name, text) => fs.writeFileSync(host(name), text);
const get = (name) => fs.readFileSync(host(name), "utf8");

async function start(server) {
  const transport = new StdioClientTransport({ ...server, stderr: "pipe" });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "scrivlane-test", version: "1.0.0" });
  await client.connect(transport);
  // Caches the output schemas, so that every call below is validated.
  const { tools } = await client.listTools();
  return { client, tools, stderr: () => stderr };
}

const PAGE = (body) =>
  `<!DOCTYPE html>\n<html><head><title>pond survey</title></head>\n<body>\n${body}</body></html>\n`;

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  const s = result.structuredContent;
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, "text");
  assert.equal(result.isError, s.status !== "ok", `${name}: isError against ${s.status}`);
  return { s, text: result.content[0].text };
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test("initialize and the tool list", async ({ client, tools }) => {
  assert.equal(client.getServerVersion().name, "scrivlane");
  assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+$/);
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  assert.ok(client.getInstructions().split(/\s+/).length <= 150);
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(Object.keys(byName).sort(), ["edit", "find", "read", "replace", "stop_session"]);
  for (const t of tools) {
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    assert.equal(t.outputSchema.type, "object", t.name);
    assert.ok(t.description.length > 80, t.name);
  }
  for (const n of ["read", "find"]) assert.equal(byName[n].annotations.readOnlyHint, true);
  for (const n of ["replace", "edit"]) {
    assert.equal(byName[n].annotations.destructiveHint, false);
    assert.equal(byName[n].annotations.idempotentHint, false);
  }
  assert.deepEqual(byName.find.inputSchema.properties.limit, {
    type: "integer", minimum: 1, maximum: 1000,
    description: byName.find.inputSchema.properties.limit.description,
  });
});

test("the whole cycle: read, find, replace, and the command line's lines", async ({ client }) => {
  put("cycle.html", PAGE("<p>Bring boots &amp; a net.</p>\n"));
  const r = await call(client, "read", { file: arg("cycle.html") });
  assert.equal(r.s.text, get("cycle.html"));
  assert.equal(r.s.size, Buffer.byteLength(get("cycle.html")));
  assert.equal(r.s.truncated, false);
  assert.equal(r.text, `version ${r.s.version}\n${get("cycle.html")}`);
  const f = await call(client, "find", { file: arg("cycle.html"), text: "boots &amp;" });
  assert.equal(f.s.version, r.s.version);
  assert.equal(f.s.count, 1);
  const at = get("cycle.html").indexOf("boots");
  assert.deepEqual(f.s.occurrences, [
    { offset: at, before: get("cycle.html").slice(at - 40, at), after: " a net.</p>\n</body></html>\n" },
  ]);
  assert.ok(f.text.startsWith(`version ${f.s.version}\nfound 1\nat ${at}: `), f.text);
  const w = await call(client, "replace", {
    file: arg("cycle.html"), base: f.s.version, old: "boots &amp;", new: "waders & <gloves>",
  });
  assert.equal(w.s.status, "ok");
  assert.equal(w.s.notice, "OK 0");  // the relay runs; no app is connected
  assert.deepEqual(w.s.offsets, [at]);
  assert.equal(get("cycle.html"), PAGE("<p>Bring waders &amp; &lt;gloves&gt; a net.</p>\n"));
  assert.equal(w.text, `ok version ${w.s.version} (app notified: OK 0)\n`);
  const again = await call(client, "read", { file: arg("cycle.html") });
  assert.equal(again.s.version, w.s.version);
  // The old version is now stale: refused the command line's way.
  const stale = await call(client, "replace", {
    file: arg("cycle.html"), base: f.s.version, old: "net", new: "rope",
  });
  assert.equal(stale.s.reason, "changed");
  assert.ok(stale.text.startsWith(
    `refused: cycle.html changed since version ${f.s.version} (now ${w.s.version})\nchange at offset `));
  assert.ok(stale.text.endsWith("re-read or re-find, then retry\n"));
});

// Seven occurrences of a word, one in the title that must stay.
const SEVEN = PAGE(["The heron", "A heron's nest", "heron, heron", "two herons", "herons fly", "last heron"]
  .map((t) => `<p>${t}</p>\n`).join(""));

test("a batch of edits from one find: one write, offsets in the new version", async ({ client }) => {
  const doc = SEVEN.replace("pond survey", "heron survey");
  put("batch.html", doc);
  const f = await call(client, "find", { file: arg("batch.html"), text: "heron" });
  assert.equal(f.s.count, 7);
  const edits = f.s.occurrences.map((o, i) => ({ old: "heron", new: i % 2 ? "egret" : "Grey & heron", at: o.offset }));
  const e = await call(client, "edit", { file: arg("batch.html"), base: f.s.version, edits });
  assert.equal(e.s.status, "ok");
  let want = doc, shift = 0;
  const offsets = [];
  f.s.occurrences.forEach((o, i) => {
    const n = i % 2 ? "egret" : "Grey &amp; heron";
    want = want.slice(0, o.offset + shift) + n + want.slice(o.offset + shift + 5);
    offsets.push(o.offset + shift);
    shift += n.length - 5;
  });
  assert.equal(get("batch.html"), want);
  assert.ok(get("batch.html").includes("<title>heron survey</title>"));
  assert.deepEqual(e.s.offsets, offsets);
  // One snapshot for the new version: a stale call against it shows a change.
  put("batch.html", want.replace("egret", "EGRET"));
  const st = await call(client, "edit", { file: arg("batch.html"), base: e.s.version, edits: [{ old: "last", new: "final" }] });
  assert.equal(st.s.reason, "changed");
  assert.deepEqual([st.s.change.was, st.s.change.now], ["egret", "EGRET"]);
});

test("a stale edit's retry offsets then succeed without a re-read", async ({ client }) => {
  put("stale.html", SEVEN);
  const f = await call(client, "find", { file: arg("stale.html"), text: "heron" });
  // The person inserts a paragraph before all of them.
  put("stale.html", SEVEN.replace("<body>\n", "<body>\n<p>Added by hand.</p>\n"));
  const edits = f.s.occurrences.slice(0, 3).map((o) => ({ old: "heron", new: "egret", at: o.offset }));
  const st = await call(client, "edit", { file: arg("stale.html"), base: f.s.version, edits });
  assert.equal(st.s.reason, "changed");
  assert.equal(st.s.base, f.s.version);
  // The common prefix takes the inserted paragraph's "<p>" too.
  assert.deepEqual(st.s.change, {
    offset: SEVEN.indexOf("<body>\n") + 10, was: "", now: "Added by hand.</p>\n<p>", was_cut: false, now_cut: false,
  });
  const shift = "<p>Added by hand.</p>\n".length;
  assert.deepEqual(st.s.retry, edits.map((e) => ({ offset: e.at + shift })));
  const ok = await call(client, "edit", {
    file: arg("stale.html"), base: st.s.version,
    edits: edits.map((e, i) => ({ ...e, at: st.s.retry[i].offset })),
  });
  assert.equal(ok.s.status, "ok");
  assert.equal(get("stale.html").split("egret").length - 1, 3);
  // A retry refused again still shows its change: the refusal stored the
  // snapshot of the version it reported.
  put("stale.html", get("stale.html").replace("last", "LAST"));
  const twice = await call(client, "replace", { file: arg("stale.html"), base: ok.s.version, old: "two", new: "2" });
  assert.equal(twice.s.change.now, "LAST");
});

test("an edit whose occurrence the person's change touched gets retry null", async ({ client }) => {
  put("touch.html", SEVEN);
  const f = await call(client, "find", { file: arg("touch.html"), text: "heron" });
  put("touch.html", SEVEN.replace("A heron's", "A grey heron's"));
  const st = await call(client, "edit", {
    file: arg("touch.html"), base: f.s.version,
    edits: [{ old: "The heron", new: "The egret" }, { old: "heron's", new: "egret's" }, { old: "last heron", new: "final heron" }],
  });
  assert.equal(st.s.reason, "changed");
  const shift = " grey".length;
  assert.equal(st.s.retry[0].offset, SEVEN.indexOf("The heron"));
  // The insertion stands wholly before "heron's", which moves with it.
  assert.equal(st.s.retry[1].offset, SEVEN.indexOf("heron's") + shift);
  assert.equal(st.s.retry[2].offset, SEVEN.indexOf("last heron") + shift);
  // A change inside the occurrence itself.
  put("touch.html", SEVEN.replace("last heron", "last hero n"));
  const st2 = await call(client, "edit", {
    file: arg("touch.html"), base: f.s.version,
    edits: [{ old: "The heron", new: "x" }, { old: "last heron", new: "y" }],
  });
  assert.deepEqual(st2.s.retry, [{ offset: SEVEN.indexOf("The heron") }, null]);
  assert.ok(st2.text.includes("edit 1: find it again\n"), st2.text);
  // A long change: each side cut at 300 bytes, on a whole character.
  put("touch.html", SEVEN.replace("two herons", "two " + "é".repeat(400) + " herons"));
  const long = await call(client, "edit", { file: arg("touch.html"), base: f.s.version, edits: [{ old: "last heron", new: "y" }] });
  assert.deepEqual([long.s.change.was, long.s.change.was_cut, long.s.change.now_cut], ["", false, true]);
  assert.ok(Buffer.byteLength(long.s.change.now) >= 299 && Buffer.byteLength(long.s.change.now) <= 300);
  assert.ok(long.s.change.now.endsWith("é"));
  assert.equal("invalid_utf8" in long.s, false);
  assert.deepEqual(long.s.retry, [{ offset: SEVEN.indexOf("last heron") + 801 }]);
  // No snapshot of the base: the change cannot be told, nor any retry.
  const none = await call(client, "edit", {
    file: arg("touch.html"), base: "not-a-version", edits: [{ old: "The heron", new: "x" }],
  });
  assert.equal(none.s.change, null);
  assert.deepEqual(none.s.retry, [null]);
  assert.ok(none.text.includes("(no snapshot of version not-a-version, so the change cannot be shown)\n"));
});

test("every refusal reason, and the errors with the command line's messages", async ({ client }) => {
  put("refuse.html", SEVEN);
  const { s: { version } } = await call(client, "read", { file: arg("refuse.html") });
  const base = { file: arg("refuse.html"), base: version };
  const two = SEVEN.indexOf("heron, heron");
  const table = [
    // MCP's texts name MCP's arguments: old and at, not --old and --at.
    ["replace", { old: "crane", new: "x" }, { reason: "not_found", near: [] }, "refused: old not found in the document text\n"],
    ["replace", { old: "heron", new: "x" }, { reason: "ambiguous", count: 7 }, "refused: old found 7 times; give at with one of:"],
    ["replace", { old: "heron", new: "x", at: 3 }, { reason: "not_at_offset", at: 3 }, "refused: old is not document text at offset 3\n"],
    ["replace", { old: "pond", new: "x" }, { reason: "not_found" }, null],  // only in the title
    ["edit", { edits: [{ old: "The", new: "x" }, { old: "crane", new: "x" }] }, { reason: "not_found", edit: 1 },
      "refused: edit 1: old not found in the document text\n"],
    ["edit", { edits: [{ old: "heron", new: "x" }] }, { reason: "ambiguous", edit: 0, count: 7 }, null],
    ["edit", { edits: [{ old: "The", new: "x" }, { old: "heron", new: "x", at: 1 }] }, { reason: "not_at_offset", edit: 1, at: 1 }, null],
    ["edit", { edits: [{ old: "heron, heron", new: "x" }, { old: "The", new: "x" }, { old: "n, h", new: "y", at: two + 4 }] },
      { reason: "overlap", edits: [0, 2] }, "refused: edits 0 and 2 share bytes of the document\n"],
  ];
  for (const [tool, args, want, line] of table) {
    const { s, text } = await call(client, tool, { ...base, ...args });
    assert.equal(s.status, "refused", JSON.stringify(args));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k], v, `${JSON.stringify(args)}: ${k}`);
    if (line) assert.ok(text.startsWith(line), text);
  }
  // White space in place of the text that begins an implied body would move
  // the body: refused as "structure", by replace and edit alike.
  const IMPLIED = "<title>T</title>Hello<p>x</p>\n";
  put("implied.html", IMPLIED);
  const iv = (await call(client, "read", { file: arg("implied.html") })).s.version;
  for (const [tool, args, line] of [
    ["replace", { old: "Hello", new: " " }, "refused: new would change where the body begins\n"],
    ["edit", { edits: [{ old: "x", new: "y" }, { old: "Hello", new: "\n" }] },
      "refused: new would change where the body begins\n"],
  ]) {
    const { s, text } = await call(client, tool, { file: arg("implied.html"), base: iv, ...args });
    assert.equal(s.status, "refused");
    assert.equal(s.reason, "structure");
    assert.ok(text.startsWith(line), text);
  }
  assert.equal(get("implied.html"), IMPLIED);
  // An empty new text between "&no" and "t;" would make "&not;": refused as
  // "reference", edit naming the one refused, nothing written.
  const JOIN = "<body><p>a b &noXt;</p>\n";
  put("join.html", JOIN);
  const jv = (await call(client, "read", { file: arg("join.html") })).s.version;
  for (const [tool, args, line, edit] of [
    ["replace", { old: "X", new: "" }, "refused: new would join a character reference\n", undefined],
    ["edit", { edits: [{ old: "a", new: "c" }, { old: "X", new: "" }] },
      "refused: edit 1: new would join a character reference\n", 1],
  ]) {
    const { s, text } = await call(client, tool, { file: arg("join.html"), base: jv, ...args });
    assert.equal(s.status, "refused");
    assert.equal(s.reason, "reference");
    assert.equal(s.edit, edit);
    assert.ok(text.startsWith(line), text);
  }
  assert.equal(get("join.html"), JOIN);
  const amb = await call(client, "replace", { ...base, old: "heron", new: "x" });
  assert.equal(amb.s.offsets.length, 7);
  assert.equal(get("refuse.html"), SEVEN);

  // A frameset document: a page without a <body> tag has one to a browser.
  put("nobody.html", "<frameset><frame src=p></frameset>\n");
  const errors = [
    ["read", { file: arg("missing.html") }, "cannot_read", `error: cannot read ${arg("missing.html")}`],
    ["find", { file: arg("nobody.html"), text: "p" }, "no_body", `error: no <body> element in ${arg("nobody.html")}`],
    ["edit", { file: arg("missing.html"), base: version, edits: [{ old: "a", new: "b" }] }, "cannot_read", null],
  ];
  for (const [tool, args, reason, message] of errors) {
    const { s, text } = await call(client, tool, args);
    assert.equal(s.status, "error");
    assert.equal(s.reason, reason);
    if (message) assert.equal(s.message, message);
    assert.equal(text, s.message + "\n");
  }
});

test("text that is not valid is refused at once, to the call that sent it", async ({ client }) => {
  put("text.html", SEVEN);
  const { s: { version } } = await call(client, "read", { file: arg("text.html") });
  // JSON.stringify writes a lone surrogate as the escape \ud800. A short
  // timeout: unanswered, the call would wait the SDK's 60 s.
  const refused = (args) => client.callTool({ name: "replace", arguments: { file: arg("text.html"), base: version, ...args } },
    undefined, { timeout: 5000 });
  await assert.rejects(refused({ old: "heron\ud800", new: "x" }), (e) => {
    assert.equal(e.code, -32602);
    assert.equal(e.message, "MCP error -32602: Invalid params: argument old holds an unpaired surrogate \\ud800");
    return true;
  });
  await assert.rejects(refused({ old: "The heron", new: "\udfff egret" }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /argument new holds an unpaired surrogate \\udfff$/);
    return true;
  });
  assert.equal(get("text.html"), SEVEN);
  // The session goes on.
  const ok = await call(client, "replace", { file: arg("text.html"), base: version, old: "The heron", new: "The \u{1F426}" });
  assert.equal(ok.s.status, "ok");
  assert.ok(get("text.html").includes("<p>The \u{1F426}</p>"));
});

test("occurrence names the n-th occurrence, instead of at", async ({ client }) => {
  put("nth.html", SEVEN);
  const f = await call(client, "find", { file: arg("nth.html"), text: "heron" });
  const third = f.s.occurrences[2].offset;
  const w = await call(client, "replace", { file: arg("nth.html"), base: f.s.version, old: "heron", new: "egret", occurrence: 3 });
  assert.equal(w.s.status, "ok");
  assert.deepEqual(w.s.offsets, [third]);
  assert.equal(get("nth.html"), SEVEN.slice(0, third) + "egret" + SEVEN.slice(third + 5));
  // Each edit of a batch by its number, all against one version.
  const e = await call(client, "edit", {
    file: arg("nth.html"), base: w.s.version,
    edits: [{ old: "heron", new: "crane", occurrence: 6 }, { old: "heron", new: "stork", occurrence: 1 }],
  });
  assert.equal(e.s.status, "ok");
  assert.ok(get("nth.html").includes("<p>The stork</p>") && get("nth.html").includes("<p>last crane</p>"), get("nth.html"));
  // Past the last: refused, with the count there is.
  const past = await call(client, "replace", { file: arg("nth.html"), base: e.s.version, old: "heron", new: "x", occurrence: 5 });
  assert.deepEqual([past.s.reason, past.s.count], ["not_found", 4]);
  assert.equal(past.text, "refused: old found 4 times, so there is no occurrence 5\n");
  const pastEdit = await call(client, "edit", { file: arg("nth.html"), base: e.s.version, edits: [{ old: "The", new: "A" }, { old: "heron", new: "x", occurrence: 9 }] });
  assert.deepEqual([pastEdit.s.reason, pastEdit.s.edit, pastEdit.s.count], ["not_found", 1, 4]);
  assert.equal(pastEdit.text, "refused: edit 1: old found 4 times, so there is no occurrence 9\n");
  // Both at and occurrence, or an occurrence of 0: invalid params.
  const invalid = [
    ["replace", { old: "heron", new: "x", at: third, occurrence: 1 }, "Invalid params: give at or occurrence, not both"],
    ["edit", { edits: [{ old: "a", new: "b" }, { old: "heron", new: "x", at: 3, occurrence: 2 }] },
      "Invalid params: give edits[1].at or edits[1].occurrence, not both"],
    ["replace", { old: "heron", new: "x", occurrence: 0 }, "Invalid params: argument occurrence must be an integer from 1 to 2147483647"],
  ];
  for (const [tool, args, message] of invalid) {
    await assert.rejects(client.callTool({ name: tool, arguments: { file: arg("nth.html"), base: e.s.version, ...args } }), (err) => {
      assert.equal(err.code, -32602);
      assert.equal(err.message, `MCP error -32602: ${message}`);
      return true;
    });
  }
  const schema = (await client.listTools()).tools.find((t) => t.name === "edit").inputSchema;
  assert.deepEqual(Object.keys(schema.properties.edits.items.properties), ["old", "new", "at", "occurrence"]);
});

test("an ambiguous refusal gives every offset, up to 10,000, and says how many it lists", async ({ client }) => {
  put("amb.html", PAGE("<p>" + "ab ".repeat(85) + "</p>\n"));
  const f = await call(client, "find", { file: arg("amb.html"), text: "ab", limit: 1000 });
  const all = f.s.occurrences.map((o) => o.offset);
  const r = await call(client, "replace", { file: arg("amb.html"), base: f.s.version, old: "ab", new: "x" });
  assert.deepEqual([r.s.reason, r.s.count], ["ambiguous", 85]);
  assert.deepEqual(r.s.offsets, all);
  assert.equal(r.text, `refused: old found 85 times; give at with one of: ${all.slice(0, 50).join(" ")} (first 50 of 85)\n`);
  const e = await call(client, "edit", { file: arg("amb.html"), base: f.s.version, edits: [{ old: "ab", new: "x" }] });
  assert.deepEqual(e.s.offsets, all);
  assert.ok(e.text.startsWith("refused: edit 0: old found 85 times; give at with one of: ") && e.text.endsWith(" (first 50 of 85)\n"));
  // Past 10,000 the list stops; the count does not.
  put("amb.html", PAGE("<p>" + "ab ".repeat(12000) + "</p>\n"));
  const big = await call(client, "find", { file: arg("amb.html"), text: "ab" });
  const many = await call(client, "replace", { file: arg("amb.html"), base: big.s.version, old: "ab", new: "x" });
  assert.deepEqual([many.s.count, many.s.offsets.length], [12000, 10000]);
  assert.equal(many.s.offsets[9999], big.s.occurrences[0].offset + 3 * 9999);
  assert.ok(many.text.endsWith(" (first 50 of 12000)\n"));
});

test("a text found nowhere comes with where it stands as a person reads it", async ({ client }) => {
  const body = "<p>We met over <em>the</em> river at the caf&eacute; by the weir.</p>\n<p>Bring boots &amp;\n   a net.</p>\n";
  put("near.html", PAGE(body));
  const doc = get("near.html");
  const f = await call(client, "find", { file: arg("near.html"), text: "over the river" });
  const at = doc.indexOf("over <em>");
  assert.equal(f.s.count, 0);
  assert.deepEqual(f.s.near, [{ offset: at, length: 23, differs: "crosses markup", text: "over <em>the</em> river" }]);
  assert.equal(f.text, `version ${f.s.version}\nfound 0\nnear at ${at} (23 bytes, crosses markup): over <em>the</em> river\n`);
  const found = await call(client, "find", { file: arg("near.html"), text: "river" });
  assert.equal("near" in found.s, false);
  const r = await call(client, "replace", { file: arg("near.html"), base: f.s.version, old: "café by", new: "kiosk by" });
  const cafe = doc.indexOf("caf&eacute;");
  assert.deepEqual(r.s.near, [{ offset: cafe, length: 14, differs: "written as `&eacute;`", text: "caf&eacute; by" }]);
  assert.equal(r.text, `refused: old not found in the document text\nnear at ${cafe} (14 bytes, written as \`&eacute;\`): caf&eacute; by\n`);
  const e = await call(client, "edit", { file: arg("near.html"), base: f.s.version, edits: [{ old: "weir", new: "dam" }, { old: "boots & a net", new: "waders" }] });
  assert.deepEqual([e.s.reason, e.s.edit], ["not_found", 1]);
  assert.deepEqual(e.s.near.map((n) => [n.text, n.differs]), [["boots &amp;\n   a net", "written as `&amp;`; white space differs"]]);
  assert.ok(e.text.endsWith("(20 bytes, written as `&amp;`; white space differs): boots &amp;\\n   a net\n"), e.text);
  // Taken from near, a text that is body text as written replaces.
  const w = await call(client, "replace", { file: arg("near.html"), base: f.s.version, old: r.s.near[0].text, new: "kiosk by" });
  assert.equal(w.s.status, "ok");
});

test("a dry run writes nothing and predicts the version", async ({ client }) => {
  put("dry.html", SEVEN);
  const f = await call(client, "find", { file: arg("dry.html"), text: "last heron" });
  const args = { file: arg("dry.html"), base: f.s.version, old: "last heron", new: "<last> egret" };
  const d = await call(client, "replace", { ...args, dry_run: true });
  assert.equal(d.s.dry_run, true);
  assert.deepEqual(d.s.preview, [{
    offset: f.s.occurrences[0].offset, before: f.s.occurrences[0].before,
    old: "last heron", old_length: 10, new: "&lt;last&gt; egret", new_length: 18, after: f.s.occurrences[0].after,
  }]);
  assert.equal(get("dry.html"), SEVEN);
  const w = await call(client, "replace", args);
  assert.equal(w.s.version, d.s.version);
  assert.deepEqual(w.s.offsets, d.s.offsets);
  // Stale: a dry run is refused as the write is, but stores no snapshot of
  // the current version; the write's refusal does.
  put("dry.html", SEVEN + "<!-- later -->");
  const edits = [{ old: "The heron", new: "x" }];
  const sd = await call(client, "edit", { file: arg("dry.html"), base: f.s.version, edits, dry_run: true });
  assert.deepEqual([sd.s.reason, sd.s.retry], ["changed", [{ offset: SEVEN.indexOf("The heron") }]]);
  const snapshot = path.join(config.session_dir, `${sd.s.version}.html`);
  assert.equal(fs.existsSync(snapshot), false);
  const sw = await call(client, "edit", { file: arg("dry.html"), base: f.s.version, edits });
  assert.deepEqual(sw, sd);
  assert.equal(fs.existsSync(snapshot), true);

  // A new text past 64 KB is previewed by its size: 6 MiB echoed twice
  // would pass the SDK's 10 MiB message limit and end the session.
  const cur = await call(client, "read", { file: arg("dry.html") });
  const huge = "x".repeat(6 * 1024 * 1024);
  const big = await call(client, "replace", { file: arg("dry.html"), base: cur.s.version, old: "The heron", new: huge, dry_run: true });
  assert.deepEqual([big.s.preview[0].new, big.s.preview[0].new_length, big.s.preview[0].old], [null, huge.length, "The heron"]);
  assert.ok(big.text.includes(`[-The heron-]{+(${huge.length} bytes)+}`), big.text.slice(0, 300));
  assert.ok(big.text.length < 1000);
  const small = await call(client, "replace", { file: arg("dry.html"), base: cur.s.version, old: "The heron", new: "y".repeat(65536), dry_run: true });
  assert.equal(small.s.preview[0].new.length, 65536);
  assert.equal(get("dry.html"), SEVEN + "<!-- later -->");
});

test("ranged reads, cuts on characters, and bytes that are not UTF-8", async ({ client }) => {
  const big = PAGE("<p>x" + "é".repeat(140000) + "</p>\n");  // over 262144 bytes
  put("big.html", big);
  const bytes = Buffer.from(big);
  const r = await call(client, "read", { file: arg("big.html") });
  assert.equal(r.s.truncated, true);
  // The cut moves back to the start of the é that 262144 bytes would split.
  const first = bytes.indexOf("é");
  assert.equal(r.s.length, 262144 - ((262144 - first) % 2));
  assert.equal((262144 - first) % 2, 1, "the fixture's cut splits a character");
  assert.equal(Buffer.byteLength(r.s.text), r.s.length);
  assert.ok(r.text.endsWith(`(cut at 262144 bytes: read on with offset ${r.s.length})\n`), r.text.slice(-80));
  const rest = await call(client, "read", { file: arg("big.html"), offset: r.s.length });
  assert.equal(rest.s.truncated, false);
  assert.equal(r.s.text + rest.s.text, big);
  const inside = bytes.indexOf("é") + 1;
  const mid = await call(client, "read", { file: arg("big.html"), offset: inside, length: 4 });
  assert.deepEqual([mid.s.offset, mid.s.length, mid.s.text], [inside - 1, 4, "éé"]);
  const past = await call(client, "read", { file: arg("big.html"), offset: bytes.length + 5 });
  assert.deepEqual([past.s.text, past.s.length], ["", 0]);

  // Invalid bytes: one U+FFFD per maximal invalid sequence, offsets in bytes.
  fs.writeFileSync(host("bad.html"), Buffer.concat([
    Buffer.from("<body><p>a"), Buffer.from([0xe2, 0x82]), Buffer.from("b"), Buffer.from([0xff, 0xc0, 0x80]),
    Buffer.from(" heron</p></body>"),
  ]));
  const bad = await call(client, "read", { file: arg("bad.html") });
  assert.equal(bad.s.invalid_utf8, true);
  assert.equal(bad.s.text, "<body><p>a\uFFFDb\uFFFD\uFFFD\uFFFD heron</p></body>");
  const good = await call(client, "read", { file: arg("cycle.html") });
  assert.equal("invalid_utf8" in good.s, false);
  const fb = await call(client, "find", { file: arg("bad.html"), text: "heron" });
  assert.equal(fb.s.occurrences[0].offset, 17);
  assert.equal(fb.s.occurrences[0].before, "<body><p>a\uFFFDb\uFFFD\uFFFD\uFFFD ");
  assert.equal(fb.s.invalid_utf8, true);
});

test("find from an offset, a limit, a context, and the count over the whole body", async ({ client }) => {
  put("many.html", PAGE("<p>" + "ab ".repeat(1200) + "</p>\n"));
  const first = (await call(client, "find", { file: arg("many.html"), text: "ab" })).s;
  assert.equal(first.count, 1200);
  assert.equal(first.occurrences.length, 50);
  assert.equal(first.more, true);
  const o = first.occurrences;
  const next = (await call(client, "find", { file: arg("many.html"), text: "ab", from: o[49].offset + 1, limit: 1000, context: 0 })).s;
  assert.equal(next.count, 1200);
  assert.equal(next.occurrences.length, 1000);
  assert.equal(next.occurrences[0].offset, o[49].offset + 3);
  assert.deepEqual([next.occurrences[0].before, next.occurrences[0].after], ["", ""]);
  const tail = (await call(client, "find", { file: arg("many.html"), text: "ab", from: next.occurrences[999].offset + 1, limit: 1000 })).s;
  assert.deepEqual([tail.occurrences.length, tail.more], [150, false]);
});

test("a person's save arrives as an alert through the real relay", async ({ client }) => {
  // The earlier calls started the relay; the app connects and saves.
  execFileSync(config.app_save[0], [...config.app_save.slice(1), "4321"], { stdio: "inherit" });
  const r = await call(client, "read", { file: arg("cycle.html") });
  assert.equal(r.s.alerts.length, 1);
  assert.match(r.s.alerts[0], /^human saved 4321 bytes at \d\d:\d\d:\d\d$/);
  assert.ok(r.text.startsWith(`alert: ${r.s.alerts[0]}\nversion `));
  const again = await call(client, "read", { file: arg("cycle.html") });
  assert.deepEqual(again.s.alerts, []);
});

test("stop_session stops the relay", async ({ client }) => {
  const a = await call(client, "stop_session", {});
  assert.deepEqual(a.s, { status: "ok", alerts: [], relay: "stopped" });
  assert.equal(a.text, "relay stopped\n");
  const b = await call(client, "stop_session", {});
  assert.equal(b.s.relay, "not running");
});

async function hooked_cases() {
  // The tool built with the store's commit hook: another program writes the
  // document between the first read and the second.
  put("hook.html", SEVEN);
  const { client } = await start({ ...config.hooked, env: { ...config.hooked.env, SCRIVLANE_TEST_STAGE: "reread", SCRIVLANE_TEST_APPEND: "<!-- x -->" } });
  try {
    const f = await call(client, "find", { file: arg("hook.html"), text: "last heron" });
    const st = await call(client, "edit", { file: arg("hook.html"), base: f.s.version, edits: [{ old: "last heron", new: "egret" }] });
    assert.equal(st.s.reason, "changed_while_editing");
    assert.equal(st.s.base, f.s.version);
    assert.notEqual(st.s.version, f.s.version);
    assert.deepEqual(st.s.change, { offset: SEVEN.length, was: "", now: "<!-- x -->", was_cut: false, now_cut: false });
    assert.deepEqual(st.s.retry, [{ offset: f.s.occurrences[0].offset }]);
    assert.ok(st.text.startsWith(`refused: hook.html changed while editing (now ${st.s.version})\n`));
    await call(client, "stop_session", {});
  } finally {
    await client.close();
  }
}

let failed = 0;
const server = await start(config.server);
for (const c of cases) {
  try {
    await c.fn(server);
    console.log(`ok   ${c.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${c.name}\n${e.stack}`);
  }
}
await server.client.close();
if (server.stderr()) console.log(`server's standard error:\n${server.stderr()}`);
try {
  await hooked_cases();
  console.log("ok   changed while editing (hooked tool)");
} catch (e) {
  failed++;
  console.log(`FAIL changed while editing (hooked tool)\n${e.stack}`);
}
process.exit(failed ? 1 : 0);
