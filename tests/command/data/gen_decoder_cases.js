// Writes decoder_cases.json: byte strings with what Node's TextDecoder (full ICU) reads from
// them under each decoder, without byte-order-mark handling, and whether it met an error.
// Re-run after changing the cases: node tests/command/data/gen_decoder_cases.js
'use strict';
const fs = require('fs');
const path = require('path');

const hand = {
  'utf-8': [
    '', '41', 'c3a9', 'e38182', 'f09f9880', '61f09f988062', 'c080', 'e08080', 'eda080',
    'f4908080', 'e381', 'f09f98', 'e34162', '80', 'ff', 'f5', 'c2', 'e3e381824142',
    'efbbbf41', 'fffe4100',
  ],
  'shift_jis': [
    '5c7e', 'a0', 'a1b1df', '889f', '82a082a2', '8120', 'f040', 'fcfc',
    'fa40', 'ed40', '8740', '82', 'fd', 'fe', 'ff', '82a0ff41', 'eaa4', 'eaa5',
    '93fa967b8cea', 'efbbbf41',
  ],
  'euc-jp': [
    '41', 'a4a2', '8eb1', '8fa2af', '8fa1a1', 'a141', 'a1', '8fa2', '8f', '8e', 'ff', 'a0',
    'a9a1', 'c6fccbdcb8ec', 'fefe',
  ],
  'utf-16le': [
    '', '4100', '3d d8 00 de'.replace(/ /g, ''), '3dd8', '3dd84100', '00dc', '41', '410042',
    '3dd841', '3dd83dd800de', 'fffe4100',
  ],
  'utf-16be': [
    '', '0041', 'd83dde00', 'd83d', 'd83d0041', 'dc00', '41', '004100', 'd83d41',
    'feff0041',
  ],
};

// Node's ICU decoders for Shift_JIS and EUC-JP read well-formed text as the Standard does but
// recover from some malformed input differently, so the sweep and the random buffers for them
// are built from fragments on which the two agree; the Standard's own readings of the other
// malformed input are in `standard` below, worked out by hand from its decoder steps.
const sweep = { 'shift_jis': [], 'euc-jp': [] };
{
  let s = '';
  for (let lead = 0x81; lead <= 0xfc; ++lead) {
    if (lead >= 0xa0 && lead <= 0xdf) continue;
    for (const trail of [0x40, 0x41, 0x7e, 0x80, 0x9e, 0x9f, 0xa0, 0xfc]) {
      const pair = Buffer.from([lead, trail]);
      const text = new TextDecoder('shift_jis').decode(pair);
      // An unmapped pair with an ASCII trail is where ICU and the Standard part.
      if (trail < 0x80 && text.includes('\uFFFD')) continue;
      s += pair.toString('hex');
    }
  }
  sweep['shift_jis'].push(s);
  let e = '';
  for (let lead = 0xa1; lead <= 0xfe; ++lead) {
    for (const trail of [0xa1, 0xa2, 0xd0, 0xfd, 0xfe]) {
      e += lead.toString(16) + trail.toString(16);
      e += '8f' + lead.toString(16) + trail.toString(16);
    }
  }
  sweep['euc-jp'].push(e);
}

let seed = 20240601;
function rand() {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed;
}
function pick(list) { return list[rand() % list.length]; }
function hex(bytes) { return Buffer.from(bytes).toString('hex'); }

// Random buffers shake the decoders' states: single bytes biased towards sequence starts for
// UTF-8 and UTF-16, and fragments for the Japanese decoders.
const interesting = {
  'utf-8': [0x41, 0x80, 0xbf, 0xc2, 0xe0, 0xe3, 0xed, 0xf0, 0xf4, 0xff, 0x9f, 0xa0],
  'utf-16le': [0x00, 0x41, 0xd8, 0xdb, 0xdc, 0xdf, 0x3d],
  'utf-16be': [0x00, 0x41, 0xd8, 0xdb, 0xdc, 0xdf, 0x3d],
};
const fragments = {
  'shift_jis': () => pick([
    () => [0x20 + rand() % 0x5f],                        // ASCII but DEL
    () => [0xa1 + rand() % 0x3f],                        // half-width katakana
    () => [pick([0x81, 0x82, 0x88, 0x93, 0xe0, 0xea]), 0x80 + rand() % 0x7d],
    () => [0xf0 + rand() % 10, 0x40 + rand() % 0x3f],    // user-defined area
    () => [pick([0x81, 0x9f, 0xe0]), pick([0x00, 0x0a, 0x20, 0x3f])],  // lead, non-trail ASCII
    () => [pick([0xa0, 0xfd, 0xfe, 0xff])],              // never a first byte
  ])(),
  'euc-jp': () => pick([
    () => [rand() % 0x80],
    () => [0x8e, 0xa1 + rand() % 0x3f],
    () => [0xa1 + rand() % 0x5e, 0xa1 + rand() % 0x5e],
    () => [0x8f, 0xa1 + rand() % 0x5e, 0xa1 + rand() % 0x5e],
    () => [0xa1 + rand() % 0x5e, rand() % 0x80],         // lead, ASCII
    () => [pick([0xa0, 0xff])],
  ])(),
};
const random = {};
for (const enc of [...Object.keys(interesting), ...Object.keys(fragments)]) {
  random[enc] = [];
  for (let n = 0; n < 40; ++n) {
    const len = 1 + (rand() % 32);
    const bytes = [];
    for (let i = 0; i < len; ++i) {
      if (fragments[enc]) bytes.push(...fragments[enc]());
      else bytes.push(rand() % 3 === 0 ? rand() % 256 : pick(interesting[enc]));
    }
    // A lead cut off by the end of the buffer (ICU re-reads a lead's non-ASCII follower).
    if (fragments[enc] && rand() % 4 === 0) bytes.push(pick(enc === 'euc-jp' ? [0xa4, 0x8e, 0x8f] : [0x81, 0xe0]));
    random[enc].push(hex(bytes));
  }
}

// Where ICU departs from the Standard: the Standard's readings, from its decoder steps.
const standard = [
  // Shift_JIS: 0x80 and 0x7F are single code points.
  ['shift_jis', '80', '\u0080', false],
  ['shift_jis', '7f', '\u007f', false],
  // An unmapped pair whose trail is ASCII: the trail is read again on its own.
  ['shift_jis', '8540', '\uFFFD@', true],
  ['shift_jis', '817f', '\uFFFD\u007f', true],
  ['shift_jis', 'fc4c41', '\uFFFDLA', true],
  // A lead followed by a byte that is neither trail nor ASCII: both go as one error.
  ['shift_jis', '81fd', '\uFFFD', true],
  ['shift_jis', '81ff41', '\uFFFDA', true],
  // EUC-JP: 0x80 is no code point.
  ['euc-jp', '80', '\uFFFD', true],
  // A lead and a non-ASCII byte that does not complete it go as one error.
  ['euc-jp', 'a980', '\uFFFD', true],
  ['euc-jp', '8ee0', '\uFFFD', true],
  ['euc-jp', '8f80', '\uFFFD', true],
  // 0x8F, a lead, then ASCII: one error, and the ASCII byte is read again.
  ['euc-jp', '8fa241', '\uFFFDA', true],
  ['euc-jp', '8e41', '\uFFFDA', true],
];

const cases = [];
for (const enc of Object.keys(hand)) {
  const all = [...hand[enc], ...(sweep[enc] || []), ...random[enc]];
  for (const hex of all) {
    const bytes = Buffer.from(hex, 'hex');
    const text = new TextDecoder(enc, { ignoreBOM: true }).decode(bytes);
    let errors = false;
    try {
      new TextDecoder(enc, { ignoreBOM: true, fatal: true }).decode(bytes);
    } catch (e) {
      errors = true;
    }
    cases.push({ encoding: enc, bytes: hex, text, errors });
  }
}
for (const [encoding, bytes, text, errors] of standard) {
  cases.push({ encoding, bytes, text, errors, source: 'standard' });
}
fs.writeFileSync(path.join(__dirname, 'decoder_cases.json'), JSON.stringify(cases, null, 1) + '\n');
console.log(`${cases.length} cases`);
