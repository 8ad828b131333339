// Shared test rig: serves the page files with the real security policy on 127.0.0.1, starts Debian's
// Chromium through playwright-core, and runs the real bridge script (src/bridge.js) over a
// scriptable fake of the window's side: its message channel, and the events it sends.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const nodeTest = require('node:test');
const { chromium } = require('playwright-core');

const SRC = path.resolve(__dirname, '../../src');
const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// 2024-05-10 15:00:00 UTC: the page's clock in every test (the browser runs in UTC).
const NOW = 1715353200;

// The bridge script as the build writes it: each "@name@" becomes the value of that constant in
// the shell's header.
function bridgeScript() {
  const header = fs.readFileSync(path.resolve(__dirname, '../../app/src/shell/web_page.h'), 'utf8');
  const names = {};
  const text = fs.readFileSync(path.join(SRC, 'bridge.js'), 'utf8').replace(/@(k[A-Za-z]+)@/g, (_, name) => {
    const m = header.match(new RegExp('std::string_view ' + name + ' = "([A-Za-z0-9@_.-]+)";'));
    if (!m) throw new Error('web_page.h does not define ' + name);
    names[name] = m[1];
    return m[1];
  });
  return { text, channel: names.kCommandChannel, listAgain: names.kListAgainCommand };
}

function scriptHashSource() {
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(SRC, 'app.js'))).digest('base64');
  return "'sha256-" + digest + "'";
}

function policy() {
  return BASE_POLICY + ' ' + scriptHashSource();
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const FILES = new Set(['/index.html', '/app.js', '/app.css']);

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method !== 'GET' || !FILES.has(url.pathname)) {
      res.writeHead(404).end();
      return;
    }
    const body = fs.readFileSync(path.join(SRC, url.pathname));
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(url.pathname)],
      'Content-Security-Policy': policy(),
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Replies of the fake shell when a test sets none. A reply is { value }, { error } (a rejection with
// that text) or { hold: true } (never answered until the test releases it); an array is a queue
// whose last entry stays.
const DEFAULT_REPLIES = {
  list: { value: [] },
  tools: { value: { ffmpeg: '/usr/bin', test: true, version: '0.3.3', ytdlp: '/usr/bin/yt-dlp' } },
  settings: { value: { folder: '/home/ann/Downloads/Zuvant', connections: 16, at_once: 3 } },
  save_settings: { value: null },
  add_links: { value: 0 },
  pause: { value: null },
  resume: { value: null },
  remove: { value: null },
  pause_all: { value: null },
  resume_all: { value: null },
  clear_finished: { value: null },
  reveal: { value: null },
  open_review: { value: null },
  check_update: { value: null },
  install_update: { error: 'Already up to date' },
  show_extension: { value: null },
  extension_status: { value: { connected: false, folder: '/opt/zuvant/extension' } },
};

// Runs in the page before the bridge script and app.js (page.addInitScript): the window's side of
// the bridge. Commands posted on the channel are recorded with their arguments and answered from
// the replies; list events are sent as the window sends them (the whole list first, then the
// items that changed, and the order when it changed), and sent whole again when the page asks.
function installFake(config) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const replies = clone(config.replies);
  const held = [];
  const calls = [];
  const violations = [];
  const lists = new Map();  // event -> { list, items: [[key, text]] } as the page was last sent it

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });

  if (config.storage === 'broken') {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() { throw new DOMException('Storage is disabled', 'SecurityError'); },
    });
  } else if (config.storage) {
    for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
  }
  if (config.clipboard === 'reject') {
    Clipboard.prototype.writeText = () => Promise.reject(new DOMException('Denied', 'NotAllowedError'));
  }

  function next(cmd) {
    const r = replies[cmd];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  }

  // A reply as the window gives it: the value as JSON text, or a rejection with the error text.
  function answer(r, resolve, reject) {
    if ('error' in r) reject(new Error(r.error));
    else resolve(JSON.stringify(r.value));
  }

  function sendList(event, list) {
    const before = lists.get(event);
    const items = list.map((v) => [String(v.id), JSON.stringify(v)]);
    const whole = !before;
    let sameOrder = !whole && before.items.length === items.length;
    const byKey = new Map();
    if (!whole) for (const [key, text] of before.items) if (!byKey.has(key)) byKey.set(key, text);
    const changed = {};
    items.forEach(([key, text], i) => {
      let was;
      if (!whole && i < before.items.length && before.items[i][0] === key) {
        was = before.items[i][1];
      } else {
        sameOrder = false;
        was = byKey.get(key);
      }
      if (was !== text) changed[key] = JSON.parse(text);
    });
    lists.set(event, { list, items });
    const order = sameOrder ? null : JSON.stringify(items.map(([key]) => key));
    window.__ZUVANT__._deliverList(event, JSON.stringify(changed), order, whole);
  }

  const handler = {
    postMessage(message) {
      if (message.command === config.listAgain) {
        const last = lists.get(message.args);
        if (last) {
          lists.delete(message.args);
          sendList(message.args, last.list);
        }
        return Promise.resolve('null');
      }
      calls.push({ cmd: message.command, args: JSON.parse(message.args) });
      const r = next(message.command);
      if (r === undefined) return Promise.reject(new Error('Command ' + message.command + ' not found'));
      return new Promise((resolve, reject) => {
        if (r.hold) held.push({ cmd: message.command, resolve, reject });
        else answer(r, resolve, reject);
      });
    },
  };
  window.webkit = { messageHandlers: { [config.channel]: handler } };

  window.__fake = {
    calls,
    violations,
    set(cmd, r) { replies[cmd] = clone(r); },
    emit(event, payload) {
      if (event === 'jobs') sendList(event, clone(payload));
      else window.__ZUVANT__._deliver(event, JSON.stringify(payload));
    },
    held(cmd) { return held.filter((h) => h.cmd === cmd).length; },
    release(cmd, r) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [h] = held.splice(i, 1);
      answer(r, h.resolve, h.reject);
    },
  };
}

let browser = null;

async function launch() {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: 30000,
  });
  const server = await startServer();
  return { browser, server, origin: 'http://127.0.0.1:' + server.address().port };
}

async function shutdown(rig) {
  if (!rig) return;
  await rig.browser.close();
  await new Promise((resolve) => rig.server.close(resolve));
}

// Opens the page in a fresh context (fresh local storage) with the fake shell and a fake clock.
// opts: replies (merged over the defaults), storage, clipboard, now (Unix seconds), block (paths to
// refuse), locale.
async function openPage(rig, opts = {}) {
  const context = await rig.browser.newContext({
    locale: opts.locale || 'en-US',
    timezoneId: 'UTC',
    viewport: { width: 1180, height: 760 },
  });
  context.setDefaultTimeout(10000);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  for (const p of opts.block || []) await page.route(rig.origin + p, (route) => route.abort());
  const bridge = bridgeScript();
  await page.addInitScript(installFake, {
    replies: { ...DEFAULT_REPLIES, ...(opts.replies || {}) },
    storage: opts.storage,
    clipboard: opts.clipboard,
    channel: bridge.channel,
    listAgain: bridge.listAgain,
  });
  await page.addInitScript({ content: bridge.text });
  // Time stands still from the start: timers fire only when a test runs the clock.
  const now = (opts.now || NOW) * 1000;
  await page.clock.install({ time: now - 60000 });
  await page.clock.pauseAt(now);
  await page.goto(rig.origin + '/index.html', { waitUntil: 'load' });
  return page;
}

async function closePage(page) {
  await page.context().close();
}

// Polls a page condition with real time, at most timeoutMs.
async function waitFor(page, fn, arg, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in ' + timeoutMs + ' ms: ' + fn.toString());
    await new Promise((r) => setTimeout(r, 20));
  }
}

const calls = (page, cmd) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
const emitJobs = (page, list) => page.evaluate((l) => window.__fake.emit('jobs', l), list);
const setReply = (page, cmd, r) => page.evaluate(([c, x]) => window.__fake.set(c, x), [cmd, r]);
const release = (page, cmd, r) => page.evaluate(([c, x]) => window.__fake.release(c, x), [cmd, r]);
const violations = (page) => page.evaluate(() => window.__fake.violations);
const textOf = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return e ? e.textContent : null;
}, sel);

// Every test and hook has its own time limit, so a stuck browser fails that test instead of the run.
const it = (name, fn) => nodeTest.it(name, { timeout: 30000 }, fn);
const before = (fn) => nodeTest.before(fn, { timeout: 60000 });
const afterEach = (fn) => nodeTest.afterEach(fn, { timeout: 30000 });
const after = (fn) => nodeTest.after(fn, { timeout: 30000 });

// The browser for one test file: started before its tests; after each test, the file's current
// page (as `slot.get()` gives it) must have had no script errors and is closed. Returns
// open(opts), which opens a page and makes it the current one through `slot.set`.
function usePages(slot) {
  let rig = null;
  before(async () => { rig = await launch(); });
  after(() => shutdown(rig));
  afterEach(async () => {
    const page = slot.get();
    if (page) {
      assert.deepEqual(page.errors, [], 'no script errors');
      await closePage(page);
    }
    slot.set(null);
  });
  return (opts) => openPage(rig, opts).then((p) => {
    slot.set(p);
    return p;
  });
}

// One job in its JSON form, every field present.
function job(fields) {
  return {
    id: 1, how: 'file', kind: 'file', url: 'https://example.org/file', title: '', group: '', site: '',
    folder: '/home/ann/Downloads/Zuvant', name: '', ext: '', height: 0, languages: [], subtitles: [],
    state: 'waiting', error: '', saved: '', done: 0, total: 0, speed: 0.0, eta: 0.0,
    parts: new Array(16).fill(0), connections: 0, phase: '', added: NOW - 3600, finished: 0,
    ...fields,
  };
}

module.exports = {
  it, before, after, afterEach, usePages, BASE_POLICY, NOW, SRC, launch, shutdown, openPage, closePage, waitFor, calls, emitJobs, setReply,
  release, violations, textOf, job, policy, scriptHashSource,
};
