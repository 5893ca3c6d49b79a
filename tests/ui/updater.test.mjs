// The footer's version and update control in Chromium against the real executable, whose updater
// reads a manifest on a loopback server: up to date, an update on offer, its download with
// progress, the installed file and the restart, and a download whose signature is not ours.
// The key pair is made here with the minisign tool.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, until } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const work = mkdtempSync(join(tmpdir(), 'tivok-update-'));
const keyFile = join(work, 'maker.key');
const pubFile = join(work, 'maker.pub');
execFileSync('minisign', ['-G', '-W', '-f', '-p', pubFile, '-s', keyFile], { stdio: 'ignore' });
const installed = join(work, 'tivok-derizur');
writeFileSync(installed, 'the running version', { mode: 0o755 });

// What the server offers; a held download sends its first half and waits for release().
let manifest = { version: '1.0.30', platforms: {} };
let payload = Buffer.alloc(0);
let hold = null;
const holdDownload = () => {
  let release;
  const released = new Promise((r) => (release = r));
  let reached;
  const halfSent = new Promise((r) => (reached = r));
  hold = { released, reached };
  return { release, halfSent };
};
const server = createServer(async (req, res) => {
  if (req.url === '/latest.json') return res.end(JSON.stringify(manifest));
  if (req.url !== '/tivok.bin') return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
  const body = payload;
  const h = hold;
  hold = null;
  if (!h) return res.end(body);
  const half = Math.floor(body.length / 2);
  res.write(body.subarray(0, half), () => h.reached());
  await h.released;
  res.end(body.subarray(half));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// Publishes `bytes` as `version`, signed with the key; `served` is what the download then gives.
function publish(version, bytes, served = bytes) {
  const file = join(work, 'tivok.bin');
  writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', keyFile, '-m', file, '-t', `tivok-derizur ${version}`], { stdio: 'ignore' });
  const signature = readFileSync(`${file}.minisig`).toString('base64');
  manifest = { version, notes: 'Kinder.', platforms: { 'linux-x86_64': { url: `${base}/tivok.bin`, signature } } };
  payload = served;
}

const prepare = () => ({
  TIVOK_UPDATE_ENDPOINT: `${base}/latest.json`,
  TIVOK_UPDATE_PUBKEY: readFileSync(pubFile).toString('base64'),
  TIVOK_UPDATE_TARGET: installed,
});
const { browser, url, token, stop } = await startApp({ prepare });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 900, height: 600 });
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), update_checks_enabled: true, onboarding_completed: true } });
  });
  // The restart would replace this very process: the run records it instead.
  const restarts = [];
  const restart = (r) => {
    restarts.push(Date.now());
    r.fulfill({ json: null });
  };
  await page.route('**/ipc/plugin:process%7Crestart', restart);
  await page.route('**/ipc/plugin:process|restart', restart);

  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  const control = page.locator('[data-testid="update-control"]');
  const state = async () => control.evaluate((e) => [e.tagName, e.textContent]);
  const untilState = (tag, text) => until(async () => {
    const [t, x] = await state();
    return t === tag && (text instanceof RegExp ? text.test(x) : x === text);
  }, `the update control ${tag} ${text}`, { seen: state });

  // The version as the executable reports it.
  await page.locator('[data-testid="app-version"]', { hasText: 'v1.0.30' }).waitFor();

  // The same version on the server: the automatic check offers nothing; an asked-for one says so.
  await untilState('BUTTON', 'Check for updates');
  await control.click();
  await untilState('SPAN', 'Up to date');
  await untilState('BUTTON', 'Check for updates');

  // A newer version: offered, then downloaded with progress, installed over the file, restarted.
  const first = Buffer.alloc(600_000, 7);
  for (let i = 0; i < first.length; i += 997) first[i] = i & 0xff;
  publish('1.0.31', first);
  await control.click();
  await untilState('BUTTON', 'Update available');
  const { release, halfSent } = holdDownload();
  await control.click();
  await halfSent;
  await untilState('SPAN', /^Downloading\.\.\. [ \d]{3}%$/);
  const percent = Number((await state())[1].match(/(\d+)%/)[1]);
  assert.ok(percent > 0 && percent < 100, `part of the download: ${percent}%`);
  await page.locator('.app-footer .progress-bar').waitFor();
  await page.locator('.app-footer').screenshot({ path: join(shots, 'footer-downloading.png') });
  assert.equal(readFileSync(installed, 'utf8'), 'the running version', 'nothing is replaced before the download is complete');
  release();
  await until(() => restarts.length === 1, 'the restart after the install');
  assert.ok(readFileSync(installed).equals(first), 'the installed file is the download');
  await untilState('BUTTON', 'Update available');

  // A download that is not what was signed: nothing replaced, no restart, the update still offered.
  const tampered = Buffer.from(first);
  tampered[4321] ^= 0x40;
  publish('1.0.32', first, tampered);
  await control.click();
  await until(() => consoleErrors.some((e) => e.startsWith('Failed to install update:')), 'the install failure in the console', { seen: () => consoleErrors });
  assert.match(consoleErrors.find((e) => e.startsWith('Failed to install update:')), /not signed by our key/);
  await untilState('BUTTON', 'Update available');
  assert.equal(restarts.length, 1);
  assert.ok(readFileSync(installed).equals(first));

  // When the version cannot be read, the footer says so rather than inventing one.
  const unread = await browser.newPage();
  await unread.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true } });
  });
  const refuse = (r) => r.fulfill({ status: 500, json: { error: 'no version' } });
  await unread.route('**/ipc/plugin:app%7Cversion', refuse);
  await unread.route('**/ipc/plugin:app|version', refuse);
  await unread.goto(`${url}/`);
  await unread.locator('[data-testid="app-version"]', { hasText: 'v?' }).waitFor();

  assert.deepEqual(pageErrors, []);
  console.log(`updater: ok (screenshot in ${shots})`);
} finally {
  await stop();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
