// The native-messaging host as a real browser uses it: Debian's Chromium, headless, loads the
// test extension, finds the host through the manifest that the program's registration wrote,
// starts the program and passes it "hello" and "download". The host runs in test mode
// (ZUVANT_DATA_DIR is set for the browser), so it writes into a temporary data folder and starts
// no desktop program.
//
// Environment: ZUVANT_PROGRAM (the built program), ZUVANT_REGISTER_HOST (the tool that runs the
// registration for a given program path).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionSource = path.join(here, '..', 'extension');
const program = process.env.ZUVANT_PROGRAM;
const registerHost = process.env.ZUVANT_REGISTER_HOST;
const hostManifestName = 'com.zuvant.downloader.json';

// The id that Chromium gives an extension with this public key (base64 DER): the first 32 hex
// digits of the key's SHA-256, each digit 0-f written as a letter a-p.
function extensionId(publicKey) {
  const hex = crypto.createHash('sha256').update(Buffer.from(publicKey, 'base64')).digest('hex');
  return [...hex.slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

// A copy of the test extension with another public key (its private key is thrown away).
function otherExtension(dir) {
  fs.cpSync(extensionSource, dir, { recursive: true });
  const { publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const key = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  manifest.key = key;
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2));
  return extensionId(key);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvant-bridge-browser-'));
const home = path.join(root, 'home');
const config = path.join(root, 'config');
const data = path.join(root, 'data');
const appDir = path.join(root, 'app');
const installed = path.join(appDir, 'zuvant-downloader');
const ourManifest = JSON.parse(fs.readFileSync(path.join(extensionSource, 'manifest.json'), 'utf8'));
const ourId = extensionId(ourManifest.key);
let otherId;
let context;
// Each test and hook may take up to 3 minutes, so a stuck browser fails it instead of the run.
const limit = { timeout: 180000 };

before(async () => {
  assert.ok(program && registerHost, 'ZUVANT_PROGRAM and ZUVANT_REGISTER_HOST must be set');
  // The program as installed: its companion extension's files in "extension" beside it.
  fs.mkdirSync(appDir, { recursive: true });
  fs.copyFileSync(program, installed);
  fs.chmodSync(installed, 0o755);
  fs.cpSync(extensionSource, path.join(appDir, 'extension'), { recursive: true });
  otherId = otherExtension(path.join(root, 'other-extension'));

  // The registration as set-up runs it: not in test mode, for the installed program's path.
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: config };
  delete env.ZUVANT_DATA_DIR;
  env.XDG_DATA_HOME = path.join(root, 'share');
  execFileSync(registerHost, [installed], { env, stdio: 'inherit', timeout: 30000 });

  const extensions = [extensionSource, path.join(root, 'other-extension')].join(',');
  context = await chromium.launchPersistentContext(path.join(config, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: false, // given below as --headless=new
    ignoreDefaultArgs: ['--disable-extensions'], // Playwright adds it by default
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--disable-extensions-except=${extensions}`,
      `--load-extension=${extensions}`,
    ],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: config, ZUVANT_DATA_DIR: data },
    timeout: 60000,
  });
}, limit);

after(async () => {
  await context?.close();
  fs.rmSync(root, { recursive: true, force: true });
}, limit);

async function extensionPage(id) {
  const page = await context.newPage();
  await page.goto(`chrome-extension://${id}/bridge.html`);
  assert.equal(await page.evaluate(() => chrome.runtime.id), id);
  return page;
}

test('the registration wrote the manifest where Chromium looks for it', limit, () => {
  const file = path.join(config, 'chromium', 'NativeMessagingHosts', hostManifestName);
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(manifest, {
    allowed_origins: [`chrome-extension://${ourId}/`],
    description: 'Zuvant Downloader',
    name: 'com.zuvant.downloader',
    path: installed,
    type: 'stdio',
  });
});

test('hello names both versions and records the time', limit, async () => {
  const page = await extensionPage(ourId);
  const before = Math.floor(Date.now() / 1000);
  const reply = await page.evaluate(() => hello());
  const after = Math.floor(Date.now() / 1000);
  assert.deepEqual(reply, { app: '0.3.3', extension: ourManifest.version, ok: true });
  const seen = fs.readFileSync(path.join(data, 'extension-seen'), 'utf8');
  assert.match(seen, /^[0-9]+$/);
  assert.ok(Number(seen) >= before && Number(seen) <= after, seen);
  await page.close();
});

test('download leaves one private hand-over file in the inbox', limit, async () => {
  const page = await extensionPage(ourId);
  const offer = {
    page: { url: 'https://site.example/list', title: 'Café "list"' },
    items: [{ url: 'https://site.example/a.zip', name: 'a', height: 720, needsApp: false }],
    headers: { referer: 'https://site.example/' },
    cookies: [{ domain: '.site.example', path: '/', name: 'sid', value: 's\\1', secure: true, expires: 1.5 }],
  };
  assert.deepEqual(await page.evaluate((o) => download(o), offer), { ok: true });
  const inbox = path.join(data, 'inbox');
  const names = fs.readdirSync(inbox);
  assert.equal(names.length, 1, names.join(' '));
  assert.match(names[0], /^[1-9][0-9]*-[1-9][0-9]*\.json$/);
  assert.equal(
    fs.readFileSync(path.join(inbox, names[0]), 'utf8'),
    '{"cookies":[{"domain":".site.example","expires":1.5,"name":"sid","path":"/","secure":true,' +
      '"value":"s\\\\1"}],"headers":{"referer":"https://site.example/"},"items":[{"height":720,' +
      '"name":"a","needsApp":false,"url":"https://site.example/a.zip"}],"page":{"title":' +
      '"Café \\"list\\"","url":"https://site.example/list"},"type":"download"}',
  );
  assert.equal(fs.statSync(inbox).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(inbox, names[0])).mode & 0o777, 0o600);
  await page.close();
});

test('the browser refuses an extension with another id', limit, async () => {
  assert.notEqual(otherId, ourId);
  const page = await extensionPage(otherId);
  await assert.rejects(page.evaluate(() => hello()), /Access to the specified native messaging host is forbidden/);
  await page.close();
});
