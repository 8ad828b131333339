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

  it('keeps the fixed columns of a row and cuts a long name with an ellipsis in a narrow window', async () => {
    await open({ replies: { list: { value: [
      h.job({ id: 1, state: 'downloading', name: long }),
      h.job({ id: 2, state: 'failed', name: long, error: long }),
    ] } } });
    await page.setViewportSize({ width: 860, height: 560 });
    const row = () => page.evaluate(() => {
      const item = document.querySelector('#list .item');
      const name = item.querySelector('.name');
      const cols = getComputedStyle(item).gridTemplateColumns.split(' ');
      return { cols: [cols[0], ...cols.slice(2)], cut: name.scrollWidth > name.clientWidth, ellipsis: getComputedStyle(name).textOverflow, lines: Math.round(name.getBoundingClientRect().height) };
    });
    const active = await row();
    assert.deepEqual(active.cols, ['40px', '120px', '110px', '120px', '80px']);
    assert.equal(active.cut, true);
    assert.equal(active.ellipsis, 'ellipsis');
    assert.ok(active.lines < 30, 'one line');
    await page.click('.nav[data-view="done"]');
    const done = await row();
    assert.deepEqual(done.cols, ['40px', '150px', '90px', '100px', '200px']);
    assert.equal(done.cut, true);
    const err = await page.evaluate(() => {
      const e = document.querySelector('#list .err');
      return e.scrollWidth > e.clientWidth && getComputedStyle(e).whiteSpace === 'nowrap';
    });
    assert.equal(err, true);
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
