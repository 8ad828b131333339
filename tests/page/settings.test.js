// The Settings view, the engine box and the update box.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { it, before, after } = h;

let page;
const open = h.usePages({ get: () => page, set: (p) => { page = p; } });

const TOOLS = { ffmpeg: '/usr/bin', test: true, version: '0.3.3', ytdlp: '/usr/bin/yt-dlp' };
const LIVE = { ...TOOLS, test: false };
const settingsView = () => page.click('.nav[data-view="settings"]');
const saves = () => h.calls(page, 'save_settings');

describe('the Settings view', () => {
  it('draws five cards from the settings and tools replies', async () => {
    await open();
    await settingsView();
    const view = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        title: $('title').textContent,
        listShown: !$('list').hidden,
        pauseShown: !$('b-pause').hidden,
        cards: [...$('settings').children].map((c) => [c.className, c.querySelector('h3') ? c.querySelector('h3').textContent : null]),
        lines: [...$('settings').querySelectorAll('.line > div:first-child')].map((d) => [...d.children].map((x) => x.textContent)),
        inputs: ['s-folder', 's-conn', 's-once'].map((id) => [$(id).className, $(id).type, $(id).value, $(id).min, $(id).max]),
        spell: $('s-folder').spellcheck,
        buttons: ['s-ext', 's-check', 's-save'].map((id) => [$(id).className, $(id).textContent]),
        last: $('settings').lastElementChild.textContent,
      };
    });
    assert.equal(view.title, 'Settings');
    assert.equal(view.listShown, false);
    assert.equal(view.pauseShown, false);
    assert.deepEqual(view.cards, [
      ['card', 'Where downloads go'], ['card', 'Speed'], ['card wide', 'Engines'],
      ['card wide', 'Browser extension and updates'], ['card wide', null],
    ]);
    assert.deepEqual(view.lines.slice(0, 3), [
      ['Folder', 'A folder is made inside it for each page, course or playlist'],
      ['Parts per file', 'More parts is faster on most sites (1 to 32)'],
      ['Downloads at the same time'],
    ]);
    assert.deepEqual(view.lines[3], ['Site reader (yt-dlp)', '/usr/bin/yt-dlp']);
    assert.match(view.lines[4][0], /^Video joiner \(FFmpeg, .+: source at .+, commit 089a48eb36\)$/);
    assert.equal(view.lines[4][1], '/usr/bin');
    assert.deepEqual(view.lines[5], ['Browser extension', 'One time only, with a short guide. After that the app updates the extension for you.']);
    assert.match(view.lines[6][1], /^The app checks \S+ when it opens\. Updates are signed, and nothing about you is sent\.$/);
    assert.deepEqual(view.inputs, [
      ['path', 'text', '/home/ann/Downloads/Zuvant', '', ''],
      ['num', 'number', '16', '1', '32'],
      ['num', 'number', '3', '1', '10'],
    ]);
    assert.equal(view.spell, false);
    assert.deepEqual(view.buttons, [['btn', 'Set up'], ['btn', 'Check now'], ['btn pri', 'Save']]);
    assert.match(view.last, /^Zuvant Downloader 0\.3\.3 · free and open source \(.+\)You are responsible for what you download\. Download only what you have the right to save\. Videos locked with copy protection are never downloaded\.Save$/);
    assert.deepEqual(await h.calls(page, 'settings'), [{ cmd: 'settings', args: {} }]);
  });

  it('bounds the parts input by the engine\'s own limit', async () => {
    // The engine's limit, read from its header: the page cannot include it, so this keeps the two equal.
    const header = fs.readFileSync(path.join(h.SRC, '../app/src/engine/settings.h'), 'utf8');
    const found = header.match(/constexpr uint64_t kMaxParts = (\d+);/);
    assert.ok(found, 'kMaxParts is not in engine/settings.h');
    await open();
    await settingsView();
    const input = await page.$eval('#s-conn', (e) => [e.min, e.max]);
    assert.deepEqual(input, ['1', found[1]]);
    assert.match(await h.textOf(page, '#settings .card:nth-child(2)'), new RegExp('\\(1 to ' + found[1] + '\\)'));
  });

  it('says what is missing when the engines were not found', async () => {
    await open({ replies: { tools: { value: { ...TOOLS, ytdlp: null, ffmpeg: '' } } } });
    await settingsView();
    const subs = await page.$$eval('#settings .card.wide:nth-child(3) .sub', (e) => e.map((x) => x.textContent));
    assert.deepEqual(subs, [
      'Not found: YouTube and streams cannot download',
      'Not found: video and audio stay in separate files',
    ]);
  });

  it('asks for tools itself when the view opens before start-up got them', async () => {
    await open({ replies: { tools: [{ hold: true }, { value: { ...TOOLS, version: '9.9.9' } }] } });
    await settingsView();
    assert.deepEqual((await h.calls(page)).map((c) => c.cmd), ['list', 'tools', 'settings', 'tools']);
    assert.match(await h.textOf(page, '#settings .card:last-child'), /^Zuvant Downloader 9\.9\.9 /);
  });

  it('escapes every outside text', async () => {
    const evil = '"><img src=x onerror="window.__pwned=1"><b class="evil">&amp;';
    await open({
      replies: { settings: { value: { folder: evil, connections: 16, at_once: 3 } },
                 tools: { value: { ffmpeg: evil, test: true, version: evil, ytdlp: evil } } },
    });
    await settingsView();
    assert.equal(await page.inputValue('#s-folder'), evil);
    const subs = await page.$$eval('#settings .card.wide:nth-child(3) .sub', (e) => e.map((x) => x.textContent));
    assert.deepEqual(subs, [evil, evil]);
    assert.match(await h.textOf(page, '#settings .card:last-child'), new RegExp('^Zuvant Downloader ' + evil.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, .evil').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned || 0), 0);
    assert.deepEqual(await h.violations(page), []);
  });

  it('reads the settings again on each press and drops unsaved edits', async () => {
    await open({
      replies: { settings: [{ value: { folder: '/a', connections: 8, at_once: 2 } }, { value: { folder: '/b', connections: 4, at_once: 5 } }] },
    });
    await settingsView();
    await page.fill('#s-conn', '30');
    await settingsView();
    assert.deepEqual(await Promise.all(['#s-folder', '#s-conn', '#s-once'].map((s) => page.inputValue(s))), ['/b', '4', '5']);
    assert.equal((await h.calls(page, 'settings')).length, 2);
  });

  it('keeps its earlier content when settings fail, until the next jobs event shows the view', async () => {
    await open({ replies: { settings: [{ value: { folder: '/a', connections: 8, at_once: 2 } }, { error: 'boom' }] } });
    await settingsView();
    await page.click('.nav[data-view="done"]');
    assert.equal(await h.textOf(page, '#title'), 'Finished');
    await settingsView();
    assert.equal(await h.textOf(page, '#title'), 'Finished');
    await h.emitJobs(page, []);
    assert.equal(await h.textOf(page, '#title'), 'Settings');
    assert.equal(await page.evaluate(() => document.getElementById('settings').hidden), false);
    assert.equal(await page.inputValue('#s-folder'), '/a');
  });

  it('is not redrawn by a jobs event', async () => {
    await open();
    await settingsView();
    await page.fill('#s-folder', '/edited');
    await h.emitJobs(page, [h.job({ id: 1, state: 'downloading' })]);
    assert.equal(await page.inputValue('#s-folder'), '/edited');
    assert.equal(await h.textOf(page, '#n-active'), '1');
    assert.equal((await h.calls(page, 'settings')).length, 1);
  });
});

describe('Save', () => {
  const cases = [
    ['the shown values', null, null, null, { folder: '/home/ann/Downloads/Zuvant', connections: 16, at_once: 3 }],
    ['an emptied folder and empty numbers', '', '', '', { folder: '/home/ann/Downloads/Zuvant', connections: 16, at_once: 3 }],
    ['blanks around the folder and zeros', '  /media/films  ', '0', '0', { folder: '/media/films', connections: 16, at_once: 3 }],
    ['values beyond the input bounds', '/x', '40', '11', { folder: '/x', connections: 40, at_once: 11 }],
    ['plain values', '/x', '1', '7', { folder: '/x', connections: 1, at_once: 7 }],
  ];
  describe('values sent', () => {
    // One page: each case draws the view anew, which drops the previous case's edits.
    let shared;
    before(async () => { shared = await open(); });
    after(async () => {
      page = null;
      await h.closePage(shared);
    });
    for (const [what, folder, conn, once, expected] of cases) {
      it(`sends ${JSON.stringify(expected)} for ${what}`, async () => {
        page = shared;
        await settingsView();
        if (folder !== null) await page.fill('#s-folder', folder);
        if (conn !== null) await page.fill('#s-conn', conn);
        if (once !== null) await page.fill('#s-once', once);
        await page.click('#s-save');
        assert.deepEqual((await saves()).at(-1), { cmd: 'save_settings', args: { s: expected } });
        assert.deepEqual(page.errors, []);
        page = null;
      });
    }
  });

  it('reads "Saved" for 1.5 s after a save', async () => {
    await open();
    await settingsView();
    await page.click('#s-save');
    assert.equal(await h.textOf(page, '#s-save'), 'Saved');
    await page.clock.runFor(1499);
    assert.equal(await h.textOf(page, '#s-save'), 'Saved');
    await page.clock.runFor(1);
    assert.equal(await h.textOf(page, '#s-save'), 'Save');
    // Drawn once, read once more after the save.
    assert.equal((await h.calls(page, 'settings')).length, 2);
  });

  // What the user typed, what the program stored after the save, and what the view then says.
  const SHOWN = { folder: '/home/ann/Downloads/Zuvant', connections: 16, at_once: 3 };
  const REFUSED = 'Folder not changed: use a full path such as /home/you/Downloads';
  const stored = [
    ['a full path', ['/media/films', '8', '2'], { folder: '/media/films', connections: 8, at_once: 2 }, 'Saved', ''],
    ['numbers out of range, clamped', ['', '40', '11'], { ...SHOWN, connections: 32, at_once: 10 }, 'Saved', ''],
    ['a folder in the home folder', ['~/Videos', '16', '3'], { ...SHOWN, folder: '/home/ann/Videos' }, 'Saved', ''],
    ['the home folder itself', ['~', '16', '3'], { ...SHOWN, folder: '/home/ann' }, 'Saved', ''],
    ['a relative folder, not taken', ['Media', '40', '3'], { ...SHOWN, connections: 32 }, 'Save', REFUSED],
    ['a home folder that could not be expanded', ['~/Videos', '16', '3'], SHOWN, 'Save', REFUSED],
    ['another user\'s home folder', ['~bob/x', '16', '3'], SHOWN, 'Save', REFUSED],
  ];
  for (const [what, [folder, conn, once], after, button, said] of stored) {
    it(`shows what was stored after saving ${what}`, async () => {
      await open({ replies: { settings: [{ value: SHOWN }, { value: after }] } });
      await settingsView();
      await page.fill('#s-folder', folder);
      await page.fill('#s-conn', conn);
      await page.fill('#s-once', once);
      await page.click('#s-save');
      const view = await page.evaluate(() => ({
        fields: ['s-folder', 's-conn', 's-once'].map((id) => document.getElementById(id).value),
        button: document.getElementById('s-save').textContent,
        said: document.getElementById('s-said').textContent,
        role: document.getElementById('s-said').getAttribute('role'),
        shown: document.getElementById('s-said').getClientRects().length > 0,
      }));
      assert.deepEqual(view, {
        fields: [after.folder, String(after.connections), String(after.at_once)], button, said, role: 'status', shown: !!said,
      });
    });
  }

  it('clears the refusal with the next save that is taken, and sends the stored folder when the field is emptied', async () => {
    const taken = { folder: '/srv/x', connections: 16, at_once: 3 };
    await open({ replies: { settings: [{ value: SHOWN }, { value: SHOWN }, { value: taken }, { value: taken }] } });
    await settingsView();
    await page.fill('#s-folder', 'x');
    await page.click('#s-save');
    assert.equal(await h.textOf(page, '#s-said'), REFUSED);
    await page.fill('#s-folder', '/srv/x');
    await page.click('#s-save');
    assert.deepEqual([await h.textOf(page, '#s-said'), await h.textOf(page, '#s-save')], ['', 'Saved']);
    await page.fill('#s-folder', '');
    await page.click('#s-save');
    assert.equal((await saves()).at(-1).args.s.folder, '/srv/x');
  });

  it('says "Saved" and keeps the fields when the stored settings cannot be read back', async () => {
    await open({ replies: { settings: [{ value: SHOWN }, { error: 'boom' }] } });
    await settingsView();
    await page.fill('#s-conn', '40');
    await page.click('#s-save');
    assert.deepEqual([await page.inputValue('#s-conn'), await h.textOf(page, '#s-save')], ['40', 'Saved']);
  });

  it('keeps "Save" when the save is rejected', async () => {
    await open({ replies: { save_settings: { error: 'invalid args `s` for command `save_settings`' } } });
    await settingsView();
    await page.fill('#s-conn', '-1');
    await page.click('#s-save');
    assert.equal((await saves()).length, 1);
    assert.equal(await h.textOf(page, '#s-save'), 'Save');
  });

  it('turns whatever button then has the id back to "Save" after a redraw of the view', async () => {
    await open();
    await settingsView();
    await page.click('#s-save');
    await page.clock.runFor(500);
    await settingsView();
    assert.equal(await h.textOf(page, '#s-save'), 'Save');
    await page.click('#s-save');
    assert.equal(await h.textOf(page, '#s-save'), 'Saved');
    await page.clock.runFor(1000);
    // The first save's timer fires now and resets the second button early, as the page reads the id anew.
    assert.equal(await h.textOf(page, '#s-save'), 'Save');
    assert.deepEqual(page.errors, []);
  });
});

describe('Save in sight', () => {
  // Three finished jobs bring the review prompt, which takes room above the section.
  const done = [1, 2, 3].map((id) => h.job({ id, state: 'done', finished: h.NOW - id }));
  const sizes = [[1180, 760], [860, 560]];
  for (const [width, height] of sizes) {
    it(`shows Save without scrolling at ${width} x ${height}, also under the review prompt`, async () => {
      await open({ replies: { list: { value: done } } });
      await page.setViewportSize({ width, height });
      await settingsView();
      assert.equal(await page.evaluate(() => !!document.querySelector('.ask')), true);
      const seen = await page.evaluate(() => {
        const b = document.getElementById('s-save').getBoundingClientRect();
        const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        return { hit: hit && hit.id, scrolled: document.getElementById('settings').scrollTop, onScreen: b.bottom <= innerHeight };
      });
      assert.deepEqual(seen, { hit: 's-save', scrolled: 0, onScreen: true });
    });
  }

  it('never hides a focused field or button under the Save card', async () => {
    await open({ replies: { list: { value: done } } });
    await page.setViewportSize({ width: 860, height: 560 });
    await settingsView();
    await page.focus('#s-folder');
    const visited = [];
    for (let i = 0; i < 10 && visited.at(-1) !== 's-save'; i++) {
      visited.push(await page.evaluate(() => {
        const e = document.activeElement;
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return (hit === e || e.contains(hit) ? '' : 'hidden ') + e.id;
      }));
      await page.keyboard.press('Tab');
    }
    assert.deepEqual(visited, ['s-folder', 's-conn', 's-once', 's-ext', 's-check', 's-save']);
  });
});

describe('the engine box', () => {
  const cases = [
    [{ ytdlp: '/bin/yt-dlp', ffmpeg: '/bin' }, null, 'Engines readyyt-dlp and FFmpeg found'],
    [{ ytdlp: null, ffmpeg: '/bin' }, 'yt-dlp', 'yt-dlp not foundYouTube and streams need it'],
    [{ ytdlp: '', ffmpeg: null }, 'yt-dlp', 'yt-dlp not foundYouTube and streams need it'],
    [{ ytdlp: '/bin/yt-dlp', ffmpeg: null }, 'FFmpeg', 'FFmpeg not foundYouTube and streams need it'],
    [{ ytdlp: '/bin/yt-dlp', ffmpeg: '' }, 'FFmpeg', 'FFmpeg not foundYouTube and streams need it'],
  ];
  for (const [found, bold, text] of cases) {
    it(`reads "${text}" for ${JSON.stringify(found)}`, async () => {
      await open({ replies: { tools: { value: { ...TOOLS, ...found } } } });
      const box = await page.evaluate(() => {
        const e = document.getElementById('eng');
        const b = e.querySelector('b');
        return { text: e.textContent, bold: b ? b.textContent : null, color: b ? getComputedStyle(b).color : null, br: e.querySelectorAll('br').length };
      });
      assert.deepEqual(box, { text, bold, color: bold ? 'rgb(255, 181, 71)' : null, br: 1 });
    });
  }

  it('is not updated again', async () => {
    await open({ replies: { tools: [{ value: { ...TOOLS, ytdlp: null } }, { value: TOOLS }] } });
    await settingsView();
    assert.equal(await h.textOf(page, '#eng b'), 'yt-dlp');
  });
});

describe('the update box', () => {
  const box = () => page.evaluate(() => {
    const e = document.getElementById('upd');
    const b = document.getElementById('b-update');
    return {
      shown: !e.hidden && e.offsetHeight > 0,
      text: e.firstElementChild ? e.firstElementChild.textContent : '',
      button: b ? [b.className, b.textContent, b.disabled] : null,
    };
  });
  const hiddenBox = { shown: false, text: '', button: null };
  const offered = { shown: true, text: 'Version 0.4.0 is readyYour downloads pause and carry on after.', button: ['btn pri', 'Update now', false] };

  it('takes no room while hidden, and the test mode makes no check', async () => {
    await open();
    assert.deepEqual(await box(), hiddenBox);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('upd')).display), 'none');
    assert.deepEqual(await h.calls(page, 'check_update'), []);
  });

  const automatic = [
    ['an offered update', { value: { notes: null, version: '0.4.0' } }, offered],
    ['no update', { value: null }, hiddenBox],
    ['a failed check', { error: 'network' }, hiddenBox],
  ];
  for (const [what, reply, expected] of automatic) {
    it(`shows ${expected.shown ? 'the box' : 'nothing'} for ${what} at start`, async () => {
      await open({ replies: { tools: { value: LIVE }, extension_status: { value: { connected: true, folder: '' } }, check_update: reply } });
      assert.equal((await h.calls(page, 'check_update')).length, 1);
      assert.deepEqual(await box(), expected);
      assert.deepEqual(await h.calls(page, 'install_update'), []);
    });
  }

  it('does not check again by itself', async () => {
    await open({ replies: { tools: { value: LIVE }, extension_status: { value: { connected: true, folder: '' } } } });
    await page.clock.runFor(3 * 3600 * 1000);
    assert.equal((await h.calls(page, 'check_update')).length, 1);
  });

  it('escapes the offered version', async () => {
    const evil = '1.0<img src=x onerror="window.__pwned=1">';
    await open({ replies: { tools: { value: LIVE }, extension_status: { value: { connected: true, folder: '' } },
                            check_update: { value: { notes: '<b>x</b>', version: evil } } } });
    assert.equal(await h.textOf(page, '#upd b'), `Version ${evil} is ready`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  });

  it('"Update now" waits disabled, turns into "Try again" on failure and tries again', async () => {
    await open({ replies: { tools: { value: LIVE }, extension_status: { value: { connected: true, folder: '' } },
                            check_update: { value: { notes: null, version: '0.4.0' } }, install_update: { hold: true } } });
    await page.click('#b-update');
    assert.deepEqual((await box()).button, ['btn pri', 'Updating…', true]);
    await h.release(page, 'install_update', { error: 'Download request failed with status: 404 Not Found' });
    assert.deepEqual((await box()).button, ['btn pri', 'Try again', false]);
    await page.click('#b-update');
    assert.deepEqual((await box()).button, ['btn pri', 'Updating…', true]);
    assert.deepEqual(await h.calls(page, 'install_update'), [
      { cmd: 'install_update', args: {} }, { cmd: 'install_update', args: {} },
    ]);
  });

  const checks = [
    ['an update', { value: { notes: 'n', version: '0.4.0' } }, 'Version 0.4.0 is ready.', offered],
    ['no update', { value: null }, 'You have the latest version.', hiddenBox],
    ['a failure', { error: 'offline' }, 'You have the latest version.', hiddenBox],
  ];
  for (const [what, reply, line, expected] of checks) {
    it(`"Check now" in the test mode reads "${line}" for ${what}`, async () => {
      await open({ replies: { check_update: { hold: true } } });
      await settingsView();
      await page.click('#s-check');
      assert.equal(await h.textOf(page, '#s-upd'), 'Checking…');
      await h.release(page, 'check_update', reply);
      assert.equal(await h.textOf(page, '#s-upd'), line);
      assert.deepEqual(await box(), expected);
    });
  }

  it('keeps an offered update when a later check finds none', async () => {
    await open({ replies: { tools: { value: LIVE }, extension_status: { value: { connected: true, folder: '' } },
                            check_update: [{ value: { notes: null, version: '0.4.0' } }, { value: null }] } });
    await settingsView();
    await page.click('#s-check');
    assert.equal(await h.textOf(page, '#s-upd'), 'You have the latest version.');
    assert.deepEqual(await box(), offered);
  });
});
