'use strict';

// The desktop shell places its script interface in the page before this script runs.
const invoke = window.__ZUVANT__.invoke.bind(window.__ZUVANT__);
const listen = window.__ZUVANT__.listen.bind(window.__ZUVANT__);

// Product texts shown in the Settings view.
const UPDATE_SITE = 'zuvant.example';
const APP_LICENCE = 'GPL-3.0';
const FFMPEG_LICENCE = 'LGPL-2.1';
const FFMPEG_SOURCE = 'https://git.ffmpeg.org/ffmpeg.git';

// The engine fetches a file in 1 to MAX_PARTS parts (kMaxParts in app/src/engine/settings.h).
const MAX_PARTS = 32;

const GUIDE = 'zuvant-ext-guide';
const ASKED = 'zuvant-review-asked';

const svg = (body) => '<svg viewBox="0 0 24 24" aria-hidden="true">' + body + '</svg>';
const ICON = {
  play: svg('<path d="M8 5.5v13l11-6.5z" fill="#fff" stroke="none"/>'),
  file: svg('<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>'),
  music: svg('<path d="M9 18V6l11-2v12"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>'),
  image: svg('<rect x="3" y="4" width="18" height="16" rx="3"/><circle cx="9" cy="10" r="2"/><path d="M21 16l-5-5-9 9"/>'),
  pause: svg('<rect x="6" y="5" width="4" height="14" rx="1.5" fill="currentColor" stroke="none"/>' +
             '<rect x="14" y="5" width="4" height="14" rx="1.5" fill="currentColor" stroke="none"/>'),
  resume: svg('<path d="M8 5.5v13l11-6.5z" fill="currentColor" stroke="none"/>'),
  x: svg('<path d="M6 6l12 12M18 6L6 18"/>'),
  warn: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5v.01"/>'),
  lock: svg('<rect x="5" y="11" width="14" height="10" rx="2.5"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>'),
  down: svg('<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>'),
};

const TITLES = { active: 'Downloading', waiting: 'Waiting', done: 'Finished', settings: 'Settings' };
const EMPTY = { active: 'Nothing downloading', waiting: 'Nothing waiting', done: 'Nothing finished yet' };

let jobs = [];
let view = 'active';
let q = '';
let tools = null;
let guideTimer = null;

function $(id) {
  return document.getElementById(id);
}

// ---- Formatting -------------------------------------------------------------

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function size(n) {
  if (!n) return '';
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e6) return Math.round(n / 1e6) + ' MB';
  return Math.max(1, Math.round(n / 1000)) + ' KB';
}

function rate(n) {
  if (!n) return '';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB/s';
  return Math.round(n / 1000) + ' KB/s';
}

function two(n) {
  return String(n).padStart(2, '0');
}

function left(s) {
  if (!s || !Number.isFinite(s)) return '';
  s = Math.round(s);
  if (s < 60) return '0:' + two(s) + ' left';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ':' + two(s % 60) + ' left';
  return Math.floor(m / 60) + ' h ' + (m % 60) + ' m left';
}

// Made once: each formatter holds a large locale state, and toLocaleTimeString would make a new
// one on every call (one or two per finished row).
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const DAY_FORMAT = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });

function when(t) {
  if (!t) return '';
  const d = new Date(t * 1000);
  const time = TIME_FORMAT.format(d);
  const now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
      d.getDate() === now.getDate()) {
    return time;
  }
  return DAY_FORMAT.format(d) + ', ' + time;
}

function text(s) {
  return s === null || s === undefined ? '' : String(s);
}

function fileName(j) {
  if (j.how === 'file' && j.ext) return text(j.name) + '.' + text(j.ext);
  return text(j.name);
}

function langs(j) {
  return Array.isArray(j.languages) ? j.languages.map(text).join(' + ') : '';
}

function iconFor(j) {
  let cls = 'ic file';
  let icon = ICON.file;
  if (j.state === 'failed') [cls, icon] = ['ic bad', ICON.warn];
  else if (j.state === 'protected') [cls, icon] = ['ic lock', ICON.lock];
  else if (j.kind === 'video') [cls, icon] = ['ic', ICON.play];
  else if (j.kind === 'audio') icon = ICON.music;
  else if (j.kind === 'image') icon = ICON.image;
  return '<div class="' + cls + '">' + icon + '</div>';
}

// The style attribute of a part cell of fraction `cell`: null for an empty cell, which keeps the
// style sheet's colour.
function cellStyle(cell) {
  const f = Number(cell);
  if (f >= 1) return 'background:var(--mint)';
  if (!(f > 0)) return null;
  const p = Math.round(f * 100);
  return 'background:linear-gradient(90deg,var(--mint) ' + p + '%,var(--ink3) ' + p + '%)';
}

// The styles of a job's part cells: 16 empty cells while it has none.
function cellStyles(parts) {
  return (Array.isArray(parts) && parts.length ? parts : new Array(16).fill(0)).map(cellStyle);
}

function bar(parts) {
  return seg(cellStyles(parts));
}

function seg(styles) {
  let html = '<div class="seg">';
  for (const style of styles) html += style === null ? '<i></i>' : '<i style="' + style + '"></i>';
  return html + '</div>';
}

function groupOf(j) {
  if (j.state === 'downloading' || j.state === 'paused') return 'active';
  if (j.state === 'waiting') return 'waiting';
  return 'done';
}

// ---- Views ------------------------------------------------------------------

function busy() {
  return jobs.some((j) => j.state === 'downloading' || j.state === 'waiting');
}

function count(state) {
  return jobs.filter((j) => j.state === state).length;
}

// The text that the search looks in, made once per job object: a job that did not change is
// handed on as the same object, so a long list is not lowered again on every update.
const searchTexts = new WeakMap();

function searchText(j) {
  let t = searchTexts.get(j);
  if (t === undefined) {
    t = [j.title, j.name, j.site, j.group].map(text).join(' ').toLowerCase();
    searchTexts.set(j, t);
  }
  return t;
}

function matchesSearch(j) {
  return !q || searchText(j).includes(q);
}

// The jobs of the view that match the search, in the view's order, from `list`, the jobs of the
// view that match in list order.
function shownOrder(list) {
  if (view === 'done') {
    const at = (j) => Number(j.finished) || Number(j.added) || 0;
    return list.sort((a, b) => at(b) - at(a));
  }
  return list.sort((a, b) => Number(a.id) - Number(b.id));
}

// What moves in a row of the views Downloading and Waiting while its job runs: the texts of the
// percentage, the amount, the status lines and the time, and the styles of the part cells. The
// rest of the row, its shape, changes only with the job's state, name, site or kind.
function activeFigures(j) {
  const total = Number(j.total) || 0;
  const done = Number(j.done) || 0;
  const f = {
    pct: (total ? Math.min(100, Math.floor(done / total * 100)) : 0) + '%',
    amount: total ? size(done) + ' of ' + size(total) : size(done),
    status: 'v mono mint',
    value: '',
    sub: '',
    time: j.state === 'downloading' ? left(j.eta) : '—',
    cells: cellStyles(j.parts),
  };
  if (j.state === 'paused') [f.status, f.value, f.sub] = ['v mono', 'Paused', 'continues from here'];
  else if (j.phase === 'joining') [f.status, f.value, f.sub] = ['v', 'Joining tracks', 'video + audio'];
  else if (j.state === 'waiting') [f.status, f.value, f.sub] = ['v', 'Waiting', 'starts soon'];
  else {
    const c = Number(j.connections) || 0;
    f.value = rate(j.speed) || 'Starting…';
    f.sub = c === 0 ? '' : c + (c === 1 ? ' part' : ' parts');
  }
  return f;
}

function activeMarkup(j, f) {
  const id = esc(j.id);
  const toggle = j.state === 'paused'
    ? '<button class="ib go" aria-label="Continue" data-resume="' + id + '">' + ICON.resume + '</button>'
    : '<button class="ib" aria-label="Pause" data-pause="' + id + '">' + ICON.pause + '</button>';

  return '<div class="item" data-key="' + id + '">' + iconFor(j) +
    '<div><div class="name">' + esc(fileName(j)) + '</div>' + seg(f.cells) + '</div>' +
    '<div><div class="v mono">' + esc(f.pct) + '</div><div class="k">' + esc(f.amount) + '</div></div>' +
    '<div><div class="' + f.status + '">' + esc(f.value) + '</div><div class="k">' + esc(f.sub) + '</div></div>' +
    '<div><div class="v mono">' + esc(f.time) + '</div><div class="k">' + esc(langs(j) || text(j.site)) + '</div></div>' +
    '<div class="acts">' + toggle +
    '<button class="ib" aria-label="Cancel" data-remove="' + id + '">' + ICON.x + '</button></div>' +
    '</div>';
}

function activeRow(j, f = activeFigures(j)) {
  return activeMarkup(j, f);
}

// The row's markup without its figures: two rows of one shape differ only in their figures.
function activeShape(j, f) {
  return activeMarkup(j, { ...f, pct: '', amount: '', value: '', sub: '', time: '', cells: f.cells.map(() => null) });
}

// Sets the figures of a row built from the markup of a row of the same shape: the row is then as
// if built from the markup of `f`.
function setFigures(row, f) {
  const [, name, progress, status, time] = row.children;
  const cells = name.lastElementChild.children;
  for (let i = 0; i < cells.length; i++) {
    const style = f.cells[i];
    if (cells[i].getAttribute('style') === style) continue;
    if (style === null) cells[i].removeAttribute('style');
    else cells[i].setAttribute('style', style);
  }
  setText(progress.firstElementChild, f.pct);
  setText(progress.lastElementChild, f.amount);
  setText(status.firstElementChild, f.value);
  setText(status.lastElementChild, f.sub);
  setText(time.firstElementChild, f.time);
}

function doneRow(j) {
  let below;
  // The line is cut to the cell's width: its whole text shows on hover and is read out in full.
  if (j.state === 'failed') below = '<div class="err" title="' + esc(j.error) + '">' + esc(j.error) + '</div>';
  else if (j.state === 'protected') below = '<div class="err lock">Protected: locked by the site, not saved</div>';
  else below = '<div class="k">' + esc(text(j.site) + ' · ' + text(j.group)) + '</div>';

  let kind = Number(j.height) ? j.height + 'p' : (text(j.ext) || text(j.kind)).toUpperCase();
  const l = langs(j);
  if (l) kind += ' · ' + l;

  const id = esc(j.id);
  let acts = '';
  if (j.state === 'done') {
    acts = '<button class="sm pri" data-open="' + id + '">Open</button>' +
           '<button class="sm" data-show="' + id + '">Show in folder</button>';
  } else if (j.state === 'failed') {
    acts = '<button class="sm pri" data-resume="' + id + '">Try again</button>' +
           '<button class="sm" data-remove="' + id + '">Remove</button>';
  } else if (j.state === 'protected') {
    acts = '<button class="sm" data-remove="' + id + '">Remove</button>';
  }

  return '<div class="item done" data-key="' + id + '">' + iconFor(j) +
    '<div><div class="name">' + esc(fileName(j)) + '</div>' + below + '</div>' +
    '<div class="k">' + esc(kind) + '</div>' +
    '<div class="v mono">' + esc(size(j.total) || '—') + '</div>' +
    '<div class="v mono">' + esc(when(Number(j.finished) || j.added)) + '</div>' +
    '<div class="acts">' + acts + '</div>' +
    '</div>';
}

function groupHeader(j, shown, run) {
  const n = shown.filter((o) => o.group === j.group).length;
  let info = n + ' ' + (n === 1 ? 'download' : 'downloads');
  if (j.site) info += ' · from ' + text(j.site);
  return '<div class="group" data-key="' + esc('g' + run + ' ' + text(j.group)) + '"><b>' + esc(j.group) +
    '</b><span class="k">' + esc(info) + '</span></div>';
}

// Sets a text or the hidden flag only when it differs: an element set again to what it shows
// would still be laid out and drawn again.
function setText(el, value) {
  const s = String(value);
  if (el.textContent !== s) el.textContent = s;
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

// The view and search of the last drawing, so that an unchanged list draws nothing anew.
let drawn = null;
// The footer's markup as last applied: the same markup again is not parsed and compared.
let footApplied = null;

function render() {
  drawn = { view, q };
  // One pass over the list for every count, the total speed and the jobs the view shows.
  const n = { active: 0, waiting: 0, done: 0 };
  let downloading = 0;
  let waiting = 0;
  let finished = 0;
  let speed = 0;
  const listed = [];
  for (let i = 0; i < jobs.length; i++) {
    const j = jobs[i];
    const group = groupOf(j);
    n[group]++;
    if (group === view && matchesSearch(j)) listed.push(j);
    if (j.state === 'downloading') {
      downloading++;
      speed += Number(j.speed) || 0;
    } else if (j.state === 'waiting') {
      waiting++;
    } else if (j.state === 'done') {
      finished++;
    }
  }
  setText($('n-active'), n.active);
  setText($('n-waiting'), n.waiting);
  setText($('n-done'), n.done);

  for (const b of document.querySelectorAll('.nav')) b.classList.toggle('on', b.dataset.view === view);
  setText($('title'), TITLES[view]);

  setText($('speed'), downloading ? rate(speed) : '');

  setHidden($('settings'), view !== 'settings');
  setHidden($('list'), view === 'settings');

  const pause = $('b-pause');
  setHidden(pause, view !== 'active' && view !== 'waiting');
  setText(pause, downloading || waiting ? 'Pause all' : 'Resume all');

  const foot = '<span>' + downloading + ' downloading · ' + waiting + ' waiting</span>' +
    '<span>Up to 16 parts per file</span><span class="grow"></span>' +
    '<span>' + finished + ' finished</span>';
  if (foot !== footApplied) {
    patch($('foot'), foot);
    footApplied = foot;
  }

  if (view === 'settings') return;
  // The header is laid out now, before the rows change: two parts that wait for layout at once
  // are laid out, and redrawn, as the whole page.
  void $('speed').offsetWidth;

  const shown = shownOrder(listed);
  if (!shown.length) {
    const empty = '<div class="empty" data-key="empty"><div class="big">' + ICON.down + '</div>' +
      '<h3>' + EMPTY[view] + '</h3>' +
      '<p>Open a page in your browser, click the green Zuvant Downloader button, tick what you want ' +
      'and press Download. Or paste a link with + Add a link.</p></div>';
    patchRows($('list'), [{ key: 'empty', html: empty }]);
    return;
  }

  // Only a finished row depends on the day; working out the date costs more than the rest of an
  // update of one running row.
  const day = view === 'done' ? new Date().toDateString() : null;
  const cache = new Map();
  const rows = [];
  let runs = 0;
  shown.forEach((j, i) => {
    if (view !== 'done' && (i === 0 || shown[i - 1].group !== j.group)) {
      rows.push({ key: 'g' + runs + ' ' + text(j.group), html: groupHeader(j, shown, runs) });
      runs++;
    }
    rows.push(rowOf(j, day, cache));
  });
  rowCache = cache;
  patchRows($('list'), rows);
}

// The rows last applied to the list: the same rows again (the same kept rows, or the same keys
// and markup, in order) leave the list alone unless something else changed its children.
let applied = [];

function sameRows(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i] && (a[i].key !== b[i].key || a[i].html === null || a[i].html !== b[i].html)) return false;
  }
  return true;
}

// The rows drawn last, by job id: a row is built again only when its job changed, when the view
// changes between a finished and an unfinished row, or, for a finished row, when the day changes
// (its time says "today" by leaving the date out). An unfinished row keeps its shape and figures.
// A finished row keeps no markup: it is made when its element is built and dropped right after,
// so that a long list of finished rows leaves no copies of its markup behind in the script's heap.
let rowCache = new Map();

function rowOf(j, day, cache) {
  const done = view === 'done';
  const key = text(j.id);
  let c = rowCache.get(key);
  if (!c || c.done !== done || (done && c.day !== day) || !same(c.job, j)) {
    c = { key, done, day };
    if (done) {
      c.html = null;
    } else {
      c.figures = activeFigures(j);
      c.shape = activeShape(j, c.figures);
      c.html = activeRow(j, c.figures);
    }
  }
  c.job = j;
  cache.set(key, c);
  return c;
}

// ---- Applying markup --------------------------------------------------------------
// The list is applied so that whatever did not change stays the same element: a button that is
// pressed or has the keyboard focus when a jobs event arrives is still there afterwards. Rows and
// group headers are matched by their data-key, everything inside them by position. A row whose
// markup is the one it was made or last patched from is left alone; only the others are parsed.

function patch(parent, html) {
  const fresh = document.createElement('template');
  fresh.innerHTML = html;
  patchChildren(parent, fresh.content);
}

function keyOf(node) {
  return node.nodeType === Node.ELEMENT_NODE ? node.getAttribute('data-key') : null;
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName && keyOf(a) === keyOf(b);
}

function markupOf(row) {
  return row.html !== null ? row.html : doneRow(row.job);
}

// Whether an element was built or last patched from `row`: the same kept row, or the same markup.
function builtFrom(node, row) {
  return node.row === row || (row.html !== null && node.rowHtml === row.html);
}

function remember(node, row) {
  node.row = row;
  node.rowHtml = row.html;
  node.rowShape = row.shape;
}

// One element from the markup of one row; it remembers the row, its markup and its shape.
function rowNode(row) {
  const fresh = document.createElement('template');
  fresh.innerHTML = markupOf(row);
  const node = fresh.content.firstChild;
  remember(node, row);
  return node;
}

// A long list builds only the rows near its scrolled view: every other job row is an empty box of
// a built row's height (a shell) that remembers its row and is built when it comes near the view.
// What the browser spends on taking a row off or on drawing it goes into the boxes of what the row
// holds: thousands of shells are drawn or taken off within a frame, where as many built rows take
// several hundred milliseconds. A shorter list builds every row.
const LONG_LIST = 200;
// How far around the view rows are built, in heights of the view, and at most how many.
const NEAR_VIEWS = 1;
const MOST_BUILT = 600;
// Whether the list drawn last is long, and its built job rows while it is.
let longList = false;
const builtRows = new Set();
// The height of a built row of each kind as measured, which the shells of that kind take.
const rowHeight = { done: null, active: null };

function isJobRow(row) {
  return row.job !== undefined;
}

function shellClass(row) {
  return row.done ? 'item done shell' : 'item shell';
}

function shellNode(row) {
  const node = document.createElement('div');
  node.className = shellClass(row);
  node.setAttribute('data-key', row.key);
  node.shell = true;
  remember(node, row);
  return node;
}

// Builds a shell's row in place.
function fillShell(node) {
  const row = node.row;
  patchNode(node, rowNode(row));
  node.shell = false;
  remember(node, row);
  if (longList) builtRows.add(node);
}

// Takes a built row back to its shell, unless it holds the keyboard focus.
function emptyRow(node) {
  if (node.contains(document.activeElement)) return;
  node.textContent = '';
  node.className = shellClass(node.row);
  node.shell = true;
  builtRows.delete(node);
}

// Builds the rows of a long list near its view and takes the others back to shells.
function fillNearView(list) {
  const rows = list.children;
  const box = list.getBoundingClientRect();
  const margin = box.height * NEAR_VIEWS;
  const top = box.top - margin;
  const bottom = box.bottom + margin;
  // The first row that ends below `top`: the rows are in order, so a binary search.
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
    else hi = mid;
  }
  const near = [];
  for (let i = lo; i < rows.length && near.length < MOST_BUILT; i++) {
    if (rows[i].getBoundingClientRect().top > bottom) break;
    near.push(rows[i]);
  }
  const keep = new Set(near);
  for (const node of [...builtRows]) if (!keep.has(node)) emptyRow(node);
  for (const node of near) {
    if (node.shell) fillShell(node);
    else if (node.row && isJobRow(node.row)) builtRows.add(node);
  }
  measureRows(list, near);
}

// Gives the shells of each kind the height of a built row of that kind, once it is known.
function measureRows(list, near) {
  for (const kind of ['done', 'active']) {
    if (rowHeight[kind] !== null) continue;
    const node = near.find((n) => !n.shell && n.row && isJobRow(n.row) && n.row.done === (kind === 'done'));
    if (!node) continue;
    rowHeight[kind] = node.offsetHeight;
    list.style.setProperty('--' + kind + '-row', rowHeight[kind] + 'px');
  }
}

function onListScroll() {
  if (longList) fillNearView($('list'));
}

// Applies rows ({ key, html }, each the markup of one element with that data-key) as the children
// of `parent`, in their order. A row that also has a shape and figures, and whose element was made
// from markup of that shape, only has its figures set.
function patchRows(parent, rows) {
  if (parent.childElementCount === rows.length && sameRows(applied, rows)) return;
  applied = rows;
  const wasLong = longList;
  longList = rows.length > LONG_LIST;
  const made = (r) => (longList && isJobRow(r) ? shellNode(r) : rowNode(r));
  const wanted = new Set();
  const keyed = new Map();
  for (const r of rows) wanted.add(r.key);
  for (const n of parent.childNodes) if (keyOf(n) !== null) keyed.set(keyOf(n), n);

  let at = parent.firstChild;
  for (const r of rows) {
    const have = keyed.get(r.key);
    if (!have) {
      parent.insertBefore(made(r), at);
      continue;
    }
    keyed.delete(r.key);
    at = dropUnwanted(at, have, wanted);
    if (at === have) at = at.nextSibling;
    else parent.insertBefore(have, at);
    if (have.shell) {
      // A shell only remembers its row until it is built.
      if (have.className !== shellClass(r)) have.className = shellClass(r);
      remember(have, r);
      if (!longList) fillShell(have);
      continue;
    }
    // A built row of a long list is taken back to its shell when it is far from the view.
    if (longList && isJobRow(r)) builtRows.add(have);
    if (builtFrom(have, r)) continue;
    if (r.shape !== undefined && have.rowShape === r.shape) {
      setFigures(have, r.figures);
      remember(have, r);
      continue;
    }
    const fresh = rowNode(r);
    if (sameKind(have, fresh)) {
      patchNode(have, fresh);
      remember(have, r);
    } else {
      builtRows.delete(have);
      have.replaceWith(fresh);
      if (longList && isJobRow(r)) builtRows.add(fresh);
    }
  }
  dropUnwanted(at, null, wanted);
  if (longList) fillNearView(parent);
  else if (wasLong) builtRows.clear();
}

// Drops what is no longer wanted from `at` up to `have` before anything moves, so that a kept node
// stays in place; from `at` to the end when `have` is null. Returns where it stopped.
function dropUnwanted(at, have, wanted) {
  while (at && at !== have && (have === null || keyOf(at) === null || !wanted.has(keyOf(at)))) {
    const next = at.nextSibling;
    // Emptied first: the row's own element may stay with its script wrapper until the next full
    // collection, but what it held is freed now.
    if (at.nodeType === Node.ELEMENT_NODE) at.textContent = '';
    builtRows.delete(at);
    at.remove();
    at = next;
  }
  return at;
}

function patchChildren(parent, fresh) {
  const wanted = new Set();
  const keyed = new Map();
  for (const n of fresh.childNodes) if (keyOf(n) !== null) wanted.add(keyOf(n));
  for (const n of parent.childNodes) if (keyOf(n) !== null) keyed.set(keyOf(n), n);

  let at = parent.firstChild;
  for (const want of [...fresh.childNodes]) {
    const key = keyOf(want);
    let have = key === null ? (at && sameKind(at, want) ? at : null) : keyed.get(key) || null;
    if (have && !sameKind(have, want)) have = null;
    if (!have) {
      parent.insertBefore(want, at);
      continue;
    }
    keyed.delete(key);
    at = dropUnwanted(at, have, wanted);
    if (at === have) at = at.nextSibling;
    else parent.insertBefore(have, at);
    patchNode(have, want);
  }
  dropUnwanted(at, null, wanted);
}

function patchNode(have, want) {
  if (have.nodeType !== Node.ELEMENT_NODE) {
    if (have.nodeValue !== want.nodeValue) have.nodeValue = want.nodeValue;
    return;
  }
  for (const a of [...have.attributes]) {
    if (!want.hasAttribute(a.name)) have.removeAttribute(a.name);
  }
  for (const a of want.attributes) {
    if (have.getAttribute(a.name) !== a.value) have.setAttribute(a.name, a.value);
  }
  patchChildren(have, want);
}

// ---- Clicks, the Add dialog and search ---------------------------------------

function quietly(promise) {
  promise.catch(() => {});
}

async function onPageClick(e) {
  const b = e.target.closest('button');
  if (!b) return;
  const d = b.dataset;
  if (d.view !== undefined) {
    view = d.view;
    if (view === 'settings') await renderSettings();
    render();
  } else if (d.pause !== undefined) {
    quietly(invoke('pause', { id: Number(d.pause) }));
  } else if (d.resume !== undefined) {
    quietly(invoke('resume', { id: Number(d.resume) }));
  } else if (d.remove !== undefined) {
    quietly(invoke('remove', { id: Number(d.remove) }));
  } else if (d.open !== undefined) {
    quietly(invoke('reveal', { id: Number(d.open), open: true }));
  } else if (d.show !== undefined) {
    quietly(invoke('reveal', { id: Number(d.show), open: false }));
  } else if (b.id === 'b-pause') {
    quietly(invoke(busy() ? 'pause_all' : 'resume_all'));
  } else if (b.id === 'b-add') {
    const dialog = $('add');
    $('links').value = '';
    // Escape keeps the previous return value; clear it so an old "Download" is not repeated.
    dialog.returnValue = '';
    dialog.showModal();
    setTimeout(() => $('links').focus(), 50);
  }
}

async function onAddClose() {
  const value = $('links').value;
  if ($('add').returnValue !== 'go' || !value.trim()) return;
  const added = await invoke('add_links', { text: value });
  if (added !== 0) {
    view = 'active';
    render();
  }
}

function onSearchInput() {
  q = $('q').value.trim().toLowerCase();
  render();
}

// Whether two values of the job list's JSON form are equal. The program hands on a job that did
// not change as the same object, so that most jobs compare by identity.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same(a[i], b[i])) return false;
    return true;
  }
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (!Object.hasOwn(b, k) || !same(a[k], b[k])) return false;
  return true;
}

function onJobs(event) {
  const list = event && event.payload;
  if (!Array.isArray(list)) return;
  // The same list in the same view changes nothing on the page.
  if (drawn && drawn.view === view && drawn.q === q && same(jobs, list)) return;
  const old = jobs;
  jobs = list;
  if (view === 'done' && jobs.length > old.length) view = 'active';
  render();
  maybeAsk();
}

// ---- Local storage ------------------------------------------------------------

function isSet(key, onFailure) {
  try {
    return !!window.localStorage.getItem(key);
  } catch {
    return onFailure;
  }
}

function setKey(key) {
  try {
    window.localStorage.setItem(key, '1');
  } catch {
    // A failing write is ignored.
  }
}

// ---- Engine box, Settings view and updates -----------------------------------

function fillEngines() {
  const box = $('eng');
  if (tools.ytdlp && tools.ffmpeg) {
    box.innerHTML = 'Engines ready<br><span style="color:var(--faint)">yt-dlp and FFmpeg found</span>';
  } else {
    box.innerHTML = '<b>' + (tools.ytdlp ? 'FFmpeg' : 'yt-dlp') + '</b> not found<br>YouTube and streams need it';
  }
}

function line(label, sub, control) {
  return '<div class="line"><div><div>' + label + '</div>' +
    (sub === null ? '' : '<div class="sub"' + (sub.id ? ' id="' + sub.id + '"' : '') + '>' + sub.html + '</div>') +
    '</div>' + (control || '') + '</div>';
}

async function renderSettings() {
  let s = await invoke('settings');
  if (tools === null) tools = await invoke('tools');

  const ffmpegLabel = 'Video joiner (FFmpeg, ' + FFMPEG_LICENCE + ': source at ' + FFMPEG_SOURCE +
    ', commit 089a48eb36)';
  $('settings').innerHTML =
    '<div class="card"><h3>Where downloads go</h3>' +
      line('Folder', { html: 'A folder is made inside it for each page, course or playlist' }) +
      '<div class="line"><input class="path" id="s-folder" spellcheck="false" value="' + esc(s.folder) + '"></div>' +
    '</div>' +
    '<div class="card"><h3>Speed</h3>' +
      line('Parts per file', { html: 'More parts is faster on most sites (1 to ' + MAX_PARTS + ')' },
        '<input class="num" id="s-conn" type="number" min="1" max="' + MAX_PARTS + '" value="' + esc(s.connections) + '">') +
      line('Downloads at the same time', null,
        '<input class="num" id="s-once" type="number" min="1" max="10" value="' + esc(s.at_once) + '">') +
    '</div>' +
    '<div class="card wide"><h3>Engines</h3>' +
      line('Site reader (yt-dlp)',
        { html: tools.ytdlp ? esc(tools.ytdlp) : 'Not found: YouTube and streams cannot download' }) +
      line(esc(ffmpegLabel),
        { html: tools.ffmpeg ? esc(tools.ffmpeg) : 'Not found: video and audio stay in separate files' }) +
    '</div>' +
    '<div class="card wide"><h3>Browser extension and updates</h3>' +
      line('Browser extension',
        { html: 'One time only, with a short guide. After that the app updates the extension for you.' },
        '<button class="btn" id="s-ext">Set up</button>') +
      line('Updates', { id: 's-upd', html: 'The app checks ' + esc(UPDATE_SITE) +
          ' when it opens. Updates are signed, and nothing about you is sent.' },
        '<button class="btn" id="s-check">Check now</button>') +
    '</div>' +
    '<div class="card wide"><div style="display:flex;align-items:center;gap:14px">' +
      '<div style="flex:1;min-width:0"><div style="font-weight:800">Zuvant Downloader ' + esc(tools.version) +
        ' · free and open source (' + esc(APP_LICENCE) + ')</div>' +
        '<div class="sub">You are responsible for what you download. Download only what you have the right ' +
        'to save. Videos locked with copy protection are never downloaded.</div></div>' +
      '<button class="btn pri" id="s-save">Save</button>' +
    '</div><p class="said" id="s-said" role="status"></p></div>';

  $('s-ext').addEventListener('click', () => quietly(openGuide()));
  $('s-check').addEventListener('click', async () => {
    const status = $('s-upd');
    status.textContent = 'Checking…';
    const reply = await invoke('check_update').catch(() => null);
    status.textContent = reply ? 'Version ' + text(reply.version) + ' is ready.' : 'You have the latest version.';
    showUpdate(reply);
  });
  $('s-save').addEventListener('click', async (e) => {
    const button = e.currentTarget;
    const folder = $('s-folder').value.trim() || s.folder;
    const connections = Number($('s-conn').value) || 16;
    const atOnce = Number($('s-once').value) || 3;
    try {
      await invoke('save_settings', { s: { folder, connections, at_once: atOnce } });
    } catch {
      return;
    }
    // The program keeps its own limits (a folder that is not a full path is not taken, numbers
    // are kept in range): show what it stored, not what was typed.
    const stored = await invoke('settings').catch(() => null);
    let refused = false;
    if (stored) {
      s = stored;
      $('s-folder').value = text(stored.folder);
      $('s-conn').value = text(stored.connections);
      $('s-once').value = text(stored.at_once);
      refused = !folderTaken(folder, text(stored.folder));
    }
    $('s-said').textContent = refused ? 'Folder not changed: use a full path such as /home/you/Downloads' : '';
    if (refused) return;
    button.textContent = 'Saved';
    setTimeout(() => {
      const again = $('s-save');
      if (again) again.textContent = 'Save';
    }, 1500);
  });
}

// Whether the program took the folder that was sent: stored as sent, or, for a folder in the
// home folder ("~" or "~/..."), stored as the full path that it stands for.
function folderTaken(sent, stored) {
  if (stored === sent) return true;
  const home = sent === '~' || sent.startsWith('~/');
  return home && stored.startsWith('/') && stored.endsWith(sent.slice(1));
}

function showUpdate(reply) {
  if (!reply) return;
  const box = $('upd');
  box.hidden = false;
  box.innerHTML = '<div><b>Version ' + esc(reply.version) + ' is ready</b><br>' +
    'Your downloads pause and carry on after.</div>' +
    '<button class="btn pri" id="b-update">Update now</button>';
  const button = $('b-update');
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = 'Updating…';
    try {
      await invoke('install_update');
    } catch {
      button.disabled = false;
      button.textContent = 'Try again';
    }
  });
}

// ---- Extension guide ------------------------------------------------------------

function stopGuidePoll() {
  if (guideTimer !== null) clearInterval(guideTimer);
  guideTimer = null;
}

async function guideTick() {
  const status = await invoke('extension_status');
  const state = $('ext-state');
  if (status.connected === true) {
    state.textContent = 'Connected. You can now use the green Zuvant button on any page.';
    state.classList.add('ok');
  } else {
    state.textContent = 'Waiting for the extension…';
    state.classList.remove('ok');
  }
}

async function openGuide() {
  const status = await invoke('extension_status');
  const folder = text(status.folder);
  $('ext-folder').textContent = folder;
  $('ext-copy-folder').onclick = (e) => copy(folder, e.currentTarget);
  const dialog = $('ext');
  if (!dialog.open) dialog.showModal();
  await guideTick();
  stopGuidePoll();
  // The guide may have been closed while the first tick was under way: poll only while open. A
  // tick that finds it closed stops the poll itself, whether or not its close event has come.
  if (dialog.open) {
    guideTimer = setInterval(() => {
      if (dialog.open) quietly(guideTick());
      else stopGuidePoll();
    }, 2000);
  }
}

function copy(value, button) {
  let writing;
  try {
    writing = navigator.clipboard.writeText(value);
  } catch {
    return;
  }
  writing.then(() => {
    button.textContent = 'Copied';
    setTimeout(() => { button.textContent = 'Copy'; }, 1500);
  }, () => {});
}

// ---- Review prompt ----------------------------------------------------------------

function maybeAsk() {
  if (isSet(ASKED, true) || document.querySelector('.ask') || count('done') < 3) return;
  const box = document.createElement('div');
  box.className = 'ask';
  box.innerHTML = '<span>Is Zuvant Downloader helping you? A review helps other people find it.</span>' +
    '<button class="btn" data-ask="no">Not now</button>' +
    '<button class="btn pri" data-ask="yes">Write a review</button>';
  box.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-ask]');
    if (!b) return;
    setKey(ASKED);
    if (b.dataset.ask === 'yes') quietly(invoke('open_review'));
    box.remove();
  });
  $('list').before(box);
}

// ---- Start-up ------------------------------------------------------------------------

async function startPage() {
  document.addEventListener('click', (e) => quietly(onPageClick(e)));
  $('add').addEventListener('close', () => quietly(onAddClose()));
  $('q').addEventListener('input', onSearchInput);
  $('list').addEventListener('scroll', onListScroll, { passive: true });
  window.addEventListener('resize', onListScroll);
  $('ext').addEventListener('close', stopGuidePoll);
  $('ext-later').addEventListener('click', () => $('ext').close());
  $('ext-done').addEventListener('click', () => {
    setKey(GUIDE);
    $('ext').close();
  });
  const first = document.querySelector('[data-copy]');
  first.addEventListener('click', () => copy(first.dataset.copy, first));

  // Subscribe before the first list, so that no change between the two is lost.
  await listen('jobs', onJobs);
  jobs = await invoke('list');
  if (!jobs.some((j) => groupOf(j) === 'active') && jobs.some((j) => groupOf(j) === 'done')) view = 'done';
  render();

  tools = await invoke('tools');
  fillEngines();

  maybeAsk();

  if (!tools.test && !isSet(GUIDE, false)) {
    const status = await invoke('extension_status');
    if (!status.connected) await openGuide();
  }

  if (!tools.test) invoke('check_update').then(showUpdate, () => {});
}

quietly(startPage());
