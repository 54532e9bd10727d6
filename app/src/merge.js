// Three-way merge of texts at character level: the base both sides started
// from, the person's text ("mine") and the file as found on disk ("theirs").
//
// Each side's changes against the base are found with the editor's own
// diff. Changes are swept in base order and gathered into clusters: a change
// joins the open cluster when it starts inside it, or at its end while either
// of the two is an insertion at that point (then the order of the two texts
// would be a guess). A cluster with changes of one side only is taken from
// that side; one with changes of both sides is a conflict, unless both sides
// wrote the same text there. Nothing here touches the editor or the page.
import { presentableDiff } from '@codemirror/merge';

// Beyond this many changed characters in a scanned range the diff gives up
// on the exact answer and falls back to a coarser one, so that two very
// different 5 MB texts cannot stall the page.
const SCAN_LIMIT = 20000;

function changes(base, other, side) {
  return presentableDiff(base, other, { scanLimit: SCAN_LIMIT })
    .map((c) => ({ from: c.fromA, to: c.toA, otherFrom: c.fromB, otherTo: c.toB, side }));
}

function clusters(a, b) {
  const all = a.concat(b).sort((x, y) => x.from - y.from || x.to - y.to);
  const out = [];
  let open = null;
  for (const c of all) {
    const joins = open !== null &&
      (c.from < open.to || (c.from === open.to && (c.from === c.to || open.endsInInsertion)));
    if (joins) {
      open.changes.push(c);
      if (c.to > open.to) {
        open.to = c.to;
        open.endsInInsertion = c.from === c.to;
      } else if (c.to === open.to && c.from === c.to) {
        open.endsInInsertion = true;
      }
    } else {
      open = { from: c.from, to: c.to, endsInInsertion: c.from === c.to, changes: [c] };
      out.push(open);
    }
  }
  return out;
}

// The stretch of one side's text that stands for base[from, to) of a
// cluster: from its first change's start (or the base position shifted by
// what came before) to its last change's end.
function sideSpan(cluster, side, shift) {
  const own = cluster.changes.filter((c) => c.side === side);
  if (own.length === 0) return { from: cluster.from + shift, to: cluster.to + shift, touched: false };
  const first = own[0];
  const last = own[own.length - 1];
  return {
    from: first.otherFrom - (first.from - cluster.from),
    to: last.otherTo + (cluster.to - last.to),
    touched: true,
  };
}

// On success: { text, applied, conflicts: [] }, where `text` holds both
// sides' changes and `applied` lists the changes of theirs as edits of mine
// ({ from, to, insert }, positions in mine, in order), so that an editor
// showing mine can take them in without losing its own state.
// With overlapping changes: `conflicts` lists each one ({ base, mine,
// theirs, at }, `at` its position in `text`), and `text` and `applied`
// resolve them as mine; `theirsText` resolves them as theirs.
export function merge3(base, mine, theirs) {
  const a = changes(base, mine, 'mine');
  const b = changes(base, theirs, 'theirs');
  let text = '';
  let theirsText = '';
  let pos = 0;
  let shiftMine = 0;
  let shiftTheirs = 0;
  const applied = [];
  const conflicts = [];
  for (const cl of clusters(a, b)) {
    const common = base.slice(pos, cl.from);
    text += common;
    theirsText += common;
    const m = sideSpan(cl, 'mine', shiftMine);
    const t = sideSpan(cl, 'theirs', shiftTheirs);
    const mineText = mine.slice(m.from, m.to);
    const theirText = theirs.slice(t.from, t.to);
    if (!t.touched || mineText === theirText) {
      text += mineText;
      theirsText += mineText;
    } else if (!m.touched) {
      applied.push({ from: m.from, to: m.to, insert: theirText });
      text += theirText;
      theirsText += theirText;
    } else {
      conflicts.push({ base: base.slice(cl.from, cl.to), mine: mineText, theirs: theirText,
                       at: text.length });
      text += mineText;
      theirsText += theirText;
    }
    shiftMine = m.to - cl.to;
    shiftTheirs = t.to - cl.to;
    pos = cl.to;
  }
  text += base.slice(pos);
  theirsText += base.slice(pos);
  return { text, theirsText, applied, conflicts };
}

// The changes that turn `before` into `after`, each widened to whole words
// so that a log can say "Tuesday" -> "Wednesday" rather than "Tu" -> "Wedn".
export function wordChanges(before, after) {
  const word = (c) => c !== undefined && /[\p{L}\p{N}_]/u.test(c);
  const out = [];
  for (const c of presentableDiff(before, after, { scanLimit: SCAN_LIMIT })) {
    let { fromA, toA, fromB, toB } = c;
    while (fromA > 0 && fromB > 0 && word(before[fromA - 1]) && before[fromA - 1] === after[fromB - 1] &&
           (word(before[fromA]) || word(after[fromB]))) { fromA--; fromB--; }
    while (toA < before.length && toB < after.length && word(before[toA]) &&
           before[toA] === after[toB] && (word(before[toA - 1]) || word(after[toB - 1]))) { toA++; toB++; }
    const prev = out[out.length - 1];
    if (prev && fromA <= prev.toA) {
      prev.toA = Math.max(prev.toA, toA);
      prev.toB = Math.max(prev.toB, toB);
    } else {
      out.push({ fromA, toA, fromB, toB });
    }
  }
  return out.map((c) => ({ ...c, removed: before.slice(c.fromA, c.toA), added: after.slice(c.fromB, c.toB) }));
}
