// The page's formatting functions, called in the browser on the loaded page.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const { it, before, after, NOW, launch, shutdown, openPage, job } = require('./harness');

let rig;
let page;
before(async () => {
  rig = await launch();
  page = await openPage(rig);
});
after(() => shutdown(rig));

// Calls a top-level function of app.js by name with JSON arguments.
const call = (name, ...args) => page.evaluate(([n, a]) => globalThis[n](...a), [name, args]);

function table(name, cases) {
  for (const [args, expected] of cases) {
    it(`${name}(${args.map((a) => JSON.stringify(a)).join(', ')}) is ${JSON.stringify(expected)}`, async () => {
      assert.equal(await call(name, ...args), expected);
    });
  }
}

describe('size', () => table('size', [
  [[0], ''],
  [[null], ''],
  [[400], '1 KB'],
  [[1499], '1 KB'],
  [[1500], '2 KB'],
  [[999999], '1000 KB'],
  [[1000000], '1 MB'],
  [[999999999], '1000 MB'],
  [[1000000000], '1.0 GB'],
  [[1500000000], '1.5 GB'],
]));

describe('rate', () => table('rate', [
  [[0], ''],
  [[null], ''],
  [[300], '0 KB/s'],
  [[1500], '2 KB/s'],
  [[999999], '1000 KB/s'],
  [[1000000], '1.0 MB/s'],
  [[2500000], '2.5 MB/s'],
]));

describe('left', () => table('left', [
  [[0], ''],
  [[null], ''],
  [[5], '0:05 left'],
  [[59.6], '1:00 left'],
  [[727], '12:07 left'],
  [[3599], '59:59 left'],
  [[3600], '1 h 0 m left'],
  [[7500], '2 h 5 m left'],
]));

describe('left of values that are not finite', () => {
  it('gives empty text for Infinity, NaN and a missing value', async () => {
    const out = await page.evaluate(() => [left(Infinity), left(NaN), left(undefined)]);
    assert.deepEqual(out, ['', '', '']);
  });
});

describe('esc', () => table('esc', [
  [[null], ''],
  [['a & b'], 'a &amp; b'],
  [['<b>"x"</b>'], '&lt;b&gt;&quot;x&quot;&lt;/b&gt;'],
  [["it's"], 'it&#39;s'],
  [['&amp;'], '&amp;amp;'],
  [[42], '42'],
]));

describe('fileName', () => table('fileName', [
  [[job({ how: 'file', name: 'clip', ext: 'mp4' })], 'clip.mp4'],
  [[job({ how: 'file', name: 'notes', ext: '' })], 'notes'],
  [[job({ how: 'site', name: 'A talk', ext: 'mp4' })], 'A talk'],
  [[job({ how: 'file', name: null, ext: 'zip' })], '.zip'],
]));

describe('when', () => {
  // The page's clock stands at 15:00 UTC on 10 May 2024 and the browser runs in UTC, en-US.
  it('gives empty text for 0', async () => {
    assert.equal(await call('when', 0), '');
  });
  it('gives the time alone for a moment of today', async () => {
    assert.match(await call('when', NOW - 6 * 3600 + 5 * 60), /^9:05\sAM$/);
  });
  it('gives day, short month and time for another day', async () => {
    assert.match(await call('when', NOW - 2 * 86400), /^May 8, 3:00\sPM$/);
  });
  it('counts a moment just before midnight as another day', async () => {
    assert.match(await call('when', NOW - 15 * 3600 - 60), /^May 9, 11:59\sPM$/);
  });
});

describe('iconFor', () => {
  const cases = [
    [{ state: 'failed', kind: 'video' }, 'ic bad', 'warn'],
    [{ state: 'protected', kind: 'video' }, 'ic lock', 'lock'],
    [{ state: 'done', kind: 'video' }, 'ic', 'play'],
    [{ state: 'done', kind: 'audio' }, 'ic file', 'music'],
    [{ state: 'waiting', kind: 'image' }, 'ic file', 'image'],
    [{ state: 'waiting', kind: 'file' }, 'ic file', 'file'],
    [{ state: 'waiting', kind: 'other' }, 'ic file', 'file'],
  ];
  for (const [fields, cls, icon] of cases) {
    it(`${fields.state} ${fields.kind} gets "${cls}" with the ${icon} icon`, async () => {
      const out = await page.evaluate(([f, key]) => {
        const box = document.createElement('div');
        box.innerHTML = iconFor(f);
        const want = document.createElement('div');
        want.innerHTML = ICON[key];
        return { cls: box.firstChild.className, icon: box.firstChild.innerHTML === want.innerHTML };
      }, [fields, icon]);
      assert.deepEqual(out, { cls, icon: true });
    });
  }
});

describe('bar', () => {
  const cells = (parts) => page.evaluate((p) => {
    const box = document.createElement('div');
    box.innerHTML = bar(p);
    const seg = box.firstChild;
    return { cls: seg.className, cells: [...seg.children].map((i) => [i.tagName, i.getAttribute('style')]) };
  }, parts);

  it('draws one cell per fraction: full, empty and split at the rounded percentage', async () => {
    const out = await cells([1, 1.5, 0, -0.2, 0.25, 0.333, null]);
    assert.equal(out.cls, 'seg');
    assert.deepEqual(out.cells, [
      ['I', 'background:var(--mint)'],
      ['I', 'background:var(--mint)'],
      ['I', null],
      ['I', null],
      ['I', 'background:linear-gradient(90deg,var(--mint) 25%,var(--ink3) 25%)'],
      ['I', 'background:linear-gradient(90deg,var(--mint) 33%,var(--ink3) 33%)'],
      ['I', null],
    ]);
  });
  for (const parts of [[], null, undefined]) {
    it(`draws 16 empty cells for ${JSON.stringify(parts)}`, async () => {
      const out = await cells(parts);
      assert.equal(out.cells.length, 16);
      assert.ok(out.cells.every(([, style]) => style === null));
    });
  }
});
