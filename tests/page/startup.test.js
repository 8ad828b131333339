// Start-up sequence, the jobs event and the Add dialog.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { it } = h;
const { FIXTURE } = require('./fixture');

let page;
const open = h.usePages({ get: () => page, set: (p) => { page = p; } });

const names = async () => (await h.calls(page)).map((c) => c.cmd);
const rowIds = () => page.evaluate(() => [...document.querySelectorAll('#list [data-remove]')].map((b) => Number(b.dataset.remove)));
const title = () => h.textOf(page, '#title');

describe('start-up', () => {
  // That it listens to jobs before it asks for the list shows in "shows a list sent while the first
  // list is still under way": listening sends no command.
  it('asks for the list, then for tools, in test mode nothing more', async () => {
    await open({ replies: { list: { value: FIXTURE } } });
    assert.deepEqual(await h.calls(page), [
      { cmd: 'list', args: {} },
      { cmd: 'tools', args: {} },
    ]);
    assert.deepEqual(await h.violations(page), []);
  });

  it('outside the test mode asks for the extension status and checks for updates', async () => {
    await open({
      replies: { tools: { value: { ffmpeg: '/usr/bin', test: false, version: '0.3.3', ytdlp: '/usr/bin/yt-dlp' } },
                 extension_status: { value: { connected: true, folder: '/opt/ext' } } },
    });
    assert.deepEqual(await names(), ['list', 'tools', 'extension_status', 'check_update']);
  });

  it('keeps a change that arrives after the first list and before tools answer', async () => {
    const first = [h.job({ id: 1, state: 'downloading', name: 'first' })];
    await open({ replies: { list: { value: first }, tools: { hold: true } } });
    assert.deepEqual(await rowIds(), [1]);
    await h.emitJobs(page, [...first, h.job({ id: 2, state: 'downloading', name: 'second' })]);
    assert.deepEqual(await rowIds(), [1, 2]);
    await h.release(page, 'tools', { value: { ffmpeg: null, test: true, version: '0.3.3', ytdlp: null } });
    assert.deepEqual(await rowIds(), [1, 2]);
    assert.equal(await h.textOf(page, '#eng b'), 'yt-dlp');
  });

  it('shows a list sent while the first list is still under way', async () => {
    await open({ replies: { list: { hold: true } } });
    await h.emitJobs(page, [h.job({ id: 5, state: 'downloading' })]);
    assert.deepEqual(await rowIds(), [5]);
    assert.equal(await h.textOf(page, '#n-active'), '1');
  });

  it('stops at a failed list: nothing is drawn and nothing more is asked', async () => {
    await open({ replies: { list: { error: 'state not managed for field `m`' } } });
    assert.deepEqual(await names(), ['list']);
    assert.equal(await h.textOf(page, '#list'), '');
    assert.equal(await h.textOf(page, '#n-active'), '0');
    // Events still draw the list.
    await h.emitJobs(page, [h.job({ id: 3, state: 'paused' })]);
    assert.deepEqual(await rowIds(), [3]);
  });

  it('stops at failed tools: the list stays drawn and the engine box keeps its first text', async () => {
    await open({ replies: { list: { value: FIXTURE }, tools: { error: 'boom' } } });
    assert.deepEqual(await names(), ['list', 'tools']);
    assert.deepEqual(await rowIds(), [3, 5, 7, 12]);
    assert.equal(await h.textOf(page, '#eng'), 'Checking the engines…');
  });
});

describe('the Add dialog', () => {
  const dialogOpen = () => page.evaluate(() => document.getElementById('add').open);
  const addCalls = () => h.calls(page, 'add_links');
  // A dialog's close event comes in a task of its own after the dialog has closed, and the page
  // sends its links from it. A listener added now runs after the page's own (added at start), so
  // once it has counted a close, the page has handled that close. The page's clock stands still:
  // the test polls from its side.
  const countCloses = () => page.evaluate(() => {
    const dialog = document.getElementById('add');
    window.__addCloses = 0;
    dialog.addEventListener('close', () => { window.__addCloses += 1; });
  });
  const closesHandled = (n) => h.waitFor(page, (k) => window.__addCloses >= k, n);
  const addSent = () => h.waitFor(page, () => window.__fake.calls.some((c) => c.cmd === 'add_links'));

  it('opens emptied and focuses the text area 50 ms later', async () => {
    await open();
    await page.click('#b-add');
    await page.fill('#links', 'old text');
    await page.click('#add button[value="cancel"]');
    await page.click('#b-add');
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.inputValue('#links'), '');
    // The dialog focuses its first control itself; move away to see the page's own focus call.
    await page.focus('#add button[value="cancel"]');
    await page.clock.runFor(49);
    assert.equal(await page.evaluate(() => document.activeElement.value), 'cancel');
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'links');
  });

  const cases = [
    ['"Download" with links', 'https://a.example/x.zip\n  https://b.example/watch ', '#b-go',
      [{ cmd: 'add_links', args: { text: 'https://a.example/x.zip\n  https://b.example/watch ' } }]],
    ['"Download" with blanks only', '  \n\t ', '#b-go', []],
    ['"Download" with nothing', '', '#b-go', []],
    ['"Cancel" with links', 'https://a.example/x.zip', '#add button[value="cancel"]', []],
  ];
  for (const [what, text, button, expected] of cases) {
    it(`sends ${expected.length ? 'the text as typed' : 'nothing'} for ${what}`, async () => {
      await open();
      await countCloses();
      await page.click('#b-add');
      await page.fill('#links', text);
      await page.click(button);
      assert.equal(await dialogOpen(), false);
      await closesHandled(1);
      assert.deepEqual(await addCalls(), expected);
    });
  }

  it('sends nothing when closed with Escape', async () => {
    await open();
    await countCloses();
    await page.click('#b-add');
    await page.fill('#links', 'https://a.example/x.zip');
    await page.keyboard.press('Escape');
    assert.equal(await dialogOpen(), false);
    await closesHandled(1);
    assert.deepEqual(await addCalls(), []);
  });

  it('does not repeat an earlier "Download" when closed with Escape', async () => {
    await open({ replies: { add_links: { value: 1 } } });
    await countCloses();
    await page.click('#b-add');
    await page.fill('#links', 'https://a.example/one.zip');
    await page.click('#b-go');
    await closesHandled(1);
    await page.click('#b-add');
    await page.fill('#links', 'https://a.example/two.zip');
    await page.keyboard.press('Escape');
    assert.equal(await dialogOpen(), false);
    await closesHandled(2);
    assert.deepEqual(await addCalls(), [{ cmd: 'add_links', args: { text: 'https://a.example/one.zip' } }]);
  });

  it('clears the return value on each opening, so a close without a value adds nothing', async () => {
    // Engines differ in what Escape leaves as the return value; close() without a value keeps the
    // old one everywhere, as Escape does in some.
    await open({ replies: { add_links: { value: 1 } } });
    await countCloses();
    await page.click('#b-add');
    await page.fill('#links', 'https://a.example/one.zip');
    await page.click('#b-go');
    await closesHandled(1);
    await page.click('#b-add');
    assert.equal(await page.evaluate(() => document.getElementById('add').returnValue), '');
    await page.fill('#links', 'https://a.example/two.zip');
    await page.evaluate(() => document.getElementById('add').close());
    await closesHandled(2);
    assert.equal((await addCalls()).length, 1);
  });

  for (const [from, reply, expected] of [['done', 2, 'Downloading'], ['settings', 1, 'Downloading'], ['done', 0, 'Finished']]) {
    it(`from ${from}, a reply of ${reply} ${reply ? 'switches to' : 'stays on'} ${expected}`, async () => {
      await open({ replies: { list: { value: FIXTURE }, add_links: { value: reply } } });
      await page.click(`.nav[data-view="${from}"]`);
      await page.click('#b-add');
      await page.fill('#links', 'https://a.example/x.zip');
      await page.click('#b-go');
      await addSent();
      assert.equal(await title(), reply ? expected : 'Finished');
      assert.equal(await page.evaluate(() => document.getElementById('list').hidden), false);
    });
  }

  it('shows nothing when add_links fails', async () => {
    await open({ replies: { list: { value: FIXTURE }, add_links: { error: 'command add_links missing required key text' } } });
    await page.click('.nav[data-view="done"]');
    const before = await page.innerHTML('body');
    await page.click('#b-add');
    await page.fill('#links', 'https://a.example/x.zip');
    await page.click('#b-go');
    await addSent();
    assert.equal(await title(), 'Finished');
    assert.equal(await page.innerHTML('body'), before);
  });
});
