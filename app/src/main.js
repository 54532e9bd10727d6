// Scrivlane's reference browser app: the person's side of a session.
//
// The person opens one local HTML document (File System Access API; the
// handle is kept for as long as the page is open), edits its source in a
// CodeMirror editor beside a preview, and saves it. Over
// ws://127.0.0.1:47615 the relay tells the page when the agent saved the
// document ("web+scrivlane:agent-saved?file=&v=&t=") and the page tells the
// agent when the person saved ("human-saved <bytes>").
//
// No save overwrites a change it has not seen: the editor remembers the
// bytes it is based on, every save reads the file first and merges what
// changed (merge.js) before it writes, and the file is read again on every
// agent-saved notice, (re)connection and window focus.
//
// Layout: state and helpers; file bytes <-> editor text; the editor and the
// agent's marks; taking in the file; saving; the conflict view; the relay
// connection and the agent's saves; the preview; opening; start.
import { EditorView, basicSetup } from 'codemirror';
import { EditorState, StateEffect, StateField, Text, Transaction, Compartment } from '@codemirror/state';
import { Decoration, WidgetType, keymap } from '@codemirror/view';
import { indentWithTab, invertedEffects, isolateHistory } from '@codemirror/commands';
import { html } from '@codemirror/lang-html';
import { MergeView } from '@codemirror/merge';
import { merge3, wordChanges } from './merge.js';
import * as server from './server_api.js';

const RELAY_URL = 'ws://127.0.0.1:47615/';
const AGENT_SAVED = 'web+scrivlane:agent-saved?';
const SENT_NAME_LIMIT = 120;   // the tool sends at most this many bytes of the name
const LOG_LIMIT = 20;
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 5000;
const SAVE_ROUNDS = 5;         // merges in one save before it gives up on a busy file
const PREVIEW_DELAY_MS = 300;
const NOT_TOLD = ' (relay not connected: the agent was not told)';

const $ = (id) => document.getElementById(id);
const ui = {
  open: $('open'), save: $('save'), reload: $('reload'), dismiss: $('dismiss-marks'),
  showChange: $('show-change'),
  fileName: $('file-name'), saveState: $('save-state'),
  connection: $('connection'), connectionText: $('connection-text'),
  connectionCountdown: $('connection-countdown'), retry: $('retry'),
  banner: $('banner'), bannerText: $('banner-text'), message: $('message'), announce: $('announce'),
  editor: $('editor'), conflict: $('conflict'), conflictView: $('conflict-view'),
  conflictMine: $('conflict-mine'), conflictTheirs: $('conflict-theirs'),
  preview: $('preview'), previewDrop: $('preview-drop'),
  previewNote: $('preview-note'), previewNoteText: $('preview-note-text'),
  openFolder: $('open-folder'), agentDetails: $('agent-details'),
  agentLog: $('agent-log'), agentLogEmpty: $('agent-log-empty'),
};

const state = {
  handle: null,
  folder: null,        // the document's folder, when the person opened it
  // The file's bytes as last read or written, and their text: what the
  // editor's content is based on. Unsaved edits: the editor differs from it.
  baseBytes: null,
  baseText: '',
  bom: false,
  sep: '\n',
  conflict: null,      // the open conflict view: { view, diskBytes, disk }
  saving: false,
  ws: null,
  retries: 0,
  retryAt: 0,
  retryTimer: 0,
  countdownTimer: 0,
  error: false,        // the message shows an error, which the next success clears
  lastSaveWindowMs: null,   // last read to the file's replacement, in the last save
  work: Promise.resolve(),  // file reads and writes, one after the other
};

function later(job) {
  state.work = state.work.then(job).catch((e) => {
    say('Error: ' + e.message);
    state.error = true;
  });
  return state.work;
}

function say(text) {
  ui.message.textContent = text;
  ui.message.hidden = !text;
  state.error = false;
}

// A read, write or open that worked: an error shown from an earlier one no
// longer holds.
function succeeded() {
  if (state.error) say('');
}

// Times as the agent's tool prints them: 17:29:37, local time.
function clock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// The tool's version of some bytes: 64-bit FNV-1a from the tool's own start
// value, in two 32-bit halves (a multiplication by the prime 2^40 + 0x1b3).
function versionOf(bytes) {
  let hi = 0x5c41b6e2;
  let lo = 0xd9f07a13;
  for (let i = 0; i < bytes.length; i++) {
    lo = (lo ^ bytes[i]) >>> 0;
    const l = lo * 0x1b3;
    hi = (Math.imul(hi, 0x1b3) + (lo << 8) + Math.floor(l / 4294967296)) >>> 0;
    lo = l >>> 0;
  }
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// -- File bytes and editor text
//
// The editor holds the file's characters exactly: its line separator is set
// per file to the file's most common line break, so that other breaks of a
// file that mixes them stay in the text as characters (shown as special
// characters) and every byte the person did not edit is written back as it
// was. A byte order mark is kept aside. Bytes that are not UTF-8 could not
// survive the round trip, so such a file is not opened.

class NotUtf8 extends Error {}

function decode(bytes) {
  const bom = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bom ? bytes.subarray(3) : bytes);
  } catch (e) {
    throw new NotUtf8();
  }
  return { text, bom, ...lineBreaks(text) };
}

// The text's most common line break, and whether it has more than one kind.
function lineBreaks(text) {
  const crlf = (text.match(/\r\n/g) || []).length;
  const cr = (text.match(/\r(?!\n)/g) || []).length;
  const lf = (text.match(/(?<!\r)\n/g) || []).length;
  let sep = '\n';
  if (crlf > lf && crlf >= cr) sep = '\r\n';
  else if (cr > lf && cr > crlf) sep = '\r';
  return { sep, mixed: [crlf, cr, lf].filter((n) => n > 0).length > 1 };
}

function encode(text) {
  const body = new TextEncoder().encode(text);
  if (!state.bom) return body;
  const out = new Uint8Array(body.length + 3);
  out.set([0xef, 0xbb, 0xbf]);
  out.set(body, 3);
  return out;
}

function notUtf8Text(name) {
  return name + ' is not UTF-8 text, so it cannot be edited here without changing its bytes. ' +
    'Convert it to UTF-8 (for example: iconv -f windows-1252 -t utf-8 old.html > ' + name +
    ', or "Save as UTF-8" in another editor) and open it again.';
}

// A File is a snapshot: reading it fails (NotReadableError) once the file
// changed after getFile(). Such a read raced a change and is made again.
const READ_TRIES = 5;

async function readBytes(handle = state.handle) {
  for (let i = 1; ; i++) {
    const file = await handle.getFile();
    try {
      return new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      if (e.name !== 'NotReadableError' || i === READ_TRIES) throw e;
    }
    await new Promise((r) => setTimeout(r, 10 * i));
  }
}

// -- The editor, and the marks of the agent's changes
//
// The agent's changes enter as transactions on the changed spans that stay
// out of the undo history, so the caret, selection, scroll position and the
// person's own undo steps stay as they were; they are marked until the
// person dismisses the marks.

const addMarks = StateEffect.define();
const clearMarks = StateEffect.define();

class DeletedText extends WidgetType {
  constructor(text) { super(); this.text = text; }
  eq(other) { return other.text === this.text; }
  toDOM() {
    const el = document.createElement('del');
    el.className = 'cm-agent-deleted';
    el.textContent = this.text.length > 60 ? this.text.slice(0, 57) + '…' : this.text;
    el.title = 'The agent removed: ' + this.text;
    return el;
  }
  ignoreEvent() { return false; }
}

const insertedMark = Decoration.mark({ class: 'cm-agent-inserted', attributes: { title: "The agent's change" } });

const agentMarks = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    marks = marks.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(clearMarks)) marks = Decoration.none;
      if (e.is(addMarks)) {
        marks = marks.update({
          add: e.value.map((m) => m.from === m.to
            ? Decoration.widget({ widget: new DeletedText(m.removed), side: 1 }).range(m.from)
            : insertedMark.range(m.from, m.to)),
          sort: true,
        });
      }
    }
    return marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// A reload or a resolve replaces the whole text as one undoable step and
// moves the base to the file's bytes. Undoing it (or redoing it) brings back
// a text that was based on other bytes, so the step carries both bases, and
// the text the history brings back is merged onto the current base at once:
// an undo takes back the person's own edits and choices, never an agent's
// change, and never moves the base.
const wholeStep = StateEffect.define();     // { undoBase, redoBase }: texts
const undoneStep = StateEffect.define();
const stepBases = invertedEffects.of((tr) => {
  const out = [];
  for (const e of tr.effects) {
    if (e.is(wholeStep)) out.push(undoneStep.of(e.value));
    if (e.is(undoneStep)) out.push(wholeStep.of(e.value));
  }
  return out;
});

function historyBase(tr) {
  if (!tr.isUserEvent('undo') && !tr.isUserEvent('redo')) return null;
  for (const e of tr.effects) {
    if (e.is(undoneStep)) return e.value.undoBase;
    if (e.is(wholeStep)) return e.value.redoBase;
  }
  return null;
}

let titleTimer = 0;
const separator = new Compartment();
const editable = new Compartment();

function editorState(text, sep) {
  return EditorState.create({
    doc: text,
    extensions: [
      basicSetup,
      keymap.of([indentWithTab]),
      html(),
      separator.of(EditorState.lineSeparator.of(sep)),
      // Pasted or dropped text takes the file's line break (the separator
      // alone would keep the other kinds as characters).
      EditorView.clipboardInputFilter.of((t, st) => t.replace(/\r\n?|\n/g, st.lineBreak)),
      editable.of(EditorView.editable.of(true)),
      agentMarks,
      stepBases,
      // A tab stop of its own even while it cannot be edited, so that its
      // scrolled area can always be reached from the keyboard.
      EditorView.contentAttributes.of({ 'aria-label': 'HTML source of the document (Tab indents; Escape then Tab leaves the editor)',
                                        tabindex: '0' }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) {
          // Both compare or parse the whole text: not on every keystroke.
          schedulePreview();
          clearTimeout(titleTimer);
          titleTimer = setTimeout(updateTitle, PREVIEW_DELAY_MS);
        }
        if (u.docChanged || u.transactions.some((t) => t.effects.length)) showDismiss();
        for (const tr of u.transactions) {
          const from = historyBase(tr);
          // Not inside this update: the editor takes no new transaction
          // until it ends.
          if (from !== null) queueMicrotask(() => rebase(from));
        }
      }),
    ],
  });
}

const view = new EditorView({ state: editorState('', '\n'), parent: ui.editor });
view.dispatch({ effects: editable.reconfigure(EditorView.editable.of(false)) });

// The text as the file holds it: sliceDoc joins lines with the file's own
// separator (doc.toString() would join them with line feeds).
const text = () => view.state.sliceDoc();

// With CR LF as the separator the editor counts each line break as one
// position, the text as two characters. Between the two:
function posOfIndex(str, index) {
  if (state.sep !== '\r\n') return index;
  let n = 0;
  for (let i = str.indexOf('\r\n'); i !== -1 && i < index; i = str.indexOf('\r\n', i + 2)) n++;
  return index - n;
}
function indexOfPos(pos) {
  return state.sep === '\r\n' ? pos + view.state.doc.lineAt(pos).number - 1 : pos;
}
const dirty = () => state.handle !== null && text() !== state.baseText;

function markList() {
  const out = [];
  view.state.field(agentMarks).between(0, view.state.doc.length, (from, to, d) => {
    out.push(d.spec.widget ? { kind: 'deleted', at: from, text: d.spec.widget.text }
      : { kind: 'inserted', at: from, text: view.state.sliceDoc(from, to) });
  });
  return out;
}

function showDismiss() {
  ui.dismiss.hidden = ui.showChange.hidden = view.state.field(agentMarks).size === 0;
}

// Scrolls the editor to the next agent mark after the caret (or the first),
// when it is off screen.
function showChange() {
  const all = markList();
  if (!all.length) return;
  const head = view.state.selection.main.head;
  const m = all.find((x) => x.at > head) || all[0];
  const coords = view.coordsAtPos(m.at);
  const box = view.scrollDOM.getBoundingClientRect();
  if (!coords || coords.top < box.top || coords.bottom > box.bottom)
    view.dispatch({ effects: EditorView.scrollIntoView(m.at, { y: 'center' }) });
}

ui.showChange.addEventListener('click', showChange);

ui.dismiss.addEventListener('click', () => {
  view.dispatch({ effects: clearMarks.of(null) });
  schedulePreview(true);
  view.focus();
});

// -- Taking in the file

// The file on disk holds `bytes`, decoded as `disk`. The changes made there
// since the editor's base are merged into the editor: those that overlap
// none of the person's unsaved edits are applied at once, as edits of the
// changed spans; overlapping ones open the conflict view. Returns 1 when the
// editor is now based on these bytes, 0 when the conflict view is open.
function takeIn(bytes, disk, entry, before = state.baseText, quiet = false) {
  const mine = text();
  if (disk.bom !== state.bom || disk.sep !== state.sep) {
    // Another program changed the whole file's line breaks or its byte order
    // mark. Without edits of the person's this is a reload; with them the
    // person chooses between the two whole texts.
    if (mine === before) {
      replaceAll(disk.text, bytes, disk);
      if (!quiet) reportChange(before, disk.text, entry);
      return 1;
    }
    openConflict({ text: mine, theirsText: disk.text, conflicts: [{}] }, bytes, disk, entry, before, quiet);
    return 0;
  }
  const r = merge3(before, mine, disk.text);
  // (Quiet: a text the history brought back keeps the person's side where
  // the two overlap, as it was before the step.)
  if (r.conflicts.length && !quiet) {
    openConflict(r, bytes, disk, entry, before, quiet);
    return 0;
  }
  // Marks in the merged text, widened to whole words ("boot" -> "wellington"
  // before a kept "s" marks "wellingtons"), then as editor positions.
  const word = (c) => c !== undefined && /[\p{L}\p{N}_]/u.test(c);
  const marks = [];
  let shift = 0;
  for (const c of r.applied) {
    let from = c.from + shift;
    let to = from + c.insert.length;
    const removed = mine.slice(c.from, c.to);
    shift += c.insert.length - (c.to - c.from);
    if (from === to) {
      marks.push({ from, to, removed });
      continue;
    }
    while (from > 0 && word(r.text[from - 1]) && word(r.text[from])) from--;
    while (to < r.text.length && word(r.text[to]) && word(r.text[to - 1])) to++;
    marks.push({ from, to });
  }
  for (const m of marks) {
    m.from = posOfIndex(r.text, m.from);
    m.to = posOfIndex(r.text, m.to);
  }
  const changes = r.applied.map((c) => ({ from: posOfIndex(mine, c.from), to: posOfIndex(mine, c.to),
                                          insert: c.insert }));
  view.dispatch({
    changes,
    effects: marks.length ? addMarks.of(marks) : [],
    annotations: [Transaction.addToHistory.of(false), Transaction.remote.of(true)],
  });
  state.baseBytes = bytes;
  state.baseText = disk.text;
  if (disk.mixed) say('This document mixes line breaks; they are kept as they are (the others show as special characters).');
  if (!quiet) reportChange(before, disk.text, entry);
  // Off screen, the change is brought into view, unless the person is
  // working in the editor: then the view stays and "Show the agent's
  // change" goes there.
  if (marks.length && !view.hasFocus) showChange();
  schedulePreview(true);
  updateTitle();
  return 1;
}

// The whole text replaced by `newText` as one undoable step, so that Ctrl+Z
// brings back what it replaced (merged onto the base of then: rebase).
// `form` gives the line separator and byte order mark to go on with;
// `newBase` the text the editor is based on after it.
function replaceAll(newText, bytes, form, userEvent = 'input.reload', newBase = newText) {
  const effects = [clearMarks.of(null), wholeStep.of({ undoBase: state.baseText, redoBase: newBase })];
  if (form.bom !== state.bom || form.sep !== state.sep) {
    state.bom = form.bom;
    state.sep = form.sep;
    effects.push(separator.reconfigure(EditorState.lineSeparator.of(form.sep)));
  }
  // Split by the new separator here: the transaction would split the text
  // by the one it replaces.
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: Text.of(newText.split(state.sep)) },
                  effects, userEvent, annotations: isolateHistory.of('full') });
  state.baseBytes = bytes;
  state.baseText = newBase;
  schedulePreview(true);
  updateTitle();
}

// The history brought back a text based on `from`: what changed on disk
// since then is merged into it, as a save would merge it; where it overlaps
// the person's own edits, theirs stay (that is what the undo brought back).
function rebase(from) {
  if (!state.handle || state.conflict || from === state.baseText) return;
  takeIn(state.baseBytes, decode(state.baseBytes), null, from, true);
}

function reportChange(before, after, entry) {
  if (before === after) return;
  const words = wordChanges(before, after).slice(0, 3)
    .map((c) => (c.removed ? '“' + clip(c.removed) + '”' : '(nothing)') + ' → ' +
                (c.added ? '“' + clip(c.added) + '”' : '(removed)'));
  const summary = words.join(', ');
  const li = entry || logEntry(null, true);
  li.querySelector('.change').textContent = summary;
  ui.announce.textContent = 'The file changed on disk: ' + summary;
}

function clip(s) {
  s = s.replace(/\s+/g, ' ');
  return s.length > 40 ? s.slice(0, 37) + '…' : s;
}

// Looks at the file; takes in what changed there since the editor's base.
// Returns the bytes it found (null when it did not look).
async function checkDisk(entry) {
  if (!state.handle || state.conflict) return null;
  const bytes = await readBytes();
  succeeded();
  noteVersion(bytes);
  if (sameBytes(bytes, state.baseBytes)) return bytes;
  let disk;
  try {
    disk = decode(bytes);
  } catch (e) {
    if (!(e instanceof NotUtf8)) throw e;
    say('The file on disk is no longer UTF-8 text; your text is kept here. ' + notUtf8Text(state.handle.name));
    return bytes;
  }
  takeIn(bytes, disk, entry);
  return bytes;
}

ui.reload.addEventListener('click', () => later(async () => {
  if (!state.handle || state.conflict) return;
  const bytes = await readBytes();
  let disk;
  try {
    disk = decode(bytes);
  } catch (e) {
    if (e instanceof NotUtf8) return say(notUtf8Text(state.handle.name));
    throw e;
  }
  succeeded();
  noteVersion(bytes);
  const had = dirty();
  replaceAll(disk.text, bytes, disk);
  ui.saveState.textContent = had ? 'reloaded; Ctrl+Z in the editor brings your edits back' : 'reloaded';
  view.focus();
}));

// -- Saving
//
// The File System Access API has no compare-and-swap and no rename: a
// writer's close() replaces the file. So a save reads the file, merges what
// changed since the editor's base, writes into the writer, reads once more
// and only then closes; a change found in that last read aborts the writer
// and the save merges again. What is left is the time from that last read to
// close(), measured in `lastSaveWindowMs`.

const CHOOSE_FIRST = 'Choose what to keep first (“Use the left side” or “Use the file\'s side”), then save.';

async function save() {
  if (state.conflict) {
    say(CHOOSE_FIRST);
    return;
  }
  if (!state.handle || state.saving) return;
  state.saving = true;
  await later(async () => {
    let out = null;
    try {
      if (state.handle.queryPermission &&
          await state.handle.queryPermission({ mode: 'readwrite' }) !== 'granted' &&
          await state.handle.requestPermission({ mode: 'readwrite' }) !== 'granted') {
        say('Saving needs permission to write ' + state.handle.name + '.');
        return;
      }
      for (let round = 0; round < SAVE_ROUNDS; round++) {
        if (state.handle.saveIfBase) {
          // Served by scrivlane: the server writes only when the file still
          // holds the editor's base, under the same lock as the agent's replace.
          const mine = text();
          const bytes = encode(mine);
          const r = await state.handle.saveIfBase(bytes, state.baseBytes);
          if (r.changed) {
            if (!await mergeFound(r.changed)) return;
            continue;
          }
          savedAs(bytes, mine);
          return;
        }
        const found = await readBytes();
        if (!sameBytes(found, state.baseBytes)) {
          if (!await mergeFound(found)) return;
          continue;
        }
        const mine = text();
        const bytes = encode(mine);
        // A preview still loading would parse and lay out the document in
        // this page's thread between the last read and close(): let it end
        // first (no new one starts while saving).
        await previewLoaded();
        out = await state.handle.createWritable();
        await out.write(bytes);
        // The window opens when getFile() takes its snapshot: the browser's
        // File refuses to be read once the file changes after that.
        const file = await state.handle.getFile();
        const lastRead = performance.now();
        let last = null;
        try {
          last = new Uint8Array(await file.arrayBuffer());
        } catch (e) {
          if (e.name !== 'NotReadableError') throw e;   // else: changed since the snapshot
        }
        if (!last || !sameBytes(last, state.baseBytes)) {
          const writer = out;
          out = null;
          await writer.abort();
          if (last && !await mergeFound(last)) return;
          continue;
        }
        const writer = out;
        out = null;
        await writer.close();
        state.lastSaveWindowMs = performance.now() - lastRead;
        savedAs(bytes, mine);
        return;
      }
      say('The file kept changing while saving; nothing was written. Save again.');
    } finally {
      // A write that failed or was given up leaves no temporary file behind.
      if (out) await out.abort().catch(() => {});
      state.saving = false;
      if (previewWaiting) schedulePreview(true);
    }
  });
}

function savedAs(bytes, mine) {
  noteVersion(bytes);
  state.baseBytes = bytes;
  state.baseText = mine;
  succeeded();
  const told = tellAgent('human-saved ' + bytes.length);
  ui.saveState.textContent = 'saved ' + bytes.length + ' bytes at ' + clock(Date.now()) +
    (told ? '' : NOT_TOLD);
  updateTitle();
}

// Merges the file's bytes found during a save; 1 when the save may go on.
async function mergeFound(bytes) {
  noteVersion(bytes);
  let disk;
  try {
    disk = decode(bytes);
  } catch (e) {
    if (!(e instanceof NotUtf8)) throw e;
    say('The file on disk is no longer UTF-8 text, so saving would write over a change ' +
        'that cannot be shown here; nothing was written.');
    return 0;
  }
  return takeIn(bytes, disk, null);
}

// -- The conflict view: both sides, each already holding every change that
// overlaps nothing; they differ only where the changes overlap.

// `from`: the text the person's side is based on.
function openConflict(r, bytes, disk, entry, from, quiet) {
  const mv = new MergeView({
    a: {
      doc: r.text,
      extensions: [basicSetup, html(), EditorState.lineSeparator.of(state.sep), EditorView.lineWrapping,
                   EditorView.contentAttributes.of({ 'aria-label': 'Your version (editable)' })],
    },
    b: {
      doc: r.theirsText,
      extensions: [basicSetup, html(), EditorState.lineSeparator.of(state.sep), EditorView.lineWrapping,
                   EditorState.readOnly.of(true),
                   EditorView.contentAttributes.of({ 'aria-label': 'The file on disk' })],
    },
    parent: ui.conflictView,
    revertControls: 'b-to-a',
    highlightChanges: true,
    gutter: true,
    collapseUnchanged: { margin: 3, minSize: 8 },
  });
  state.conflict = { view: mv, bytes, disk, entry, from, quiet, count: r.conflicts.length };
  view.dispatch({ effects: editable.reconfigure(EditorView.editable.of(false)) });
  ui.save.disabled = ui.reload.disabled = true;
  ui.conflict.hidden = false;
  ui.bannerText.textContent = r.conflicts.length === 1
    ? 'One of your edits overlaps a change made to the file on disk: choose what to keep.'
    : r.conflicts.length + ' of your edits overlap changes made to the file on disk: choose what to keep.';
  ui.banner.hidden = false;
  ui.announce.textContent = ui.bannerText.textContent;
  updateTitle();
  mv.a.focus();
}

// `chosen`: the text, with the byte order mark and line separator to go on
// with (the person's own, or the file's).
function resolveConflict(chosen, form) {
  const c = state.conflict;
  if (!c) return;
  c.view.destroy();
  ui.conflictView.replaceChildren();
  state.conflict = null;
  ui.conflict.hidden = true;
  ui.banner.hidden = true;
  ui.save.disabled = ui.reload.disabled = false;
  if (ui.message.textContent === CHOOSE_FIRST) say('');
  view.dispatch({ effects: editable.reconfigure(EditorView.editable.of(true)) });
  // One undoable step from the person's text to the chosen one; the editor
  // is then based on the file's bytes the conflict was found in.
  state.baseText = c.from;
  replaceAll(chosen, c.bytes, form, 'input.resolve', c.disk.text);
  if (!c.quiet) reportChange(c.from, c.disk.text, c.entry);
  ui.saveState.textContent = 'resolved; save to write it (Ctrl+S)';
  view.focus();
  // The file may have moved on while the person chose.
  later(() => checkDisk(null));
}

ui.conflictMine.addEventListener('click', () => {
  if (!state.conflict) return;
  const mine = state.conflict.view.a.state.sliceDoc();
  resolveConflict(mine, { bom: state.bom, sep: lineBreaks(mine).sep });
});
ui.conflictTheirs.addEventListener('click', () => {
  if (state.conflict) resolveConflict(state.conflict.view.b.state.sliceDoc(), state.conflict.disk);
});

// -- The relay connection, retried with back-off while the relay is away

// The words are a live region: written only when they change.
function showConnection(kind, words, countdown = '') {
  ui.connection.dataset.state = kind;
  if (ui.connectionText.textContent !== words) ui.connectionText.textContent = words;
  ui.connectionCountdown.textContent = countdown;
  ui.retry.hidden = kind !== 'waiting';
}

function connect() {
  clearTimeout(state.retryTimer);
  clearInterval(state.countdownTimer);
  showConnection('connecting', 'Connecting to the relay…');
  let ws;
  try {
    ws = new WebSocket(RELAY_URL);
  } catch (e) {
    retryLater();
    return;
  }
  state.ws = ws;
  ws.onopen = () => {
    state.retries = 0;
    showConnection('connected', 'Connected to the relay: the agent\'s saves show up here as they happen.');
    // The agent's next command checks the version anyway; the note was
    // about a relay that is back.
    ui.saveState.textContent = ui.saveState.textContent.replace(NOT_TOLD, '');
    // Saves made before this connection were not announced to this page.
    if (state.handle) later(() => checkDisk(null));
  };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') onRelayText(e.data);
  };
  ws.onclose = () => {
    if (state.ws !== ws) return;
    state.ws = null;
    retryLater();
  };
}

function retryLater() {
  const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** state.retries);
  state.retries++;
  state.retryAt = Date.now() + delay;
  state.retryTimer = setTimeout(connect, delay);
  countdown();
  state.countdownTimer = setInterval(countdown, 250);
}

function countdown() {
  const left = Math.max(0, Math.ceil((state.retryAt - Date.now()) / 1000));
  // A relay that refuses this page's origin looks the same as none at all.
  showConnection('waiting', 'Not connected to the relay, so the agent\'s saves are not shown as they happen ' +
    '(your saves still check the file). The agent\'s tool starts the relay with its next command; ' +
    'it must run with SCRIVLANE_ALLOWED_ORIGIN=' + location.origin + '.', 'Trying again in ' + left + ' s.');
}

ui.retry.addEventListener('click', () => {
  state.retries = 0;
  connect();
});

function tellAgent(message) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
  state.ws.send(message);
  return true;
}

function percentBytes(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x25) {
      const hex = s.slice(i + 1, i + 3);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
      out.push(parseInt(hex, 16));
      i += 2;
    } else if (c < 0x80) {
      out.push(c);
    } else {
      return null;
    }
  }
  return new Uint8Array(out);
}

function parseAgentSaved(s) {
  if (!s.startsWith(AGENT_SAVED)) return null;
  const fields = {};
  for (const part of s.slice(AGENT_SAVED.length).split('&')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq)] = part.slice(eq + 1);
  }
  const file = fields.file === undefined ? null : percentBytes(fields.file);
  if (!file) return null;
  const t = /^\d+$/.test(fields.t || '') ? Number(fields.t) : null;
  return { file, version: fields.v || '', time: t };
}

// The name arrives as bytes, cut after its first 120 (possibly inside a
// character), so it is compared as bytes.
function namesFile(sent, name) {
  const own = new TextEncoder().encode(name);
  if (sent.length > own.length) return false;
  if (sent.length < own.length && sent.length !== SENT_NAME_LIMIT) return false;
  return sent.every((b, i) => b === own[i]);
}

// The versions of the open file's bytes that the app has read lately: a
// notice names only the file, so a file of the same name in another folder
// is told apart by its version.
const SEEN_LIMIT = 64;
const seenVersions = [];
function noteVersion(bytes) {
  const v = versionOf(bytes);
  if (!seenVersions.includes(v)) seenVersions.push(v);
  if (seenVersions.length > SEEN_LIMIT) seenVersions.shift();
}

function onRelayText(s) {
  const saved = parseAgentSaved(s);
  if (!saved) return;
  const ours = state.handle !== null && namesFile(saved.file, state.handle.name);
  const entry = logEntry(saved, ours);
  if (!ours) return;
  const handle = state.handle;
  later(async () => {
    if (await checkDisk(entry) && state.handle === handle && !seenVersions.includes(saved.version)) {
      entry.className = 'other';
      entry.querySelector('.change').textContent = new TextDecoder().decode(saved.file) +
        ' in another folder: the open file never had this version';
    }
  });
}

// One line of the agent's log; `saved` null for a change found on disk
// without a notice (made while the relay was away, or by another program).
function logEntry(saved, ours) {
  const item = document.createElement('li');
  const time = document.createElement('time');
  const at = saved ? saved.time : Date.now();
  time.textContent = at === null ? '--:--:--' : clock(at);
  if (at !== null) time.dateTime = new Date(at).toISOString();
  item.append(time);
  if (saved) {
    const version = document.createElement('code');
    version.className = 'version';
    version.textContent = saved.version;
    item.append(' version ', version);
  } else {
    item.append(' changed on disk');
  }
  const change = document.createElement('div');
  change.className = 'change';
  item.append(change);
  if (!ours) {
    item.className = 'other';
    change.textContent = new TextDecoder().decode(saved.file) + ', not open here';
  }
  ui.agentLog.prepend(item);
  while (ui.agentLog.children.length > LOG_LIMIT) ui.agentLog.lastElementChild.remove();
  ui.agentLogEmpty.hidden = true;
  return item;
}

// -- The preview
//
// The preview is a page of its own (preview.html, src/preview.js) in an
// iframe sandboxed to scripts only: an opaque origin, which the browser
// runs in another process. It gets the source by postMessage and parses,
// cleans and renders it there, so a large document's parse and layout never
// hold up the typing here; all that runs in this page is taking the text
// and sending it. One render is under way at a time; what changes
// meanwhile goes in the next one.

let previewTimer = 0;
let previewToMark = false;
let previewWaiting = false;   // an update asked for while a save ran
const preview = {
  ready: false,     // the frame's script runs and listens
  busy: null,       // the render under way: { run, end, watchdog }
  again: false,     // the text changed while it was under way
  run: 0,
};
// A frame that does not answer (its process ended) is loaded anew.
const PREVIEW_LOST_MS = 30000;

function previewLoaded() {
  if (!preview.busy) return Promise.resolve();
  // A frame that never ends its render holds no save for long.
  return Promise.race([preview.busy.done, new Promise((r) => setTimeout(r, 5000))]);
}

// `now`: at once, and bring a new mark of the agent's into view (after the
// agent's change); else after a pause in the typing.
function schedulePreview(now) {
  clearTimeout(previewTimer);
  if (state.saving) {
    // Nothing may run in the page between a save's last read and its write.
    previewWaiting = true;
    previewToMark = previewToMark || !!now;
    return;
  }
  previewWaiting = false;
  if (now) {
    previewToMark = true;
    updatePreview();
  } else {
    previewTimer = setTimeout(updatePreview, PREVIEW_DELAY_MS);
  }
}

// The source with the agent's inserted text wrapped in <mark>, where it is
// body text (outside any tag, and not in script, style, title or textarea).
function sourceWithMarks(src) {
  const marks = markList().filter((m) => m.kind === 'inserted' && inText(src, indexOfPos(m.at)) &&
    !/[<>&]/.test(m.text));
  let out = '';
  let pos = 0;
  for (const m of marks) {
    const at = indexOfPos(m.at);
    out += src.slice(pos, at) + '<mark data-scrivlane-agent>' + m.text + '</mark>';
    pos = at + m.text.length;
  }
  return out + src.slice(pos);
}

function inText(src, at) {
  if (src.lastIndexOf('<', at - 1) > src.lastIndexOf('>', at - 1)) return false;
  const head = src.slice(Math.max(0, at - 200000), at).toLowerCase();
  for (const t of ['script', 'style', 'title', 'textarea']) {
    if (head.lastIndexOf('<' + t) > head.lastIndexOf('</' + t)) return false;
  }
  return true;
}

async function folderFile(path) {
  if (!state.folder) return null;
  const parts = decodeURIComponent(path.split(/[?#]/)[0]).split('/').filter((p) => p && p !== '.');
  if (parts.includes('..')) return null;
  try {
    let dir = state.folder;
    for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p);
    return await (await dir.getFileHandle(parts[parts.length - 1])).getFile();
  } catch (e) {
    return null;
  }
}

function updatePreview() {
  clearTimeout(previewTimer);
  if (!preview.ready || preview.busy) {
    preview.again = true;
    return;
  }
  preview.again = false;
  const run = ++preview.run;
  let end;
  const done = new Promise((r) => { end = r; });
  preview.busy = { run, done, end, watchdog: setTimeout(reloadPreview, PREVIEW_LOST_MS) };
  const toMark = previewToMark;
  previewToMark = false;
  // The frame's origin is opaque: it cannot be named as the target.
  ui.preview.contentWindow.postMessage({ type: 'render', run, source: sourceWithMarks(text()),
                                         folder: state.folder !== null, toMark }, '*');
}

function previewDone() {
  const b = preview.busy;
  if (!b) return;
  clearTimeout(b.watchdog);
  preview.busy = null;
  b.end();
  if (!preview.again) return;
  if (state.saving) previewWaiting = true;
  else updatePreview();
}

function reloadPreview() {
  preview.ready = false;
  previewDone();
  preview.again = true;
  ui.preview.src = 'preview.html';
}

window.addEventListener('message', async (e) => {
  if (e.source !== ui.preview.contentWindow || !e.data) return;
  const msg = e.data;
  const current = preview.busy && msg.run === preview.busy.run;
  if (msg.type === 'ready') {
    preview.ready = true;
    // A frame loaded anew has lost its render.
    previewDone();
    if (state.handle) schedulePreview(true);
  } else if (msg.type === 'need' && current && Array.isArray(msg.paths)) {
    const files = [];
    for (const p of msg.paths) files.push(typeof p === 'string' ? await folderFile(p) : null);
    ui.preview.contentWindow.postMessage({ type: 'files', run: msg.run, files }, '*');
  } else if (msg.type === 'rendered' && current) {
    const missing = Number(msg.missing) || 0;
    ui.previewNote.hidden = missing === 0;
    ui.previewNoteText.textContent = state.folder
      ? missing + ' of the document\'s images and style sheets are not in the folder you opened.'
      : 'The document\'s own images and style sheets are not shown.';
    ui.openFolder.hidden = state.folder !== null;
    previewDone();
  } else if (msg.type === 'drag') {
    coverPreview(true);
  } else if (msg.type === 'dropped') {
    say('The file fell on the preview before the app could take it: drop it again to open it.');
  }
});

ui.openFolder.addEventListener('click', async () => {
  if (!window.showDirectoryPicker) return say('This browser cannot open folders.');
  try {
    state.folder = await window.showDirectoryPicker({ id: 'scrivlane-folder', mode: 'read' });
  } catch (e) {
    if (e.name !== 'AbortError') say('Could not open the folder: ' + e.message);
    return;
  }
  schedulePreview(true);
});

function updateTitle() {
  const name = state.handle ? state.handle.name : '';
  const pending = state.conflict ? ' (choose what to keep)' : dirty() ? ' (unsaved)' : '';
  document.title = 'Scrivlane' + (name ? ' – ' + name : '') + pending;
}

// -- Opening

async function openHandle(handle) {
  if (dirty() && !confirm('Discard your unsaved edits to ' + state.handle.name + '?')) return;
  await later(async () => {
    const bytes = await readBytes(handle);
    let disk;
    try {
      disk = decode(bytes);
    } catch (e) {
      if (e instanceof NotUtf8) return say(notUtf8Text(handle.name));
      throw e;
    }
    if (state.conflict) {
      state.conflict.view.destroy();
      ui.conflictView.replaceChildren();
      state.conflict = null;
      ui.conflict.hidden = true;
      ui.banner.hidden = true;
    }
    succeeded();
    seenVersions.length = 0;
    noteVersion(bytes);
    state.handle = handle;
    state.baseBytes = bytes;
    state.baseText = disk.text;
    state.bom = disk.bom;
    state.sep = disk.sep;
    view.setState(editorState(disk.text, disk.sep));
    say(disk.mixed ? 'This document mixes line breaks; they are kept as they are (the others show as special characters).' : '');
    ui.fileName.textContent = handle.name;
    ui.save.disabled = false;
    ui.reload.disabled = false;
    ui.saveState.textContent = '';
    showDismiss();
    schedulePreview(true);
    updateTitle();
    view.focus();
  });
}

async function openDocument() {
  if (server.served()) return server.chooseDocument();
  if (!window.showOpenFilePicker) {
    say('This browser cannot open local files for writing; use a current Chromium-based browser.');
    return;
  }
  let handles;
  try {
    handles = await window.showOpenFilePicker({
      multiple: false,
      types: [{ description: 'HTML documents', accept: { 'text/html': ['.html', '.htm'] } }],
    });
  } catch (e) {
    if (e.name !== 'AbortError') say('Could not open: ' + e.message);
    return;
  }
  await openHandle(handles[0]);
}

// A file dropped anywhere on the page opens it; the page never navigates to
// it, and the editors never see it (they would paste its text). Caught on
// the way down, before them; text dragged within an editor stays theirs.
// The preview is another page, which cannot open a file for writing: while
// a file is dragged over the app (or the preview says one is dragged over
// it), a cover of this page's lies over the preview and takes the drop.
const carriesFiles = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');
// Elements of this page that the drag is over (dragenter less dragleave):
// 0 once it left the page.
let dragDepth = 0;
let coverTimer = 0;
function coverPreview(fromFrame) {
  ui.previewDrop.hidden = false;
  clearTimeout(coverTimer);
  // The preview's word alone: a drag that never comes to this page (it
  // left the window from the preview) uncovers it again.
  if (fromFrame && dragDepth === 0) coverTimer = setTimeout(uncoverPreview, 1000);
}
function uncoverPreview() {
  clearTimeout(coverTimer);
  dragDepth = 0;
  ui.previewDrop.hidden = true;
}
function fileDragOver(e) {
  if (!carriesFiles(e)) return;
  e.preventDefault();
  e.stopPropagation();
  if (e.type === 'dragenter') {
    dragDepth++;
    coverPreview(false);
  }
}
// A drag that moves between two elements may leave the one before it
// enters the other: the cover stays for a moment.
function fileDragLeave(e) {
  if (!carriesFiles(e) || dragDepth === 0) return;
  if (--dragDepth === 0) {
    clearTimeout(coverTimer);
    coverTimer = setTimeout(() => { if (dragDepth === 0) uncoverPreview(); }, 100);
  }
}
function fileDrop(e) {
  if (!carriesFiles(e)) return;
  e.preventDefault();
  e.stopPropagation();
  uncoverPreview();
  const item = [...e.dataTransfer.items].find((i) => i.kind === 'file');
  if (!item) return;
  // Served by scrivlane, documents enter by path only, so that every save
  // goes through the server's guarded write.
  if (server.served()) return say(server.droppedText(item.getAsFile && item.getAsFile()));
  if (!item.getAsFileSystemHandle) {
    say('This browser cannot open a dropped file for writing; use Open….');
    return;
  }
  item.getAsFileSystemHandle().then((h) => {
    if (h && h.kind === 'file') openHandle(h);
    else say('Drop one HTML file, not a folder.');
  });
}
window.addEventListener('dragenter', fileDragOver, true);
window.addEventListener('dragover', fileDragOver, true);
window.addEventListener('dragleave', fileDragLeave, true);
window.addEventListener('drop', fileDrop, true);
// Whatever else is dropped outside the editors does not navigate the page.
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());

ui.open.addEventListener('click', openDocument);
ui.save.addEventListener('click', save);
document.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
    e.preventDefault();
    save();
  }
});
window.addEventListener('beforeunload', (e) => {
  if (dirty() || state.conflict) e.preventDefault();
});
// Another program may have changed the file while the window was away.
window.addEventListener('focus', () => {
  if (state.handle) later(() => checkDisk(null));
});

// Narrow windows fold the agent's column away (its summary stays).
const narrow = window.matchMedia('(max-width: 900px)');
const fold = () => { ui.agentDetails.open = !narrow.matches; };
narrow.addEventListener('change', fold);
fold();

// For the tests and the benchmark: the editor and what the app knows.
window.scrivlane = {
  view,
  text,
  marks: markList,
  posOf: (index) => posOfIndex(text(), index),
  dirty,
  conflict: () => state.conflict && {
    mine: state.conflict.view.a.state.sliceDoc(),
    theirs: state.conflict.view.b.state.sliceDoc(),
    count: state.conflict.count,
  },
  lastSaveWindowMs: () => state.lastSaveWindowMs,
  previewDelayMs: () => PREVIEW_DELAY_MS,
  idle: () => state.work.then(() => true),
  serverAway: server.isAway,
};

// The preview frame is loaded once this page listens to it.
ui.preview.src = 'preview.html';
connect();
if (server.served()) {
  server.start({ openHandle, say, text, encode, name: () => state.handle && state.handle.name,
                handle: () => state.handle });
}
