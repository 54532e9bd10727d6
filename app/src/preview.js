// The preview frame (preview.html): renders the document the app sends it,
// in a frame of its own.
//
// The app's page loads this page in an iframe with sandbox="allow-scripts"
// only, so it has an opaque origin and the browser runs it in a process of
// its own: parsing, cleaning, style and layout of a large document take
// that process's thread, never the editor's. The app sends the source by
// postMessage; nothing of the app's (its files, its storage, the relay) is
// reachable from here.
//
// No script of the document runs: the parser below marks its scripts
// unexecutable and they are removed; inline handlers and javascript: URLs
// fall to the content security policy, to which this script adds
// script-src 'none' as soon as it runs, so no other script can run after it.
//
// Messages, all {type, ...}:
//   to the app    ready; need {run, paths}; rendered {run, missing};
//                 drag (a file is dragged over the preview); dropped (one
//                 was dropped here before the app's cover was up)
//   from the app  render {run, source, folder, toMark};
//                 files {run, files} (Files or nulls, in the order asked)

const HINTS = new Set(['preconnect', 'dns-prefetch', 'prefetch', 'prerender', 'preload', 'modulepreload']);
const MARK_STYLE = 'mark[data-scrivlane-agent]{background:#fff3b0;color:inherit;' +
  'outline:2px solid #9a6700;outline-offset:-1px;border-radius:2px}';

const lockScripts = document.createElement('meta');
lockScripts.httpEquiv = 'Content-Security-Policy';
lockScripts.content = "script-src 'none'";
document.head.append(lockScripts);

const toApp = (msg) => window.parent.postMessage(msg, '*');

// The document's resource hints, refreshes and base would open connections,
// look hosts up or navigate; a frame's or an object's source is looked up
// and connected to before the policy refuses its load; links would
// navigate the preview. Its own policies only add to this page's, and
// would pile up with every render: they go too.
function clean(doc) {
  for (const link of doc.querySelectorAll('link[rel]')) {
    const rels = link.getAttribute('rel').toLowerCase().split(/\s+/);
    if (rels.some((r) => HINTS.has(r))) link.remove();
  }
  for (const el of doc.querySelectorAll('meta[http-equiv], base')) {
    if (el.localName === 'base' ||
        /^(refresh|link|content-security-policy)$/i.test(el.getAttribute('http-equiv').trim())) el.remove();
  }
  for (const el of doc.querySelectorAll('iframe, frame, object, embed, portal')) {
    for (const attr of ['src', 'srcdoc', 'data', 'codebase', 'archive']) el.removeAttribute(attr);
  }
  for (const el of doc.querySelectorAll('script')) el.remove();
  for (const a of doc.querySelectorAll('a[href], area[href]')) {
    a.setAttribute('data-href', a.getAttribute('href'));
    a.removeAttribute('href');
  }
}

function relativeUrl(u) {
  return u && !/^[a-z][a-z0-9+.-]*:/i.test(u) && !u.startsWith('//') && !u.startsWith('#');
}

// The app answers a `need` with the files of the document's folder.
let answer = null;
function askFiles(run, paths) {
  return new Promise((resolve) => {
    answer = (msg) => { if (msg.run === run) { answer = null; resolve(msg.files); } };
    toApp({ type: 'need', run, paths });
  });
}

let blobs = [];   // object URLs of the shown document's images

async function render(msg) {
  const doc = new DOMParser().parseFromString(msg.source, 'text/html');
  clean(doc);
  // The document's own images and style sheets come from its folder, when
  // the person opened it; else they would be asked of the app's server,
  // which lacks them.
  const imgs = [...doc.querySelectorAll('img[src]')].filter((i) => relativeUrl(i.getAttribute('src')));
  const sheets = [...doc.querySelectorAll('link[rel~="stylesheet" i][href]')]
    .filter((l) => relativeUrl(l.getAttribute('href')));
  let files = [];
  if (msg.folder && (imgs.length || sheets.length)) {
    files = await askFiles(msg.run, imgs.map((i) => i.getAttribute('src'))
      .concat(sheets.map((l) => l.getAttribute('href'))));
  }
  let missing = 0;
  const urls = [];
  imgs.forEach((img, i) => {
    if (files[i]) {
      urls.push(URL.createObjectURL(files[i]));
      img.setAttribute('src', urls[urls.length - 1]);
    } else {
      img.removeAttribute('src');
      missing++;
    }
  });
  for (let i = 0; i < sheets.length; i++) {
    const file = files[imgs.length + i];
    if (file) {
      const style = doc.createElement('style');
      style.textContent = await file.text();
      sheets[i].replaceWith(style);
    } else {
      sheets[i].remove();
      missing++;
    }
  }
  const style = doc.createElement('style');
  style.textContent = MARK_STYLE;
  (doc.head || doc.documentElement).append(style);
  const x = window.scrollX;
  const y = window.scrollY;
  document.replaceChild(document.adoptNode(doc.documentElement), document.documentElement);
  window.scrollTo(x, y);
  blobs.forEach((u) => URL.revokeObjectURL(u));
  blobs = urls;
  const mark = document.querySelector('mark[data-scrivlane-agent]');
  if (msg.toMark && mark) {
    const r = mark.getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight) mark.scrollIntoView({ block: 'center' });
  }
  return missing;
}

// One render at a time (the app sends the next after `rendered`); it is
// done once its first frame is laid out and painted.
window.addEventListener('message', (e) => {
  if (e.source !== window.parent || !e.data) return;
  const msg = e.data;
  if (msg.type === 'files' && answer) answer(msg);
  if (msg.type !== 'render') return;
  const started = performance.timeOrigin + performance.now();
  render(msg).catch(() => 0).then((missing) => requestAnimationFrame(() => setTimeout(() => {
    renders.push([started, performance.timeOrigin + performance.now()]);
    if (renders.length > 100) renders.shift();
    toApp({ type: 'rendered', run: msg.run, missing });
  })));
});

// For the tests: when each render began and ended (ms since the epoch).
const renders = [];
window.scrivlanePreview = { renders };

// Links keep their place but do not navigate.
window.addEventListener('click', (e) => {
  if (e.target.closest && e.target.closest('a, area')) e.preventDefault();
}, true);

// A file dragged here can only be opened for writing by the app's page: it
// covers the preview once told, and the rest of the drag goes to it. A file
// dropped here before that neither navigates nor opens.
const carriesFiles = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');
let toldDrag = 0;
function fileDrag(e) {
  if (!carriesFiles(e)) return;
  e.preventDefault();
  if (e.timeStamp - toldDrag > 50) {
    toldDrag = e.timeStamp;
    toApp({ type: 'drag' });
  }
}
window.addEventListener('dragenter', fileDrag, true);
window.addEventListener('dragover', fileDrag, true);
window.addEventListener('drop', (e) => {
  e.preventDefault();
  if (carriesFiles(e)) toApp({ type: 'dropped' });
}, true);

toApp({ type: 'ready' });
