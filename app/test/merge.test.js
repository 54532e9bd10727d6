// The three-way merge behind the app's guarded save, run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { merge3, wordChanges } from '../src/merge.js';

const BASE = '<p>Meet on Tuesday at the north gate. Bring boots.</p>\n';

// Apply `applied` (edits of mine, positions in mine) to mine, back to front.
function replay(mine, applied) {
  let out = mine;
  for (const e of [...applied].reverse()) out = out.slice(0, e.from) + e.insert + out.slice(e.to);
  return out;
}

test('changes that overlap nothing are all kept, and the edits of theirs rebuild the result', () => {
  const rows = [
    // [what, mine, theirs, merged]
    ['one word each', BASE.replace('boots', 'two pairs of boots'),
      BASE.replace('Tuesday', 'Wednesday'),
      BASE.replace('boots', 'two pairs of boots').replace('Tuesday', 'Wednesday')],
    ['theirs only', BASE, BASE.replace('north', 'south'), BASE.replace('north', 'south')],
    ['mine only', BASE.replace('north', 'south'), BASE, BASE.replace('north', 'south')],
    ['both the same edit', BASE.replace('north', 'south'), BASE.replace('north', 'south'),
      BASE.replace('north', 'south')],
    ['a deletion and an insertion far apart', BASE.replace(' Bring boots.', ''),
      BASE.replace('<p>', '<p>Note: '), BASE.replace(' Bring boots.', '').replace('<p>', '<p>Note: ')],
    ['theirs at both ends, mine in the middle', BASE.replace('north', 'east'),
      'X' + BASE + 'Y', 'X' + BASE.replace('north', 'east') + 'Y'],
    ['empty base', 'mine', '', 'mine'],
    ['non-BMP characters', BASE.replace('boots', '\u{1F462}'), BASE.replace('gate', 'g\u{1F6AA}te'),
      BASE.replace('boots', '\u{1F462}').replace('gate', 'g\u{1F6AA}te')],
    ['CR LF line breaks', 'a\r\nb\r\nc mine\r\n', 'a\r\nb theirs\r\nc\r\n', 'a\r\nb theirs\r\nc mine\r\n'],
  ];
  for (const [what, mine, theirs, merged] of rows) {
    const base = what === 'empty base' ? '' : what === 'CR LF line breaks' ? 'a\r\nb\r\nc\r\n' : BASE;
    const r = merge3(base, mine, theirs);
    assert.deepEqual(r.conflicts, [], what);
    assert.equal(r.text, merged, what);
    assert.equal(r.theirsText, merged, what);
    assert.equal(replay(mine, r.applied), merged, what + ': the edits of theirs');
  }
});

test('overlapping changes are conflicts, resolved as mine in text and as theirs in theirsText', () => {
  const rows = [
    // [what, mine, theirs, mine part, theirs part]
    ['the same word', BASE.replace('Tuesday', 'Monday'), BASE.replace('Tuesday', 'Wednesday'),
      'Monday', 'Wednesday'],
    ['two insertions at one place', BASE.replace('gate.', 'gate.[A]'), BASE.replace('gate.', 'gate.[B]'),
      'A', 'B'],
    ['an insertion inside a deletion', BASE.replace('north', 'no-rth'), BASE.replace(' at the north gate', ''),
      null, null],
    // Touching at one point with an insertion: which text comes first is a guess.
    ['an insertion right after the other side replaced a word', BASE.replace('Tuesday at', 'Tuesday, at'),
      BASE.replace('Tuesday', 'Wednesday'), null, null],
    ['an insertion where the other side replaced', BASE.replace('Tuesday', 'next Tuesday'),
      BASE.replace('Tuesday', 'Wednesday'), null, null],
  ];
  for (const [what, mine, theirs, minePart, theirsPart] of rows) {
    const r = merge3(BASE, mine, theirs);
    assert.equal(r.conflicts.length, 1, what);
    assert.equal(r.text, mine, what);
    assert.equal(r.theirsText, theirs, what);
    const c = r.conflicts[0];
    if (minePart !== null) {
      assert.ok(c.mine.includes(minePart) && c.theirs.includes(theirsPart), what + ': ' + JSON.stringify(c));
    }
    assert.equal(r.text.slice(c.at, c.at + c.mine.length), c.mine, what + ': at');
  }
});

test('a conflict beside a clean change: the clean one is taken in either resolution', () => {
  const mine = BASE.replace('Tuesday', 'Monday').replace('boots', 'a hat');
  const theirs = BASE.replace('Tuesday', 'Wednesday').replace('north', 'south');
  const r = merge3(BASE, mine, theirs);
  assert.equal(r.conflicts.length, 1);
  assert.equal(r.text, mine.replace('north', 'south'));
  assert.equal(r.theirsText, theirs.replace('boots', 'a hat'));
  assert.equal(replay(mine, r.applied), r.text);
});

test('word changes name whole words', () => {
  assert.deepEqual(wordChanges(BASE, BASE.replace('Tuesday', 'Wednesday')).map((c) => [c.removed, c.added]),
    [['Tuesday', 'Wednesday']]);
  const c = wordChanges(BASE, BASE.replace(' Bring boots.', ''));
  assert.equal(c.length, 1);
  assert.equal(c[0].added, '');
  assert.ok(c[0].removed.includes('Bring boots'), c[0].removed);
});
