// The document before the script runs, the security policy, and the layout rules that can break.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { it, before, after, afterEach } = h;

let rig;
let page;
before(async () => { rig = await h.launch(); });
after(() => h.shutdown(rig));
afterEach(async () => {
  if (page) await h.closePage(page);
  page = null;
});

const open = (opts) => h.openPage(rig, opts).then((p) => (page = p));
const html = fs.readFileSync(path.join(h.SRC, 'index.html'), 'utf8');

describe('index.html', () => {
  it('has no inline script and no inline event handlers', () => {
    const scripts = html.match(/<script\b[^>]*>/gi);
    assert.deepEqual(scripts, ['<script src="app.js">']);
    assert.match(html, /<script src="app\.js"><\/script>\s*<\/body>/);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.doesNotMatch(html, /javascript:/i);
  });

  it('loads nothing from elsewhere', () => {
    const refs = [...html.matchAll(/\s(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(refs, ['app.css', 'app.js']);
  });
});

describe('the security policy', () => {
  it('is the 93-character text plus one 53-character hash source of app.js', async () => {
    assert.equal(h.BASE_POLICY.length, 93);
    assert.equal(h.scriptHashSource().length, 53);
    const res = await fetch(rig.origin + '/index.html');
    assert.equal(res.headers.get('content-security-policy'), h.BASE_POLICY + ' ' + h.scriptHashSource());
  });

  it('lets app.js run and reports no violation through a whole start', async () => {
    await open({ replies: { tools: { value: { ffmpeg: null, test: false, version: '0.3.3', ytdlp: null } },
                            check_update: { value: { notes: null, version: '0.4.0' } } } });
    assert.equal(await page.evaluate(() => document.getElementById('ext').open), true);
    assert.equal(await page.evaluate(() => document.getElementById('upd').hidden), false);
    assert.deepEqual(await h.violations(page), []);
    assert.deepEqual(page.errors, []);
  });
});

describe('the document before the script has run', () => {
  it('shows Downloading with zero counters, the engine text, and hidden boxes and dialogs', async () => {
    await open({ block: ['/app.js'] });
    const state = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (e) => getComputedStyle(e).display !== 'none';
      return {
        lang: document.documentElement.lang,
        title: document.title,
        nav: [...document.querySelectorAll('.nav')].map((b) => [b.dataset.view, b.className, b.querySelector('span').textContent]),
        counters: ['n-active', 'n-waiting', 'n-done'].map((id) => $(id).textContent),
        heading: $('title').textContent,
        speedShown: shown($('speed')),
        eng: $('eng').textContent,
        upd: shown($('upd')),
        settings: shown($('settings')),
        list: [$('list').innerHTML, $('list').getAttribute('aria-live')],
        foot: $('foot').innerHTML,
        dialogs: [$('add').open, $('ext').open],
        search: [$('q').placeholder, $('q').spellcheck],
        buttons: [$('b-pause').textContent, $('b-add').textContent, $('b-add').className],
        links: [$('links').rows, $('links').placeholder, $('links').spellcheck],
        steps: [...document.querySelectorAll('.steps li b')].map((b) => b.textContent),
        extState: $('ext-state').textContent,
      };
    });
    assert.deepEqual(state, {
      lang: 'en',
      title: 'Zuvant Downloader',
      nav: [['active', 'nav on', 'Downloading'], ['waiting', 'nav', 'Waiting'], ['done', 'nav', 'Finished'], ['settings', 'nav', 'Settings']],
      counters: ['0', '0', '0'],
      heading: 'Downloading',
      speedShown: false,
      eng: 'Checking the engines…',
      upd: false,
      settings: false,
      list: ['', 'polite'],
      foot: '',
      dialogs: [false, false],
      search: ['Search downloads', false],
      buttons: ['Pause all', '+ Add a link', 'btn pri'],
      links: [5, 'https://…', false],
      steps: ['Open the extensions page.', 'Turn on Developer mode.', 'Click Load unpacked.', 'Pin it.'],
      extState: 'Waiting for the extension…',
    });
  });
});

describe('layout', () => {
  const long = 'a-very-long-file-name-that-never-ends-'.repeat(8);

  it('hides the list section in Settings and the settings section in the lists, whatever their classes say', async () => {
    await open();
    const displays = () => page.evaluate(() => ['list', 'settings'].map((id) => getComputedStyle(document.getElementById(id)).display));
    assert.deepEqual(await displays(), ['flex', 'none']);
    await page.click('.nav[data-view="settings"]');
    assert.deepEqual(await displays(), ['none', 'grid']);
    await page.click('.nav[data-view="waiting"]');
    assert.deepEqual(await displays(), ['flex', 'none']);
  });

  // Jobs whose texts are longer than any column: a page title, names, an error and a site.
  const title = 'A page title that goes on and on, well past the width of any window, ' + 'and on '.repeat(12);
  const error = 'Could not reach the site: error sending request for url (https://downloads.example.org/' +
    'files/archive.zip): client error (Connect): tcp connect error: Connection refused (os error 111)';
  const lengthy = [
    h.job({ id: 31, state: 'downloading', name: long, ext: 'iso', group: title, site: 'a-long-mirror-name.releases.example.org',
            done: 734003200, total: 2147483648, speed: 12500000, eta: 46799, connections: 16 }),
    h.job({ id: 32, state: 'paused', name: long, group: title, done: 5e6, total: 1e7 }),
    h.job({ id: 33, state: 'waiting', name: long, group: title, site: title }),
    h.job({ id: 34, state: 'failed', name: long, ext: 'zip', error, group: title, site: title, finished: 1765491660 }),
    h.job({ id: 35, state: 'done', name: long, ext: 'mkv', height: 0, languages: ['en', 'de', 'fr'], group: title,
            site: title, total: 123456789, finished: h.NOW - 60 }),
    h.job({ id: 36, state: 'protected', name: long, group: title, finished: h.NOW - 120 }),
  ];

  // Every way in which a row, a group header or the header bar can break at this size, as a list of
  // faults (empty when none).
  const faults = (p) => p.evaluate(() => {
    const out = [];
    const list = document.getElementById('list');
    const cls = (e) => (typeof e.className === 'string' ? e.className : e.className.baseVal);
    const where = (e) => cls(e.closest('.item, .group, .bar') || e) + ' > ' + e.tagName.toLowerCase() +
      (cls(e) ? '.' + cls(e) : '') + ' "' + e.textContent.slice(0, 30) + '"';
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
    if (list.scrollWidth > list.clientWidth) out.push(`the list scrolls sideways (${list.scrollWidth} > ${list.clientWidth})`);
    if (document.documentElement.scrollWidth > innerWidth) out.push('the page scrolls sideways');
    // Each text on one line, whole or cut with an ellipsis inside its own box, and each box inside its cell.
    const texts = [...document.querySelectorAll('#list .item *, #list .group *, .bar > *, .bar button')]
      .filter((e) => e.getClientRects().length && [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.nodeValue.trim()));
    for (const e of texts) {
      const range = document.createRange();
      range.selectNodeContents(e);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) out.push('wraps: ' + where(e));
      const style = getComputedStyle(e);
      const cut = e.scrollWidth > e.clientWidth + 0.5;
      if (cut && !(style.textOverflow === 'ellipsis' && style.overflowX === 'hidden' && style.whiteSpace === 'nowrap')) {
        out.push('spills out: ' + where(e));
      }
      const cell = e.closest('.item > *, .group, .bar');
      if (cell && !inside(e.getBoundingClientRect(), cell.getBoundingClientRect())) out.push('leaves its cell: ' + where(e));
      if (e.tagName === 'BUTTON' && cut) out.push('a cut button: ' + where(e));
    }
    // The cells of a row side by side inside it, the actions whole, the name readable.
    for (const row of list.querySelectorAll('.item')) {
      const box = row.getBoundingClientRect();
      const cells = [...row.children].map((c) => c.getBoundingClientRect());
      cells.forEach((c, i) => {
        if (!inside(c, box)) out.push(`cell ${i + 1} leaves its row: ${where(row)}`);
        if (i && c.left < cells[i - 1].right - 0.5) out.push(`cell ${i + 1} overlaps cell ${i}: ${where(row)}`);
      });
      for (const b of row.querySelectorAll('.acts button')) {
        if (!inside(b.getBoundingClientRect(), row.children[5].getBoundingClientRect())) out.push('a button leaves its cell: ' + where(b));
      }
      if (cells[1].width < 130) out.push(`a name column of ${Math.round(cells[1].width)} px: ${where(row)}`);
    }
    for (const g of list.querySelectorAll('.group')) {
      if (g.getBoundingClientRect().height > 40) out.push('a group header of more than one line');
    }
    return out;
  });

  const sizes = [[860, 560], [1000, 640], [1180, 760], [1600, 1000]];
  const views = ['active', 'waiting', 'done'];
  describe('rows and header at every size from the minimum up', () => {
    let shared;
    before(async () => {
      shared = await h.openPage(rig, { replies: { list: { value: [...require('./fixture').FIXTURE, ...lengthy] } } });
    });
    after(() => h.closePage(shared));
    for (const [width, height] of sizes) {
      for (const v of views) {
        it(`keeps every text in its cell, names readable and nothing sideways in ${v} at ${width} x ${height}`, async () => {
          await shared.setViewportSize({ width, height });
          await shared.click(`.nav[data-view="${v}"]`);
          assert.deepEqual(await faults(shared), []);
          assert.deepEqual(shared.errors, []);
        });
      }
    }
  });

  it('shows the texts of ordinary rows whole at the default size, and a finished time on one line', async () => {
    const { FIXTURE } = require('./fixture');
    // A time with a date and a two-digit hour: the widest that the Finished view shows.
    const list = FIXTURE.map((j) => (j.id === 2 ? { ...j, finished: 1765491660 } : j));
    await open({ replies: { list: { value: list } } });
    const cut = () => page.evaluate(() => [...document.querySelectorAll('#list .item > * *, #list .item > .k, #list .item > .v')]
      .filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent));
    assert.deepEqual(await cut(), []);
    await page.click('.nav[data-view="done"]');
    assert.deepEqual(await cut(), []);
    const time = await page.evaluate(() => {
      const e = document.querySelector('#list [data-show="2"]').closest('.item').children[4];
      const range = document.createRange();
      range.selectNodeContents(e);
      return { text: e.textContent, lines: range.getClientRects().length };
    });
    assert.deepEqual(time, { text: 'Dec 11, 10:21 PM', lines: 1 });
  });

  it('cuts a long error to its line and gives its whole text on hover and to assistive technology', async () => {
    await open({ replies: { list: { value: lengthy } } });
    await page.click('.nav[data-view="done"]');
    const err = page.locator('#list .err:not(.lock)');
    assert.equal(await err.evaluate((e) => e.scrollWidth > e.clientWidth), true);
    assert.equal(await err.getAttribute('title'), error);
    assert.equal(await err.textContent(), error);
    // The accessible tree holds the whole text.
    assert.match(await page.locator('#list').ariaSnapshot(), new RegExp(error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  });

  it('keeps a row of a very long page title as tall as any other row', async () => {
    const { FIXTURE } = require('./fixture');
    await open({ replies: { list: { value: [...FIXTURE, ...lengthy] } } });
    const heights = () => page.evaluate(() => [...document.querySelectorAll('#list .item, #list .group')]
      .map((e) => Math.round(e.getBoundingClientRect().height)));
    assert.equal(new Set(await heights()).size <= 2, true, `${await heights()}`);
    await page.click('.nav[data-view="done"]');
    assert.equal(new Set(await heights()).size, 1, `${await heights()}`);
  });

  it('wraps a long folder path inside its Settings card', async () => {
    const folder = '/home/ann/' + 'very-long-folder-name/'.repeat(12);
    await open({ replies: { tools: { value: { ffmpeg: folder, test: true, version: '0.3.3', ytdlp: folder + 'yt-dlp' } } } });
    await page.click('.nav[data-view="settings"]');
    const fit = await page.evaluate(() => {
      const sub = document.querySelector('#settings .card.wide .sub');
      const card = sub.closest('.card');
      return { inside: sub.getBoundingClientRect().right <= card.getBoundingClientRect().right, tall: sub.getBoundingClientRect().height > 20 };
    });
    assert.deepEqual(fit, { inside: true, tall: true });
  });

  it('keeps the guide 40 px narrower than the window and cuts its folder with an ellipsis', async () => {
    const folder = '/opt/' + 'deep/'.repeat(60) + 'extension';
    await open({ replies: { extension_status: { value: { connected: false, folder } } } });
    await page.setViewportSize({ width: 480, height: 560 });
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    const box = await page.evaluate(() => {
      const d = document.getElementById('ext');
      const code = document.getElementById('ext-folder');
      return { width: d.getBoundingClientRect().width, sideways: d.scrollWidth > d.clientWidth, cut: code.scrollWidth > code.clientWidth };
    });
    assert.ok(box.width <= 440, `guide is ${box.width} px wide`);
    assert.deepEqual([box.sideways, box.cut], [false, true]);
    await page.setViewportSize({ width: 1180, height: 760 });
    assert.equal(await page.evaluate(() => document.getElementById('ext').getBoundingClientRect().width), 600);
  });
});
