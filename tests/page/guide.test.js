// The extension guide with its status poll and copy buttons, and the review prompt.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { it } = h;
const { FIXTURE } = require('./fixture');

let page;
const open = h.usePages({ get: () => page, set: (p) => { page = p; } });

const TOOLS = { ffmpeg: '/usr/bin', test: true, version: '0.3.3', ytdlp: '/usr/bin/yt-dlp' };
const LIVE = { ...TOOLS, test: false };
const WAITING = { value: { connected: false, folder: '/opt/zuvant/extension' } };
const CONNECTED = { value: { connected: true, folder: '/opt/zuvant/extension' } };
const CONNECTED_TEXT = 'Connected. You can now use the green Zuvant button on any page.';
const WAITING_TEXT = 'Waiting for the extension…';

const guideOpen = () => page.evaluate(() => document.getElementById('ext').open);
const polls = async () => (await h.calls(page, 'extension_status')).length;
const stateLine = () => page.evaluate(() => {
  const e = document.getElementById('ext-state');
  return [e.textContent, e.className, getComputedStyle(e).color];
});
const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key);

describe('opening the guide by itself', () => {
  const cases = [
    ['outside the test mode, not done, not connected', LIVE, undefined, WAITING, true, 3],
    ['in the test mode', TOOLS, undefined, WAITING, false, 0],
    ['after "Done"', LIVE, { 'zuvant-ext-guide': '1' }, WAITING, false, 0],
    ['with an empty stored value', LIVE, { 'zuvant-ext-guide': '' }, WAITING, true, 3],
    ['once the extension has said hello', LIVE, undefined, CONNECTED, false, 1],
  ];
  for (const [what, tools, storage, status, opens, asked] of cases) {
    it(`${opens ? 'opens' : 'stays closed'} ${what}`, async () => {
      await open({ replies: { tools: { value: tools }, extension_status: status }, storage });
      assert.equal(await guideOpen(), opens);
      assert.equal(await polls(), asked);
    });
  }

  it('shows the folder and the amber waiting line when it opens', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    assert.equal(await h.textOf(page, '#ext-folder'), '/opt/zuvant/extension');
    assert.deepEqual(await stateLine(), [WAITING_TEXT, 'ext-state', 'rgb(255, 181, 71)']);
    // The update check still follows the guide.
    assert.equal((await h.calls(page, 'check_update')).length, 1);
  });

  it('opens at every start with storage unavailable, and "Done" then fails quietly', async () => {
    await open({ replies: { tools: { value: LIVE } }, storage: 'broken' });
    assert.equal(await guideOpen(), true);
    await page.click('#ext-done');
    assert.equal(await guideOpen(), false);
    await page.reload();
    assert.equal(await guideOpen(), true);
  });

  it('no longer opens at start after "Done", though the extension is not connected', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    await page.click('#ext-done');
    assert.equal(await guideOpen(), false);
    assert.equal(await stored('zuvant-ext-guide'), '1');
    await page.reload();
    assert.equal(await guideOpen(), false);
    assert.deepEqual(await h.calls(page, 'extension_status'), []);
  });

  it('"Later" only closes: the guide opens again at the next start', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    await page.click('#ext-later');
    assert.equal(await guideOpen(), false);
    assert.equal(await stored('zuvant-ext-guide'), null);
    await page.reload();
    assert.equal(await guideOpen(), true);
  });
});

describe('the status poll', () => {
  it('asks every 2 s while open, turns mint on hello, stays open, and stops when closed', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    // At start: the opening condition, the guide's own status and its first tick.
    assert.equal(await polls(), 3);
    await page.clock.runFor(1999);
    assert.equal(await polls(), 3);
    await page.clock.runFor(1);
    assert.equal(await polls(), 4);
    await h.setReply(page, 'extension_status', CONNECTED);
    await page.clock.runFor(2000);
    assert.equal(await polls(), 5);
    assert.deepEqual(await stateLine(), [CONNECTED_TEXT, 'ext-state ok', 'rgb(46, 242, 179)']);
    assert.equal(await guideOpen(), true);
    await h.setReply(page, 'extension_status', WAITING);
    await page.clock.runFor(2000);
    assert.deepEqual(await stateLine(), [WAITING_TEXT, 'ext-state', 'rgb(255, 181, 71)']);
    await page.click('#ext-later');
    await page.clock.runFor(20000);
    assert.equal(await polls(), 6);
  });

  for (const [how, act] of [['Escape', () => page.keyboard.press('Escape')], ['"Done"', () => page.click('#ext-done')]]) {
    it(`stops when the guide is closed with ${how}`, async () => {
      await open({ replies: { tools: { value: LIVE } } });
      await act();
      assert.equal(await guideOpen(), false);
      await page.clock.runFor(10000);
      assert.equal(await polls(), 3);
    });
  }

  it('asks no more once the guide is closed, even before its close event comes', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    assert.equal(await polls(), 3);
    // Closed without a close event, as when the event is still queued behind the next tick.
    await page.evaluate(() => document.getElementById('ext').removeAttribute('open'));
    assert.equal(await guideOpen(), false);
    await page.clock.runFor(10000);
    assert.equal(await polls(), 3);
  });

  it('runs one poll only when the guide is opened again by "Set up"', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    await page.click('#ext-later');
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await guideOpen(), true);
    assert.equal(await polls(), 5);
    await page.clock.runFor(2000);
    assert.equal(await polls(), 6);
  });

  it('goes on after a failing tick and leaves the line as it was', async () => {
    await open({ replies: { tools: { value: LIVE }, extension_status: [WAITING, WAITING, WAITING, { error: 'boom' }, CONNECTED] } });
    await page.clock.runFor(2000);
    assert.equal(await polls(), 4);
    assert.deepEqual((await stateLine())[0], WAITING_TEXT);
    await page.clock.runFor(2000);
    assert.equal(await polls(), 5);
    assert.deepEqual((await stateLine())[0], CONNECTED_TEXT);
  });

  it('does not open when the status fails as it opens', async () => {
    await open({ replies: { extension_status: { error: 'boom' } } });
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await guideOpen(), false);
    await page.clock.runFor(10000);
    assert.equal(await polls(), 1);
  });

  it('stays open without a poll when the first tick fails', async () => {
    await open({ replies: { extension_status: [WAITING, { error: 'boom' }, WAITING] } });
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await guideOpen(), true);
    await page.clock.runFor(10000);
    assert.equal(await polls(), 2);
  });

  it('starts no poll when the guide was closed while its first tick was under way', async () => {
    await open({ replies: { extension_status: [WAITING, { hold: true }, WAITING] } });
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await guideOpen(), true);
    await page.click('#ext-later');
    await h.release(page, 'extension_status', CONNECTED);
    // The late reply still writes the closed guide's line.
    assert.equal((await stateLine())[0], CONNECTED_TEXT);
    await page.clock.runFor(10000);
    assert.equal(await polls(), 2);
  });

  it('opens from "Set up" in the test mode', async () => {
    await open();
    assert.equal(await guideOpen(), false);
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await guideOpen(), true);
    assert.equal(await h.textOf(page, '#ext-folder'), '/opt/zuvant/extension');
  });
});

describe('copy buttons', () => {
  const clip = () => page.evaluate(() => navigator.clipboard.readText());

  it('copies the extensions address, reads "Copied" for 1.5 s, then "Copy"', async () => {
    await open({ replies: { tools: { value: LIVE } } });
    await page.click('[data-copy]');
    await h.waitFor(page, () => document.querySelector('[data-copy]').textContent === 'Copied');
    assert.equal(await clip(), 'chrome://extensions');
    await page.clock.runFor(1499);
    assert.equal(await h.textOf(page, '[data-copy]'), 'Copied');
    await page.clock.runFor(1);
    assert.equal(await h.textOf(page, '[data-copy]'), 'Copy');
  });

  it('copies the folder of the latest opening', async () => {
    await open({ replies: { tools: { value: LIVE }, extension_status: [WAITING, WAITING, WAITING, { value: { connected: false, folder: '/new/place' } }] } });
    await page.click('#ext-later');
    await page.click('.nav[data-view="settings"]');
    await page.click('#s-ext');
    assert.equal(await h.textOf(page, '#ext-folder'), '/new/place');
    await page.click('#ext-copy-folder');
    await h.waitFor(page, () => document.getElementById('ext-copy-folder').textContent === 'Copied');
    assert.equal(await clip(), '/new/place');
  });

  it('keeps "Copy" when the clipboard refuses', async () => {
    await open({ replies: { tools: { value: LIVE } }, clipboard: 'reject' });
    await page.click('[data-copy]');
    await page.click('#ext-copy-folder');
    await page.clock.runFor(100);
    assert.deepEqual([await h.textOf(page, '[data-copy]'), await h.textOf(page, '#ext-copy-folder')], ['Copy', 'Copy']);
  });
});

describe('the review prompt', () => {
  const finished = (id) => h.job({ id, state: 'done', finished: h.NOW - id });
  const prompt = () => page.evaluate(() => {
    const boxes = document.querySelectorAll('.ask');
    if (!boxes.length) return null;
    const b = boxes[0];
    return {
      count: boxes.length,
      beforeList: b.nextElementSibling === document.getElementById('list'),
      text: b.querySelector('span').textContent,
      buttons: [...b.querySelectorAll('button')].map((x) => [x.className, x.dataset.ask, x.textContent]),
    };
  });
  const shown = {
    count: 1, beforeList: true,
    text: 'Is Zuvant Downloader helping you? A review helps other people find it.',
    buttons: [['btn', 'no', 'Not now'], ['btn pri', 'yes', 'Write a review']],
  };

  it('does not count failed or protected jobs, shows with the third finished job, once', async () => {
    await open({ replies: { list: { value: FIXTURE } } });
    assert.equal(await prompt(), null);
    const more = [...FIXTURE, finished(40)];
    await h.emitJobs(page, more);
    assert.deepEqual(await prompt(), shown);
    await h.emitJobs(page, [...more, finished(41)]);
    assert.deepEqual(await prompt(), shown);
  });

  it('shows at start with three finished jobs, also over the Settings view', async () => {
    await open({ replies: { list: { value: [finished(1), finished(2), finished(3)] } } });
    assert.deepEqual(await prompt(), shown);
    await page.click('.nav[data-view="settings"]');
    assert.deepEqual(await prompt(), shown);
    const visible = await page.evaluate(() => document.querySelector('.ask').getBoundingClientRect().height > 0);
    assert.equal(visible, true);
  });

  for (const [button, review] of [['Not now', false], ['Write a review', true]]) {
    it(`"${button}" removes it for good${review ? ' and opens the review page' : ''}`, async () => {
      const three = [finished(1), finished(2), finished(3)];
      await open({ replies: { list: { value: three } } });
      await page.click(`.ask button:text-is("${button}")`);
      assert.equal(await prompt(), null);
      assert.equal(await stored('zuvant-review-asked'), '1');
      assert.deepEqual(await h.calls(page, 'open_review'), review ? [{ cmd: 'open_review', args: {} }] : []);
      await h.emitJobs(page, [...three, finished(4)]);
      assert.equal(await prompt(), null);
      await page.reload();
      assert.equal(await prompt(), null);
    });
  }

  it('ignores clicks in the box outside its buttons', async () => {
    await open({ replies: { list: { value: [finished(1), finished(2), finished(3)] } } });
    await page.click('.ask span');
    assert.deepEqual(await prompt(), shown);
    assert.equal(await stored('zuvant-review-asked'), null);
  });

  it('shows again after a restart when it was never answered', async () => {
    await open({ replies: { list: { value: [finished(1), finished(2), finished(3)] } } });
    await page.reload();
    assert.deepEqual(await prompt(), shown);
  });

  it('never shows with storage unavailable', async () => {
    await open({ replies: { list: { value: [finished(1), finished(2), finished(3)] } }, storage: 'broken' });
    await h.emitJobs(page, [finished(1), finished(2), finished(3), finished(4)]);
    assert.equal(await prompt(), null);
  });
});
