// Scrivlane's reference browser app: the person's side of a session.
//
// The person opens one local HTML document (File System Access API; the
// handle is kept for as long as the page is open), edits its source beside a
// preview, and saves it. Over ws://127.0.0.1:47615 the relay tells the page
// when the agent saved the document ("web+scrivlane:agent-saved?file=&v=&t=")
// and the page tells the agent when the person saved ("human-saved <bytes>").
//
// Layout: the state; file bytes <-> editor text; the relay connection; the
// agent's saves; opening and saving; the editor's highlight and preview.
'use strict';

const RELAY_URL = 'ws://127.0.0.1:47615/';
const AGENT_SAVED = 'web+scrivlane:agent-saved?';
const SENT_NAME_LIMIT = 120;   // the tool sends at most this many bytes of the name
const LOG_LIMIT = 20;
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 5000;

const $ = (id) => document.getElementById(id);
const ui = {
  open: $('open'), save: $('save'), fileName: $('file-name'), saveState: $('save-state'),
  connection: $('connection'), banner: $('banner'), bannerText: $('banner-text'),
  bannerReload: $('banner-reload'), bannerKeep: $('banner-keep'), message: $('message'),
  editor: $('editor'), backdrop: $('backdrop'), preview: $('preview'),
  agentLog: $('agent-log'), agentLogEmpty: $('agent-log-empty'),
};

const state = {
  handle: null,
  // The document as last read from or written to disk, in editor form; the
  // person has unsaved edits when the editor differs from it.
  base: '',
  eol: '\n',          // line break the file is written with
  bom: false,         // the file starts with a UTF-8 byte order mark
  pending: null,      // the agent's version, read but not taken in (banner shown)
  declined: null,     // the version on disk that the person chose to write over
  saving: false,
  ws: null,
  connectedOnce: false,
  retries: 0,
  work: Promise.resolve(),   // file reads and writes, one after the other
};

const dirty = () => state.handle !== null && ui.editor.value !== state.base;

function later(job) {
  state.work = state.work.then(job).catch((e) => say('Error: ' + e.message));
  return state.work;
}

function say(text) {
  ui.message.textContent = text;
  ui.message.hidden = !text;
}

// -- File bytes and editor text
//
// A textarea holds line feeds only (it turns CR LF and CR into LF), so the
// file's own line break is remembered and written back; so is a byte order
// mark, which decoding drops. Bytes that are not UTF-8 could not survive the
// round trip, so such a file is not opened.

function decode(bytes) {
  const bom = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  const raw = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true })
    .decode(bom ? bytes.subarray(3) : bytes);
  const crlf = (raw.match(/\r\n/g) || []).length;
  const cr = (raw.match(/\r/g) || []).length;
  const lf = (raw.match(/\n/g) || []).length;
  let eol = '\n';
  let mixed = false;
  if (cr > 0) {
    if (crlf === cr && crlf === lf) eol = '\r\n';
    else mixed = true;
  }
  return { text: raw.replace(/\r\n?/g, '\n'), eol, bom, mixed };
}

function encode(text) {
  const body = new TextEncoder().encode(state.eol === '\r\n' ? text.replace(/\n/g, '\r\n') : text);
  if (!state.bom) return body;
  const out = new Uint8Array(body.length + 3);
  out.set([0xef, 0xbb, 0xbf]);
  out.set(body, 3);
  return out;
}

async function readDisk() {
  const file = await state.handle.getFile();
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    return decode(bytes);
  } catch (e) {
    throw new Error(state.handle.name + ' is not UTF-8 text, so it cannot be edited here');
  }
}

// -- The relay connection, retried with back-off while the relay is away

function showConnection(kind, text) {
  ui.connection.dataset.state = kind;
  ui.connection.textContent = text;
  ui.connection.title = text;   // the badge may be too narrow for all of it
}

function connect() {
  showConnection('connecting', 'relay: connecting…');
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
    showConnection('connected', 'relay: connected');
    // Saves made while the relay was away were not announced: look at the file.
    if (state.connectedOnce && state.handle) later(() => checkDisk());
    state.connectedOnce = true;
  };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') onRelayText(e.data);
  };
  ws.onclose = () => {
    if (state.ws === ws) state.ws = null;
    retryLater();
  };
}

function retryLater() {
  const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** state.retries);
  state.retries++;
  // A relay that refuses this page's origin looks the same as none at all.
  showConnection('waiting', 'relay: not reachable, retrying in ' + Math.ceil(delay / 1000) +
    ' s (is it running with SCRIVLANE_ALLOWED_ORIGIN=' + location.origin + '?)');
  setTimeout(connect, delay);
}

function tellAgent(text) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
  state.ws.send(text);
  return true;
}

// -- The agent's saves

function percentBytes(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x25) {
      const hex = text.slice(i + 1, i + 3);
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

function parseAgentSaved(text) {
  if (!text.startsWith(AGENT_SAVED)) return null;
  const fields = {};
  for (const part of text.slice(AGENT_SAVED.length).split('&')) {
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

function onRelayText(text) {
  const saved = parseAgentSaved(text);
  if (!saved) return;
  const ours = state.handle !== null && namesFile(saved.file, state.handle.name);
  logAgentSave(saved, ours);
  if (ours) later(() => checkDisk());
}

function logAgentSave(saved, ours) {
  const item = document.createElement('li');
  const when = saved.time === null ? '--:--:--' : new Date(saved.time).toLocaleTimeString();
  const time = document.createElement('time');
  time.textContent = when;
  if (saved.time !== null) time.dateTime = new Date(saved.time).toISOString();
  const version = document.createElement('code');
  version.className = 'version';
  version.textContent = saved.version;
  item.append(time, ' version ', version);
  if (!ours) {
    item.className = 'other';
    item.append(' (' + new TextDecoder().decode(saved.file) + ', not open here)');
  }
  ui.agentLog.prepend(item);
  while (ui.agentLog.children.length > LOG_LIMIT) ui.agentLog.lastElementChild.remove();
  ui.agentLogEmpty.hidden = true;
}

// The file on disk may have changed: take it in, or, when the person has
// unsaved edits, keep them and offer the choice.
async function checkDisk() {
  if (!state.handle) return;
  const disk = await readDisk();
  if (disk.text === state.base && disk.eol === state.eol && disk.bom === state.bom) return;
  if (dirty()) {
    if (state.declined !== null && disk.text === state.declined) return;
    state.pending = disk;
    ui.bannerText.textContent = 'The agent saved ' + state.handle.name +
      ' while you have unsaved edits.';
    ui.banner.hidden = false;
    return;
  }
  takeIn(disk, true);
}

function takeIn(disk, highlightChange) {
  const before = state.base;
  state.base = disk.text;
  state.eol = disk.eol;
  state.bom = disk.bom;
  state.pending = null;
  state.declined = null;
  ui.banner.hidden = true;
  ui.editor.value = disk.text;
  if (disk.mixed) say('This document mixes line breaks; saving writes line feeds only.');
  showMark(highlightChange ? changedRange(before, disk.text) : null);
  updatePreview();
  updateTitle();
}

ui.bannerReload.addEventListener('click', () => later(async () => {
  // The newest version on disk, not the one the banner first announced.
  if (state.pending) takeIn(await readDisk(), true);
}));

ui.bannerKeep.addEventListener('click', () => {
  // The next save writes over the agent's version; the agent then sees its
  // replace refused, with the person's text shown as the change. The banner
  // comes back only when the file changes again.
  if (state.pending) state.declined = state.pending.text;
  state.pending = null;
  ui.banner.hidden = true;
  ui.saveState.textContent = 'kept your edits; saving will replace the agent\'s version';
  ui.editor.focus();
});

// -- Opening and saving

async function openDocument() {
  if (!window.showOpenFilePicker) {
    say('This browser cannot open local files for writing; use a current Chromium-based browser.');
    return;
  }
  if (dirty() && !confirm('Discard your unsaved edits to ' + state.handle.name + '?')) return;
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
  const handle = handles[0];
  await later(async () => {
    const previous = state.handle;
    state.handle = handle;
    let disk;
    try {
      disk = await readDisk();
    } catch (e) {
      state.handle = previous;
      throw e;
    }
    say('');
    ui.fileName.textContent = handle.name;
    ui.editor.disabled = false;
    ui.save.disabled = false;
    ui.saveState.textContent = '';
    takeIn(disk, false);
    ui.editor.focus();
  });
}

async function save() {
  if (!state.handle || state.saving) return;
  state.saving = true;
  await later(async () => {
    try {
      const text = ui.editor.value;
      const bytes = encode(text);
      if (state.handle.queryPermission &&
          await state.handle.queryPermission({ mode: 'readwrite' }) !== 'granted' &&
          await state.handle.requestPermission({ mode: 'readwrite' }) !== 'granted') {
        say('Saving needs permission to write ' + state.handle.name + '.');
        return;
      }
      const out = await state.handle.createWritable();
      await out.write(bytes);
      await out.close();
      state.base = text;
      state.pending = null;
      state.declined = null;
      ui.banner.hidden = true;
      const told = tellAgent('human-saved ' + bytes.length);
      ui.saveState.textContent = 'saved ' + bytes.length + ' bytes at ' +
        new Date().toLocaleTimeString() +
        (told ? '' : ' (relay not connected: the agent was not told)');
      updateTitle();
    } finally {
      state.saving = false;
    }
  });
}

ui.open.addEventListener('click', openDocument);
ui.save.addEventListener('click', save);
document.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
    e.preventDefault();
    save();
  }
});
window.addEventListener('beforeunload', (e) => {
  if (dirty()) e.preventDefault();
});

// -- Highlight of the agent's change, preview, title

// The stretch of `after` between the common prefix and suffix of the two
// texts, widened to whole words so that "Tuesday" -> "Wednesday" marks the word.
function changedRange(before, after) {
  if (before === after) return null;
  let p = 0;
  while (p < before.length && p < after.length && before[p] === after[p]) p++;
  let s = 0;
  while (s < before.length - p && s < after.length - p &&
         before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  let start = p;
  let end = after.length - s;
  const word = (c) => c !== undefined && /[\p{L}\p{N}_]/u.test(c);
  if (start < end) {
    while (start > 0 && word(after[start - 1]) && word(after[start])) start--;
    while (end < after.length && word(after[end]) && word(after[end - 1])) end++;
  }
  return { start, end };
}

function showMark(range) {
  ui.backdrop.replaceChildren();
  if (!range) return;
  const text = ui.editor.value;
  const mark = document.createElement('mark');
  mark.textContent = text.slice(range.start, range.end);
  if (range.start === range.end) mark.className = 'deletion';
  // The trailing line feed keeps the backdrop as tall as the textarea's text.
  ui.backdrop.append(text.slice(0, range.start), mark, text.slice(range.end) + '\n');
  syncScroll();
  const top = mark.offsetTop - ui.editor.clientHeight / 3;
  ui.editor.scrollTop = Math.max(0, top);
  syncScroll();
}

function syncScroll() {
  ui.backdrop.scrollTop = ui.editor.scrollTop;
  ui.backdrop.scrollLeft = ui.editor.scrollLeft;
}

let previewTimer = 0;
function updatePreview() {
  clearTimeout(previewTimer);
  ui.preview.srcdoc = ui.editor.value;
}

function updateTitle() {
  const name = state.handle ? state.handle.name : '';
  document.title = 'Scrivlane' + (name ? ' – ' + name : '') + (dirty() ? ' (unsaved)' : '');
}

ui.editor.addEventListener('input', () => {
  // Edits move the text under the mark; the mark is the agent's change only.
  ui.backdrop.replaceChildren();
  clearTimeout(previewTimer);
  previewTimer = setTimeout(updatePreview, 300);
  updateTitle();
});
ui.editor.addEventListener('scroll', syncScroll);

connect();
