// The three list views: counters, header, footer, order, group headers, rows, actions and search.
'use strict';

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { it, before, after, afterEach } = h;
const { FIXTURE } = require('./fixture');

let rig;
let page;
let shared = null;
before(async () => { rig = await h.launch(); });
after(() => h.shutdown(rig));
afterEach(async () => {
  if (!page) return;
  assert.deepEqual(page.errors, [], 'no script errors');
  if (page === shared) return;
  await h.closePage(page);
  page = null;
});

const open = (opts) => h.openPage(rig, opts).then((p) => (page = p));
const withJobs = (list, opts = {}) => open({ ...opts, replies: { list: { value: list }, ...(opts.replies || {}) } });

// One page for every case of a table whose cases set what they look at themselves.
function sharePage(list) {
  before(async () => { shared = await withJobs(list); });
  after(async () => {
    const p = shared;
    shared = null;
    page = null;
    await h.closePage(p);
  });
}
const nav = (v) => page.click(`.nav[data-view="${v}"]`);

// What the header, side bar and footer show.
const chrome = () => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    counters: [$('n-active').textContent, $('n-waiting').textContent, $('n-done').textContent],
    on: [...document.querySelectorAll('.nav.on')].map((b) => b.dataset.view),
    title: $('title').textContent,
    speed: $('speed').textContent,
    speedShown: getComputedStyle($('speed')).display !== 'none',
    pause: $('b-pause').hidden ? null : $('b-pause').textContent,
    foot: [...$('foot').children].map((e) => e.textContent),
    listShown: !$('list').hidden,
    settingsShown: !$('settings').hidden,
  };
});

// The list section as data: group headers, rows (cell texts, tile class, action attributes) or the
// empty panel.
const listed = () => page.evaluate(() => [...document.getElementById('list').children].map((e) => {
  if (e.classList.contains('group')) return { group: e.querySelector('b').textContent, info: e.querySelector('.k').textContent };
  if (e.classList.contains('empty')) {
    return { empty: e.querySelector('h3').textContent, text: e.querySelector('p').textContent, tile: !!e.querySelector('.big svg') };
  }
  const cells = [...e.children];
  const button = (b) => {
    const data = Object.entries(b.dataset).map(([k, v]) => `${k}=${v}`).join(' ');
    return `${b.className} ${b.getAttribute('aria-label') || b.textContent} ${data}`;
  };
  return {
    cls: e.className,
    tile: cells[0].className,
    cells: cells.slice(1, 5).map((c) => [...c.children].map((x) => x.textContent)),
    parts: cells[1].querySelectorAll('.seg i').length,
    acts: [...cells[5].querySelectorAll('button')].map(button),
  };
}));
const ids = async () => (await listed()).filter((r) => r.acts).map((r) => Number(r.acts.at(-1).split('=').pop()));

describe('views of one fixture of ten jobs', () => {
  it('opens on Downloading with counters, speed, "Pause all" and the footer', async () => {
    await withJobs(FIXTURE);
    assert.deepEqual(await chrome(), {
      counters: ['4', '2', '4'],
      on: ['active'],
      title: 'Downloading',
      speed: '3.5 MB/s',
      speedShown: true,
      pause: 'Pause all',
      foot: ['3 downloading · 2 waiting', 'Up to 16 parts per file', '', '2 finished'],
      listShown: true,
      settingsShown: false,
    });
  });

  const views = [
    ['active', 'Downloading', 'Pause all', [3, 5, 7, 12]],
    ['waiting', 'Waiting', 'Pause all', [15, 20]],
    ['done', 'Finished', null, [6, 4, 1, 2]],
  ];
  for (const [v, title, pause, order] of views) {
    it(`shows ${title} with its jobs in order ${order.join(', ')}`, async () => {
      await withJobs(FIXTURE);
      await nav(v);
      const c = await chrome();
      assert.equal(c.title, title);
      assert.deepEqual(c.on, [v]);
      assert.equal(c.pause, pause);
      assert.deepEqual(c.counters, ['4', '2', '4']);
      assert.deepEqual(await ids(), order);
    });
  }

  it('puts a group header before each run of a group, counting the whole group', async () => {
    await withJobs(FIXTURE);
    const groups = (await listed()).filter((r) => r.group);
    assert.deepEqual(groups, [
      { group: 'Blender films', info: '2 downloads · from youtube.com' },
      { group: 'Ubuntu releases', info: '2 downloads · from vimeo.com' },
      { group: 'Blender films', info: '2 downloads · from podcasts.example' },
    ]);
    await nav('waiting');
    assert.deepEqual((await listed()).filter((r) => r.group), [{ group: 'Posters', info: '2 downloads' }]);
    await nav('done');
    assert.deepEqual((await listed()).filter((r) => r.group), []);
  });

  it('says "1 download" for a group of one', async () => {
    await withJobs([h.job({ id: 1, group: 'Solo', site: 'a.example' })]);
    await nav('waiting');
    assert.deepEqual((await listed())[0], { group: 'Solo', info: '1 download · from a.example' });
  });

  it('reads "Resume all" when nothing downloads or waits, and the button invokes resume_all', async () => {
    const list = FIXTURE.filter((j) => !['downloading', 'waiting'].includes(j.state));
    await withJobs(list);
    assert.equal((await chrome()).pause, 'Resume all');
    await page.click('#b-pause');
    assert.deepEqual(await h.calls(page, 'resume_all'), [{ cmd: 'resume_all', args: {} }]);
    assert.deepEqual(await h.calls(page, 'pause_all'), []);
  });

  it('reads "Resume all" with no paused job at all', async () => {
    await withJobs([h.job({ id: 1, state: 'done', finished: h.NOW })]);
    await nav('active');
    assert.equal((await chrome()).pause, 'Resume all');
  });

  it('invokes pause_all while anything downloads or waits', async () => {
    await withJobs(FIXTURE);
    await page.click('#b-pause');
    assert.deepEqual(await h.calls(page, 'pause_all'), [{ cmd: 'pause_all', args: {} }]);
  });

  it('hides the speed pill without downloading jobs and shows it again with them', async () => {
    const waiting = [h.job({ id: 1, state: 'waiting' })];
    await withJobs(waiting);
    let c = await chrome();
    assert.deepEqual([c.speed, c.speedShown], ['', false]);
    await h.emitJobs(page, [h.job({ id: 1, state: 'downloading', speed: 1500 })]);
    c = await chrome();
    assert.deepEqual([c.speed, c.speedShown], ['2 KB/s', true]);
    await h.emitJobs(page, [h.job({ id: 1, state: 'downloading', speed: 0 })]);
    c = await chrome();
    assert.deepEqual([c.speed, c.speedShown], ['', false]);
  });
});

describe('empty panels', () => {
  const text = 'Open a page in your browser, click the green Zuvant Downloader button, tick what you want and press Download. Or paste a link with + Add a link.';
  sharePage([]);
  for (const [v, heading] of [['active', 'Nothing downloading'], ['waiting', 'Nothing waiting'], ['done', 'Nothing finished yet']]) {
    it(`shows "${heading}" in the empty view ${v}`, async () => {
      await nav(v);
      assert.deepEqual(await listed(), [{ empty: heading, text, tile: true }]);
    });
  }
});

describe('the first view and switching on new jobs', () => {
  const finished = FIXTURE.filter((j) => ['done', 'failed', 'protected'].includes(j.state));

  it('opens on Finished when only finished jobs exist', async () => {
    await withJobs(finished);
    const c = await chrome();
    assert.equal(c.title, 'Finished');
    assert.deepEqual(c.on, ['done']);
  });

  it('opens on Finished also when jobs wait but none downloads or is paused', async () => {
    await withJobs([...finished, h.job({ id: 40, state: 'waiting' })]);
    assert.equal((await chrome()).title, 'Finished');
  });

  it('stays on Downloading when a paused job exists beside finished ones', async () => {
    await withJobs([...finished, h.job({ id: 40, state: 'paused' })]);
    assert.equal((await chrome()).title, 'Downloading');
  });

  it('stays on Downloading when no job is finished', async () => {
    await withJobs([h.job({ id: 40, state: 'waiting' })]);
    assert.equal((await chrome()).title, 'Downloading');
  });

  it('switches from Finished to Downloading when a longer list arrives, not on an equal one', async () => {
    await withJobs(finished);
    await h.emitJobs(page, finished.map((j) => ({ ...j, title: j.title + '!' })));
    assert.equal((await chrome()).title, 'Finished');
    await h.emitJobs(page, [...finished, h.job({ id: 40, state: 'waiting' })]);
    assert.equal((await chrome()).title, 'Downloading');
  });

  it('does not switch away from Waiting when a longer list arrives', async () => {
    await withJobs(FIXTURE);
    await nav('waiting');
    await h.emitJobs(page, [...FIXTURE, h.job({ id: 40, state: 'waiting' })]);
    assert.equal((await chrome()).title, 'Waiting');
    assert.deepEqual(await ids(), [15, 20, 40]);
  });
});

// The row whose action buttons name a job id, in the given view.
async function rowOf(id, v) {
  await nav(v);
  return (await listed()).find((r) => r.acts && r.acts.some((a) => a.endsWith(`=${id}`)));
}

describe('rows of the views Downloading and Waiting', () => {
  // Cells 2 to 5 of a row: name, progress, status and time, each as its lines.
  const rows = [
    ['a file downloading', { id: 7 },
      'ic file', [['ubuntu-24.04.iso', ''], ['25%', '1.5 GB of 6.0 GB'], ['2.5 MB/s', '8 parts'], ['30:00 left', 'releases.ubuntu.com']]],
    ['a site video starting, size unknown, with languages', { id: 3 },
      'ic', [['Big Buck Bunny', ''], ['0%', '400 KB'], ['Starting…', '1 part'], ['', 'en + de']]],
    ['a paused job whose phase is joining', { id: 12 },
      'ic file', [['Episode 12', ''], ['50%', '5 MB of 10 MB'], ['Paused', 'continues from here'], ['—', 'podcasts.example']]],
    ['a downloading job that joins tracks', { id: 5 },
      'ic', [['Sintel', ''], ['88%', '800 MB of 900 MB'], ['Joining tracks', 'video + audio'], ['1 h 0 m left', 'vimeo.com']]],
    ['a waiting image', { id: 20 },
      'ic file', [['poster.png', ''], ['0%', ''], ['Waiting', 'starts soon'], ['—', 'img.example']]],
    ['more done than total', { id: 30, state: 'downloading', name: 'x', ext: 'bin', done: 2000, total: 1000, speed: 300, eta: 59.6, connections: 0 },
      'ic file', [['x.bin', ''], ['100%', '2 KB of 1 KB'], ['0 KB/s', ''], ['1:00 left', '']]],
    ['missing fields', { id: 31, state: 'downloading', name: null, ext: null, site: null, speed: null, eta: null, parts: null, total: null, done: null, connections: null, languages: null },
      'ic file', [['', ''], ['0%', ''], ['Starting…', ''], ['', '']]],
  ];
  const jobs = rows.map(([, fields]) => {
    const base = FIXTURE.find((j) => j.id === fields.id);
    return base ? { ...base, ...fields } : h.job(fields);
  });
  sharePage(jobs);
  for (const [what, fields, tile, cells] of rows) {
    it(`draws ${what}`, async () => {
      const j = jobs.find((x) => x.id === fields.id);
      const row = await rowOf(j.id, j.state === 'waiting' ? 'waiting' : 'active');
      assert.equal(row.cls, 'item');
      assert.equal(row.tile, tile);
      assert.deepEqual(row.cells, cells);
      assert.equal(row.parts, 16);
    });
  }
});

describe('row marks', () => {
  it('marks status and value lines monospace and mint as the row states require', async () => {
    await withJobs(FIXTURE);
    const classes = await page.evaluate(() => [...document.querySelectorAll('#list .item')].map((r) =>
      [r.children[3].firstChild.className, r.children[4].firstChild.className]));
    // ids 3, 5, 7, 12: starting, joining, downloading, paused
    assert.deepEqual(classes, [
      ['v mono mint', 'v mono'], ['v', 'v mono'], ['v mono mint', 'v mono'], ['v mono', 'v mono'],
    ]);
  });

  it('fills part cells by their fractions', async () => {
    await withJobs([FIXTURE.find((j) => j.id === 7)]);
    const styles = await page.evaluate(() => [...document.querySelectorAll('#list .seg i')].map((i) => i.getAttribute('style')));
    assert.deepEqual(styles.slice(7, 10), [
      'background:var(--mint)', 'background:linear-gradient(90deg,var(--mint) 25%,var(--ink3) 25%)', null,
    ]);
  });

  it('gives each row its action buttons', async () => {
    await withJobs(FIXTURE);
    const acts = (await listed()).filter((r) => r.acts).map((r) => r.acts);
    assert.deepEqual(acts, [
      ['ib Pause pause=3', 'ib Cancel remove=3'],
      ['ib Pause pause=5', 'ib Cancel remove=5'],
      ['ib Pause pause=7', 'ib Cancel remove=7'],
      ['ib go Continue resume=12', 'ib Cancel remove=12'],
    ]);
  });
});

describe('rows of the view Finished', () => {
  const rows = [
    ['a finished video with height and language', 1,
      'ic', [['Trailer', 'vimeo.com · Trailers'], [], [], []], ['1080p · en', '2.5 GB', /^2:50\sPM$/],
      ['sm pri Open open=1', 'sm Show in folder show=1']],
    ['a finished file of another day', 2,
      'ic file', [['report.pdf', 'example.org · Papers'], [], [], []], ['PDF', '1000 KB', /^May 8, 3:00\sPM$/],
      ['sm pri Open open=2', 'sm Show in folder show=2']],
    ['a failed file without extension, timed by when it was added', 4,
      'ic bad', [['setup', 'HTTP 404 Not Found'], [], [], []], ['FILE', '—', /^2:55\sPM$/],
      ['sm pri Try again resume=4', 'sm Remove remove=4']],
    ['a protected video', 6,
      'ic lock', [['Movie', 'Protected: locked by the site, not saved'], [], [], []], ['MP4', '—', /^2:58\sPM$/],
      ['sm Remove remove=6']],
  ];
  sharePage(FIXTURE);
  for (const [what, id, tile, cells, [kind, sizeText, time], acts] of rows) {
    it(`draws ${what}`, async () => {
      const row = await rowOf(id, 'done');
      assert.equal(row.cls, 'item done');
      assert.equal(row.tile, tile);
      assert.deepEqual(row.cells[0], cells[0]);
      const [k, s, t] = await page.evaluate((n) => [...document.querySelector(`#list [data-remove="${n}"], #list [data-show="${n}"]`)
        .closest('.item').children].slice(2, 5).map((c) => c.textContent), id);
      assert.equal(k, kind);
      assert.equal(s, sizeText);
      assert.match(t, time);
      assert.deepEqual(row.acts, acts);
    });
  }

});

describe('finished rows: error lines and kinds', () => {
  it('marks error lines: red for failed, amber lock for protected', async () => {
    await withJobs(FIXTURE);
    await nav('done');
    const errs = await page.evaluate(() => [...document.querySelectorAll('#list .err')].map((e) => [e.className, getComputedStyle(e).color]));
    assert.deepEqual(errs, [['err lock', 'rgb(255, 181, 71)'], ['err', 'rgb(255, 138, 149)']]);
  });

  it('sets the line under the name a little below it and mutes the time, not the size', async () => {
    await withJobs(FIXTURE);
    await nav('done');
    const looks = await page.evaluate(() => [...document.querySelectorAll('#list .item')].map((r) => {
      const style = (e) => getComputedStyle(e);
      return [r.dataset.key, style(r.children[1].lastElementChild).marginTop, style(r.children[3]).color,
        style(r.children[4]).color];
    }));
    const muted = 'rgb(143, 165, 156)';
    const text = await page.evaluate(() => getComputedStyle(document.querySelector('#list .item .v')).color);
    assert.notEqual(text, muted);
    assert.deepEqual(looks, [
      ['6', '3px', text, muted],
      ['4', '3px', text, muted],
      ['1', '3px', text, muted],
      ['2', '3px', text, muted],
    ]);
  });

  const kinds = [
    [{ height: 720, ext: 'webm', languages: [] }, '720p'],
    [{ height: 0, ext: 'mkv', languages: ['en', 'fr'] }, 'MKV · en + fr'],
    [{ height: 0, ext: '', kind: 'audio' }, 'AUDIO'],
    [{ height: 0, ext: '', kind: '' }, ''],
  ];
  it('shows the kind cell from height, extension or kind, and languages', async () => {
    await withJobs(kinds.map(([fields], i) => h.job({ id: 90 + i, state: 'done', finished: h.NOW - i, ...fields })));
    const cells = await page.evaluate(() => [...document.querySelectorAll('#list .item')].map((r) => r.children[2].textContent));
    assert.deepEqual(cells, kinds.map(([, expected]) => expected));
  });
});

describe('row buttons invoke their commands', () => {
  const cases = [
    ['active', '[data-pause="7"]', { cmd: 'pause', args: { id: 7 } }],
    ['active', '[data-resume="12"]', { cmd: 'resume', args: { id: 12 } }],
    ['active', '[data-remove="3"]', { cmd: 'remove', args: { id: 3 } }],
    ['waiting', '[data-remove="20"]', { cmd: 'remove', args: { id: 20 } }],
    ['done', '[data-open="1"]', { cmd: 'reveal', args: { id: 1, open: true } }],
    ['done', '[data-show="2"]', { cmd: 'reveal', args: { id: 2, open: false } }],
    ['done', '[data-resume="4"]', { cmd: 'resume', args: { id: 4 } }],
    ['done', '[data-remove="6"]', { cmd: 'remove', args: { id: 6 } }],
  ];
  sharePage(FIXTURE);
  for (const [v, selector, expected] of cases) {
    it(`${selector} in ${v} invokes ${expected.cmd} ${JSON.stringify(expected.args)}`, async () => {
      await nav(v);
      const before = (await h.calls(page)).length;
      // A click on the icon inside the button counts as a click on the button.
      const inner = await page.$(`#list ${selector} svg`);
      await (inner || await page.$(`#list ${selector}`)).click();
      const after = (await h.calls(page)).slice(before);
      assert.deepEqual(after, [expected]);
      assert.equal(typeof after[0].args.id, 'number');
    });
  }
});

describe('failed commands and other clicks', () => {
  it('changes no row by itself and shows nothing when a command fails', async () => {
    await withJobs(FIXTURE, { replies: { pause: { error: 'command pause missing required key id' } } });
    const before = await page.innerHTML('#list');
    await page.click('#list [data-pause="7"]');
    assert.deepEqual(await h.calls(page, 'pause'), [{ cmd: 'pause', args: { id: 7 } }]);
    assert.equal(await page.innerHTML('#list'), before);
  });

  it('does nothing for clicks outside buttons', async () => {
    await withJobs(FIXTURE);
    const before = (await h.calls(page)).length;
    await page.click('#list .item .name');
    await page.click('#title');
    assert.equal((await h.calls(page)).length, before);
  });
});

describe('search', () => {
  const list = [
    h.job({ id: 1, state: 'waiting', title: 'xAbCx', name: 'one', site: 's1.example', group: 'G1' }),
    h.job({ id: 2, state: 'waiting', title: 'Two', name: 'second', site: 'abc.example', group: 'G2' }),
    h.job({ id: 3, state: 'waiting', title: 'Three', name: 'third', site: 's3.example', group: 'The ABC group' }),
    h.job({ id: 4, state: 'waiting', title: 'Four', name: 'four', site: 's4.example', group: 'G4' }),
    h.job({ id: 5, state: 'waiting', title: null, name: 'Fifth', site: null, group: null }),
  ];
  const cases = [
    ['abc', [1, 2, 3]],
    ['  ABC  ', [1, 2, 3]],
    ['FOUR', [4]],
    ['s1.example', [1]],
    ['two second', [2]],
    ['fifth', [5]],
    ['null', []],
    ['zzz', []],
    ['', [1, 2, 3, 4, 5]],
  ];
  describe('queries', () => {
    sharePage(list);
    for (const [query, expected] of cases) {
      it(`"${query}" shows ${JSON.stringify(expected)}`, async () => {
        await nav('waiting');
        await page.fill('#q', query);
        assert.deepEqual(await ids(), expected);
        if (!expected.length) assert.equal((await listed())[0].empty, 'Nothing waiting');
      });
    }
  });

  it('keeps the query across views and counts all jobs in the counters', async () => {
    await withJobs(FIXTURE);
    await page.fill('#q', 'blender');
    assert.deepEqual(await ids(), [3, 12]);
    await nav('done');
    assert.equal((await listed())[0].empty, 'Nothing finished yet');
    await nav('active');
    assert.deepEqual(await ids(), [3, 12]);
    assert.equal(await page.inputValue('#q'), 'blender');
    assert.deepEqual((await chrome()).counters, ['4', '2', '4']);
  });

  it('follows the jobs that change while the query stands', async () => {
    await withJobs(list);
    await nav('waiting');
    await page.fill('#q', 'abc');
    assert.deepEqual(await ids(), [1, 2, 3]);
    const changed = list.map((j) => (j.id === 1 ? { ...j, title: 'Plain' }
      : j.id === 4 ? { ...j, name: 'four abc' } : j));
    await h.emitJobs(page, changed);
    await h.waitFor(page, () => document.querySelector('#list [data-key="4"]') !== null);
    assert.deepEqual(await ids(), [2, 3, 4]);
  });

  it('gives group headers the count within the search result', async () => {
    await withJobs(FIXTURE);
    await page.fill('#q', 'episode');
    assert.deepEqual((await listed())[0], { group: 'Blender films', info: '1 download · from podcasts.example' });
  });
});

describe('hostile texts', () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script></div><b class="evil">"q" \'a\' & </section>';
  const list = [
    h.job({ id: 1, state: 'downloading', how: 'file', name: evil, ext: 'x<y', title: evil, group: evil, site: evil, languages: [evil] }),
    h.job({ id: 2, state: 'waiting', name: evil, group: evil, site: evil }),
    h.job({ id: 3, state: 'failed', name: evil, error: evil, ext: evil, group: evil, site: evil }),
    h.job({ id: 4, state: 'done', name: evil, group: evil, site: evil, kind: evil, ext: '', finished: h.NOW }),
  ];

  it('renders every text as text, adds no element and breaks no policy', async () => {
    await withJobs(list);
    const shape = () => page.evaluate(() => ({
      injected: document.querySelectorAll('img, .evil, #list script').length,
      scripts: document.scripts.length,
      pwned: window.__pwned || 0,
    }));
    const expectations = {
      active: { '.name': evil + '.x<y', '.group b': evil, '.item > div:nth-child(5) .k': evil + '' },
      waiting: { '.name': evil, '.group b': evil, '.group .k': '1 download · from ' + evil },
      done: { '.err': evil, '.item:first-child > div:nth-child(2) .k': evil + ' · ' + evil },
    };
    for (const [v, texts] of Object.entries(expectations)) {
      await nav(v);
      for (const [sel, expected] of Object.entries(texts)) {
        assert.equal(await h.textOf(page, '#list ' + sel), expected, `${v} ${sel}`);
      }
      assert.deepEqual(await shape(), { injected: 0, scripts: 1, pwned: 0 });
    }
    // The kind cell upper-cases the text but still escapes it.
    assert.equal(await page.evaluate(() => document.querySelector('#list .item:last-child').children[2].textContent), evil.toUpperCase());
    await page.fill('#q', '</section>');
    assert.equal((await ids()).length, 2);
    assert.deepEqual(await h.violations(page), []);
    assert.deepEqual(await shape(), { injected: 0, scripts: 1, pwned: 0 });
  });

  it('would notice a policy violation (control)', async () => {
    await withJobs([]);
    await page.evaluate(() => {
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__pwned = 1');
      img.src = 'data:,';
      document.body.append(img);
    });
    await h.waitFor(page, () => window.__fake.violations.length > 0);
    assert.equal(await page.evaluate(() => window.__pwned || 0), 0);
  });
});

describe('rows across jobs events', () => {
  // The job list three times a second while a download runs: only the numbers move.
  const tick = (n) => FIXTURE.map((j) => (j.state === 'downloading'
    ? { ...j, done: j.done + n * 100000, speed: j.speed + n * 1000, eta: j.eta ? j.eta - n : 0 } : j));

  it('counts a press held across two jobs events as one click on the button', async () => {
    await withJobs(FIXTURE);
    const box = await page.locator('#list [data-pause="7"]').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await h.emitJobs(page, tick(1));
    await h.emitJobs(page, tick(2));
    await page.mouse.up();
    assert.deepEqual(await h.calls(page, 'pause'), [{ cmd: 'pause', args: { id: 7 } }]);
    // The row did change under the press.
    assert.equal(await page.evaluate(() => document.querySelector('#list [data-pause="7"]').closest('.item').children[4].textContent), '29:58 leftreleases.ubuntu.com');
  });

  it('keeps the keyboard focus on a row button across jobs events, and Enter then presses it', async () => {
    await withJobs(FIXTURE);
    await page.focus('#list [data-remove="5"]');
    await h.emitJobs(page, tick(1));
    await h.emitJobs(page, tick(2));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.remove), '5');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.pause), '5');
    await h.emitJobs(page, tick(3));
    await page.keyboard.press('Enter');
    assert.deepEqual(await h.calls(page, 'pause'), [{ cmd: 'pause', args: { id: 5 } }]);
  });

  it('keeps unchanged rows as they are, adds and removes rows, and turns a paused row\'s button', async () => {
    await withJobs(FIXTURE);
    // A mark on each row element and button shows whether it is still the same element.
    await page.evaluate(() => {
      for (const e of document.querySelectorAll('#list .item, #list .group, #list button')) e.mark = 'old';
    });
    const next = [
      ...tick(1).filter((j) => j.id !== 3),
      h.job({ id: 8, state: 'downloading', name: 'new', group: 'Ubuntu releases', site: 'vimeo.com' }),
    ].map((j) => (j.id === 12 ? { ...j, state: 'downloading', phase: '' } : j));
    await h.emitJobs(page, next);
    const rows = await page.evaluate(() => [...document.getElementById('list').children].map((e) => [
      e.classList.contains('group') ? 'group ' + e.querySelector('b').textContent : e.querySelector('.name').textContent,
      e.mark || 'new',
      [...e.querySelectorAll('button')].map((b) => `${b.getAttribute('aria-label')} ${b.mark || 'new'}`).join(', '),
    ]));
    assert.deepEqual(rows, [
      ['group Ubuntu releases', 'new', ''],
      ['Sintel', 'old', 'Pause old, Cancel old'],
      ['ubuntu-24.04.iso', 'old', 'Pause old, Cancel old'],
      ['new', 'new', 'Pause new, Cancel new'],
      ['group Blender films', 'new', ''],
      ['Episode 12', 'old', 'Pause old, Cancel old'],
    ]);
    assert.deepEqual(await ids(), [5, 7, 8, 12]);
  });

  // Where in the page `step` changed something: the data-key of the list row, or else the id of the
  // nearest element that has one, of every node that was added, removed or changed.
  async function changedBy(step) {
    await page.evaluate(() => {
      window.__records = [];
      window.__observer = new MutationObserver((records) => window.__records.push(...records));
      window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await step();
    return page.evaluate(() => {
      const where = (n) => {
        const e = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
        const row = e.closest('#list > [data-key]');
        if (row) return 'row ' + row.dataset.key;
        const named = e.closest('[id]');
        return named ? '#' + named.id : e.nodeName;
      };
      const records = [...window.__records, ...window.__observer.takeRecords()];
      const seen = new Set(records.map((r) => where(r.target)));
      window.__observer.disconnect();
      return [...seen].sort();
    });
  }

  // The ids of the jobs whose rows `step` built.
  async function builtBy(step) {
    await page.evaluate(() => {
      window.__built = [];
      for (const name of ['activeRow', 'doneRow']) {
        const real = window[name];
        window[name] = (j) => {
          window.__built.push(j.id);
          return real(j);
        };
      }
    });
    await step();
    return page.evaluate(() => window.__built.sort((a, b) => a - b));
  }

  for (const [v, changed, built] of [
    ['active', ['row 3', 'row 5', 'row 7'], [3, 5, 7]],
    ['waiting', [], []],
    ['done', [], []],
  ]) {
    it(`in the view ${v}, an identical list touches no node and builds no row`, async () => {
      await withJobs(FIXTURE);
      await nav(v);
      assert.deepEqual(await changedBy(() => h.emitJobs(page, FIXTURE)), []);
      assert.deepEqual(await builtBy(() => h.emitJobs(page, FIXTURE)), []);
    });

    it(`in the view ${v}, moving figures of downloads change and build only their own rows`, async () => {
      await withJobs(FIXTURE);
      await nav(v);
      assert.deepEqual(await changedBy(() => h.emitJobs(page, tick(1))), changed);
      assert.deepEqual(await builtBy(() => h.emitJobs(page, tick(2))), built);
    });
  }

  it('builds a finished row again on the next list after the day changed', async () => {
    await withJobs(FIXTURE);
    await nav('done');
    const timeOf = () => page.evaluate(() => document.querySelector('#list [data-key="1"]').children[4].textContent);
    assert.match(await timeOf(), /^2:50\sPM$/);
    await page.clock.setSystemTime((h.NOW + 86400) * 1000);
    await h.emitJobs(page, tick(1));
    assert.match(await timeOf(), /^May 10, 2:50\sPM$/);
  });

  // The list as a tree of tags, sorted attributes and texts.
  const tree = () => page.evaluate(() => {
    const walk = (n) => (n.nodeType === Node.TEXT_NODE ? n.nodeValue
      : [n.nodeName, [...n.attributes].map((a) => `${a.name}=${a.value}`).sort(),
        ...[...n.childNodes].map(walk)]);
    return ['list', 'foot'].map((id) => walk(document.getElementById(id)));
  });
  // Draws the list again from nothing, as the first render does (which has applied no footer).
  const fromScratch = () => page.evaluate(() => {
    document.getElementById('list').replaceChildren();
    document.getElementById('foot').replaceChildren();
    footApplied = null;
    render();
  });

  it('after any sequence of lists, views and searches shows what drawing from scratch shows', async () => {
    await withJobs(FIXTURE);
    const steps = [
      () => h.emitJobs(page, tick(1)),
      () => h.emitJobs(page, FIXTURE.map((j) => (j.state === 'downloading' ? { ...j, state: 'paused' } : j))),
      () => h.emitJobs(page, [FIXTURE[4], ...FIXTURE.slice(0, 4).map((j) => ({ ...j, group: 'Other' }))]),
      () => h.emitJobs(page, []),
      () => h.emitJobs(page, FIXTURE.map((j) => ({ ...j, name: j.name + ' <b>&', error: j.error + '!' }))),
      () => nav('waiting'),
      () => h.emitJobs(page, FIXTURE.map((j) => (j.state === 'waiting' ? { ...j, state: 'downloading' } : j))),
      () => nav('done'),
      () => h.emitJobs(page, FIXTURE.map((j) => (j.state === 'failed' ? { ...j, state: 'done', finished: h.NOW } : j))),
      () => page.fill('#q', 'o'),
      () => page.fill('#q', ''),
      () => nav('active'),
      () => h.emitJobs(page, FIXTURE),
    ];
    for (const [i, step] of steps.entries()) {
      await step();
      const patched = await tree();
      await fromScratch();
      assert.deepEqual(patched, await tree(), `after step ${i + 1}`);
    }
  });
});

describe('long lists', () => {
  // `n` jobs in `state` from id `from` on, seven to a group; every tenth finished one failed, and
  // a later id finished later.
  const many = (n, state, from = 1) => Array.from({ length: n }, (_, i) => {
    const id = from + i;
    const failed = state === 'done' && id % 10 === 0;
    return h.job({
      id, state: failed ? 'failed' : state, name: 'file ' + id, ext: 'zip', site: 'example.org',
      group: 'Group ' + Math.floor(id / 7), total: 1000000, done: state === 'done' ? 1000000 : 1000,
      error: failed ? 'HTTP 404' : '', finished: state === 'done' ? h.NOW - 100000 + id : 0,
    });
  });
  const finishedStates = new Set(['done', 'failed', 'protected']);
  // The keys of the rows the Finished or Waiting view shows for `list`, as a reader would list them.
  const expectedKeys = (list, v) => {
    if (v === 'done') {
      return list.filter((j) => finishedStates.has(j.state)).sort((a, b) => b.finished - a.finished)
        .map((j) => String(j.id));
    }
    const keys = [];
    let group = null;
    let runs = 0;
    for (const j of list.filter((x) => x.state === 'waiting').sort((a, b) => a.id - b.id)) {
      if (j.group !== group) keys.push('g' + runs++ + ' ' + j.group);
      group = j.group;
      keys.push(String(j.id));
    }
    return keys;
  };

  // The list as the page shows it for the jobs `list`: the keys of its rows in order, how many job
  // rows are built, and what is wrong: a job row in view that is not built, a built row that
  // differs from one built anew from its job, an empty row with content, of the other kind, or of
  // another height than a built row of its kind.
  const shown = (list) => page.evaluate((jobs) => {
    const box = document.getElementById('list');
    const view = box.getBoundingClientRect();
    const byId = new Map(jobs.map((j) => [String(j.id), j]));
    const walk = (n) => (n.nodeType === Node.TEXT_NODE ? n.nodeValue
      : [n.nodeName, [...n.attributes].map((a) => `${a.name}=${a.value}`).sort(), ...[...n.childNodes].map(walk)]);
    const anew = (html) => {
      const t = document.createElement('template');
      t.innerHTML = html;
      return t.content.firstChild;
    };
    const out = { keys: [], built: 0, wrong: [] };
    const heights = { done: new Set(), active: new Set() };
    for (const e of box.children) {
      const key = e.dataset.key;
      out.keys.push(key);
      const job = byId.get(key);
      if (!job) continue;
      const r = e.getBoundingClientRect();
      const done = ['done', 'failed', 'protected'].includes(job.state);
      if (e.classList.contains('done') !== done) out.wrong.push(key + ': row of the other kind');
      heights[done ? 'done' : 'active'].add(r.height);
      if (e.classList.contains('shell')) {
        if (r.bottom > view.top && r.top < view.bottom) out.wrong.push(key + ': empty in view');
        if (e.childNodes.length) out.wrong.push(key + ': empty row with content');
        continue;
      }
      out.built++;
      const want = anew(done ? doneRow(job) : activeRow(job));
      if (JSON.stringify(walk(e)) !== JSON.stringify(walk(want))) out.wrong.push(key + ': not as built anew');
    }
    for (const [kind, set] of Object.entries(heights)) {
      if (set.size > 1) out.wrong.push(kind + ' rows of heights ' + [...set].join(', '));
    }
    return out;
  }, list);

  // Scrolls the list to `where` (a fraction of its height) and waits until the rows in view are built.
  const scrollTo = async (where) => {
    await page.evaluate((f) => {
      const box = document.getElementById('list');
      box.scrollTop = (box.scrollHeight - box.clientHeight) * f;
    }, where);
    await h.waitFor(page, () => {
      const box = document.getElementById('list').getBoundingClientRect();
      const middle = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return middle && middle.closest('.item') && !middle.closest('.item').classList.contains('shell');
    });
  };
  const rowBuilt = (key) => page.evaluate((k) => {
    const e = document.querySelector(`#list [data-key="${k}"]`);
    return e ? !e.classList.contains('shell') : null;
  }, key);

  it('draws a long Finished view in order with the rows in view built, the others empty', async () => {
    const list = many(1000, 'done');
    await withJobs(list);
    const s = await shown(list);
    assert.deepEqual(s.keys, expectedKeys(list, 'done'));
    assert.deepEqual(s.wrong, []);
    assert.ok(s.built > 0 && s.built < 100, `${s.built} rows built`);
    assert.deepEqual((await chrome()).counters, ['0', '0', '1000']);
  });

  it('after each of a sequence of lists, scrolls and searches shows the right rows', async () => {
    let list = [...many(1000, 'done'), ...many(3, 'waiting', 2000)];
    await withJobs(list);
    const check = async (step) => {
      const s = await shown(list);
      assert.deepEqual(s.keys, expectedKeys(list, 'done'), step);
      assert.deepEqual(s.wrong, [], step);
      assert.equal(await h.textOf(page, '#n-done'), String(list.filter((j) => finishedStates.has(j.state)).length), step);
      return s;
    };
    // Half of the rows off, the rows in view among them.
    list = list.filter((j) => j.id % 2 === 1 || j.id >= 2000);
    await h.emitJobs(page, list);
    await check('every other row off');

    // Two lists with no frame between them: many rows off, then some more off, others changed
    // and as many new ones (a longer list would switch to Downloading).
    const fewer = list.filter((j) => j.id > 400);
    list = [
      ...fewer.slice(50).map((j) => (j.id % 3 === 0 && j.id < 2000 ? { ...j, name: j.name + ' renamed', state: 'failed', error: 'gone' } : j)),
      ...many(50, 'done', 3000),
    ];
    await page.evaluate(([a, b]) => { window.__fake.emit('jobs', a); window.__fake.emit('jobs', b); }, [fewer, list]);
    await check('two lists at once');

    await scrollTo(0.5);
    const s = await check('scrolled to the middle');
    assert.ok(s.built < 100, `${s.built} rows built`);
    const top = expectedKeys(list, 'done')[0];
    assert.equal(await rowBuilt(top), false, 'the first row, far above the view, is empty again');

    // The rows in view and around them go while the list is scrolled.
    const keys = expectedKeys(list, 'done');
    const middle = new Set(keys.slice(Math.floor(keys.length / 2) - 20, Math.floor(keys.length / 2) + 20));
    list = list.filter((j) => !middle.has(String(j.id)));
    await h.emitJobs(page, list);
    await check('the rows in view off');

    // A search that leaves a short list builds every row; clearing it makes the list long again.
    await page.fill('#q', 'file 9');
    const found = list.filter((j) => finishedStates.has(j.state) && /file 9/.test(j.name));
    const short = await shown(list);
    assert.deepEqual(short.keys, expectedKeys(found, 'done'));
    assert.equal(short.built, found.length);
    assert.deepEqual(short.wrong, []);
    await page.fill('#q', '');
    await check('search cleared');

    // Every finished job cleared.
    list = list.filter((j) => !finishedStates.has(j.state));
    await h.emitJobs(page, list);
    assert.deepEqual(await listed(), [{ empty: 'Nothing finished yet', text: await h.textOf(page, '#list p'), tile: true }]);
    assert.deepEqual((await chrome()).counters, ['0', '3', '0']);
  });

  it('a click on a row scrolled into view invokes its command', async () => {
    const list = many(1000, 'done');
    await withJobs(list);
    await page.evaluate(() => document.querySelector('#list [data-key="500"]').scrollIntoView({ block: 'center' }));
    await h.waitFor(page, () => document.querySelector('#list [data-resume="500"]') !== null);
    await page.click('#list [data-resume="500"]');
    assert.deepEqual(await h.calls(page, 'resume'), [{ cmd: 'resume', args: { id: 500 } }]);
  });

  it('keeps the row with the keyboard focus built when the list scrolls away from it', async () => {
    const list = many(1000, 'done');
    await withJobs(list);
    await page.focus('#list [data-show="999"]');
    await scrollTo(1);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.show), '999');
    assert.equal(await rowBuilt('999'), true);
    await h.emitJobs(page, list.filter((j) => j.id !== 1));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.show), '999');
    assert.equal(await rowBuilt('997'), false, 'a row beside it, far from the view, is empty');
  });

  it('in a long Waiting view, keeps group headers and moves the figures of built rows', async () => {
    let list = many(300, 'waiting');
    await withJobs(list);
    await nav('waiting');
    let s = await shown(list);
    assert.deepEqual(s.keys, expectedKeys(list, 'waiting'));
    assert.deepEqual(s.wrong, []);
    list = list.map((j) => ({ ...j, done: j.done + 5000, total: 9000000 }));
    await h.emitJobs(page, list);
    s = await shown(list);
    assert.deepEqual(s.wrong, []);
    assert.ok(s.built > 0 && s.built < 100, `${s.built} rows built`);
    await scrollTo(1);
    assert.deepEqual((await shown(list)).wrong, []);
  });
});
