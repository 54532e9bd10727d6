// The app as `scrivlane app` serves it, from http://127.0.0.1:47616: the
// documents come and go through that server, never through the browser's
// file access, so that a save is a compare-and-swap there.
//
// The page gets its session secret once, for the launch code in its address
// (left there by the launch page that `scrivlane app` opened), and keeps it
// in sessionStorage; every API request carries it. The code is taken out of
// the address at once. One request per tab stays open (/api/alive) for as
// long as the tab lives: the server ends when the last one goes, and the
// page learns from it when the server went away. It names the document the
// tab has open, and is made anew when that changes, so that the server
// knows what the person has open: a link then opens no document of its own
// over it.
//
// main.js calls served(), start(), chooseDocument() and, through a
// document's handle, saveIfBase().

const ORIGIN = 'http://127.0.0.1:47616';
const SECRET_KEY = 'scrivlane-secret';
const DOCUMENT_KEY = 'scrivlane-document';   // the open document's number, for a reload
const KNOWN_MAX = 3;   // byte strings whose versions a handle remembers

let secret = null;
let hooks = null;      // { openHandle, say, text, name, encode, handle }
let away = false;
let alive = null;      // the AbortController of the tab's alive request

export const served = () => location.origin === ORIGIN;

class ServerAway extends Error {
  constructor() {
    super('The app server is not running, so nothing was written; your edits are kept here. ' +
          'Use "Save a copy" to download them, or run scrivlane app again.');
  }
}

async function api(path, opts = {}) {
  const headers = Object.assign({ Authorization: 'Bearer ' + secret }, opts.headers || {});
  let r;
  try {
    r = await fetch(path, { ...opts, headers, cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    if (opts.signal && opts.signal.aborted) throw e;   // ended here, not by the server
    serverAway();
    throw new ServerAway();
  }
  if (r.status === 401) {
    serverAway((await r.text()).trim());
    throw new ServerAway();
  }
  return r;
}

async function failure(r) {
  return new Error((await r.text()).trim() || 'the app server answered ' + r.status);
}

const sameBytes = (a, b) => a && b && a.length === b.length && a.every((x, i) => x === b[i]);

// A document's handle, shaped like the browser's file handle where main.js
// reads it (name, getFile), with the server's guarded save beside it.
function handleFor(doc) {
  const known = [];   // { bytes, version }, newest first
  const remember = (bytes, version) => {
    if (!version) return;
    known.unshift({ bytes, version });
    known.length = Math.min(known.length, KNOWN_MAX);
  };
  const versionOf = (bytes) => (known.find((k) => sameBytes(k.bytes, bytes)) || {}).version;
  const read = async () => {
    const r = await api('/api/document/' + doc.id);
    if (!r.ok) throw await failure(r);
    const bytes = new Uint8Array(await r.arrayBuffer());
    remember(bytes, r.headers.get('Scrivlane-Version'));
    return bytes;
  };
  return {
    kind: 'file',
    name: doc.name,
    path: doc.path,
    async getFile() {
      return new File([await read()], doc.name, { type: 'text/html' });
    },
    // Writes `bytes` only if the file still holds `base`: { version } when
    // written, { changed: <the file's bytes> } when it moved on (nothing was
    // written; merge them and save again).
    async saveIfBase(bytes, base) {
      let version = versionOf(base);
      if (!version) {
        const now = await read();
        if (!sameBytes(now, base)) return { changed: now };
        version = versionOf(base);
      }
      const r = await api('/api/document/' + doc.id,
                          { method: 'PUT', headers: { 'Scrivlane-Base': version }, body: bytes });
      if (r.status === 409) {
        const now = new Uint8Array(await r.arrayBuffer());
        remember(now, r.headers.get('Scrivlane-Version'));
        return { changed: now };
      }
      if (!r.ok) throw await failure(r);
      const j = await r.json();
      remember(bytes, j.version);
      return { version: j.version };
    },
  };
}

// -- Without a server: the edits stay, and can be downloaded.

let awayBar = null;
function serverAway(why) {
  if (away) return;
  away = true;
  awayBar = document.createElement('p');
  awayBar.id = 'server-away';
  awayBar.className = 'banner';
  awayBar.setAttribute('role', 'alert');
  awayBar.append((why ? why + ' ' : 'The app server is not running. ') +
                 'Your edits are kept here; nothing is written to the file until you run scrivlane app again. ');
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.id = 'save-copy';
  copy.textContent = 'Save a copy…';
  copy.addEventListener('click', saveCopy);
  awayBar.append(copy);
  document.body.prepend(awayBar);
}

function saveCopy() {
  const blob = new Blob([hooks.encode(hooks.text())], { type: 'text/html' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = hooks.name() || 'document.html';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// The tab's one long request: when it ends, the server has gone. Made anew
// (and the old one ended) when the tab opens another document.
async function stayAlive(id) {
  if (alive) alive.abort();
  const ctl = new AbortController();
  alive = ctl;
  try {
    const r = await api('/api/alive' + (id ? '?document=' + id : ''), { signal: ctl.signal });
    if (!r.ok || !r.body) throw new Error('not alive');
    const reader = r.body.getReader();
    while (!(await reader.read()).done) { /* the server sends nothing more */ }
  } catch (e) {
    // api() has said so already when the server is not there
  }
  if (!ctl.signal.aborted) serverAway();
}

// -- Opening

async function openDoc(doc) {
  const h = handleFor(doc);
  await hooks.openHandle(h);
  // The person may have kept the unsaved edits of the one open before.
  if (hooks.handle() !== h) return;
  sessionStorage.setItem(DOCUMENT_KEY, String(doc.id));
  stayAlive(doc.id);
}

// The person chooses: a document of the agent's session, a recent one (the
// person's, kept by the server across its runs, and those it opened in this
// run), or a path. `forLink`: the dialog comes up in a tab that a link
// opened while the person has a document open in another, and says so.
export async function chooseDocument(forLink) {
  let session = [];
  let recent = [];
  let showing = [];
  try {
    const r = await api('/api/documents');
    if (r.ok) {
      // The agent's documents, newest first; then the person's, each once.
      const j = await r.json();
      session = j.session.map((d) => ({ path: d.path }));
      const listed = (p) => session.some((x) => x.path === p) || recent.some((x) => x.path === p);
      for (const d of j.opened.concat(j.recent || [])) if (!listed(d.path)) recent.push(d);
      showing = j.showing || [];
    }
  } catch (e) {
    return hooks.say(e.message);
  }
  const dialog = document.createElement('dialog');
  dialog.id = 'open-dialog';
  dialog.setAttribute('aria-label', 'Open a document');
  const form = document.createElement('form');
  form.method = 'dialog';
  const here = hooks.handle() && hooks.handle().path;
  const group = (id, title, list) => {
    const items = document.createElement('ul');
    items.id = id;
    if (!list.length) return [];
    const h = document.createElement('h2');
    h.textContent = title;
    for (const d of list) items.append(entry(d));
    return [h, items];
  };
  const entry = (d) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = d.path;
    const where = d.path === here ? 'open here' : showing.includes(d.path) ? 'open in another tab' : '';
    if (where) {
      const mark = document.createElement('span');
      mark.className = 'open-where';
      mark.textContent = ' (' + where + ')';
      b.append(mark);
    }
    b.addEventListener('click', async () => {
      dialog.close();
      if (d.id) return openDoc(d);
      const r = await api('/api/open', { method: 'POST', body: d.path });
      if (!r.ok) return hooks.say((await r.text()).trim());
      await openDoc(await r.json());
    });
    li.append(b);
    return li;
  };
  const top = document.createElement('p');
  top.id = 'open-intro';
  top.hidden = forLink !== true;
  if (!top.hidden) {
    const names = showing.map((p) => p.split(/[\\/]/).pop());
    top.textContent = 'You have ' + (names.length ? names.join(', ') : 'a document') +
      ' open in another tab, which stays as it is. Choose a document to open here, or close this tab.';
  }
  const label = document.createElement('label');
  label.textContent = 'Path of an HTML document: ';
  const input = document.createElement('input');
  input.id = 'open-path';
  input.size = 60;
  label.append(input);
  const go = document.createElement('button');
  go.id = 'open-path-go';
  go.textContent = 'Open';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', () => dialog.close());
  const note = document.createElement('p');
  note.id = 'open-note';
  form.append(top, ...group('open-session', "The agent's documents", session),
              ...group('open-recent', 'Recent', recent), label, go, cancel, note);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const path = input.value.trim();
    if (!path) return;
    const r = await api('/api/open', { method: 'POST', body: path });
    if (!r.ok) {
      note.textContent = (await r.text()).trim();
      return;
    }
    dialog.close();
    await openDoc(await r.json());
  });
  dialog.append(form);
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  input.focus();
}

// Takes the launch code out of the address, trades it for the session
// secret, and opens the first document the launch named.
export async function start(h) {
  hooks = h;
  const m = /^#code=([0-9a-f]{32})$/.exec(location.hash);
  if (m) {
    history.replaceState(null, '', '/');
    let r;
    try {
      r = await fetch('/api/session', { method: 'POST', body: m[1], cache: 'no-store' });
    } catch (e) {
      return serverAway();
    }
    if (!r.ok) return hooks.say((await r.text()).trim());
    const j = await r.json();
    secret = j.secret;
    sessionStorage.setItem(SECRET_KEY, secret);
    sessionStorage.removeItem(DOCUMENT_KEY);
    stayAlive(0);
    const first = j.documents.find((d) => d.id === j.open);
    if (first) await openDoc(first);
    // A link while the person has a document open in another tab: this tab
    // offers the documents and opens none over the person's.
    else if (j.choose) {
      await chooseDocument(true);
    }
    return;
  }
  secret = sessionStorage.getItem(SECRET_KEY);
  if (!secret) {
    hooks.say('Start the app with the command scrivlane app (or scrivlane app FILE): ' +
              'this page has no session of its own.');
    return;
  }
  // A reload opens the document the tab had open.
  const id = Number(sessionStorage.getItem(DOCUMENT_KEY));
  stayAlive(0);
  if (!id) return;
  try {
    const r = await api('/api/documents');
    const doc = r.ok && (await r.json()).opened.find((d) => d.id === id);
    if (doc) await openDoc(doc);
  } catch (e) {
    // the server is away; the page says so
  }
}

// What the page says to a dropped file, whose path the browser keeps to itself.
export function droppedText(file) {
  return 'To edit ' + (file ? file.name : 'a dropped file') + ', choose Open… and give its path: ' +
    'documents are opened and saved through scrivlane only.';
}

// For the tests.
export const isAway = () => away;
