// Drives the running application's interface transport from headless Chromium: a page of the
// application calls registered commands; a page of another origin, or a call without the token,
// is refused.
import { createServer } from 'node:http';
import assert from 'node:assert/strict';
import { startApp } from './app.mjs';

const { browser, url, token, stop } = await startApp();
let foreign;
try {
  const context = browser;
  const page = await context.newPage();
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');

  // Commands through the page's own call layer, as the interface makes them.
  const results = await page.evaluate(async () => {
    const invoke = async (command, args) => {
      const res = await fetch(`/ipc/${command}`, {
        method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Tivok-Window': window.__TIVOK_WINDOW__ || 'main' },
        body: args === undefined ? '' : JSON.stringify(args),
      });
      const body = await res.json().catch(() => null);
      if (res.ok) return body;
      if (res.status === 422) throw body?.error;
      throw new Error(body?.error ?? `HTTP ${res.status}`);
    };
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error?.message ?? error) }));
    const out = {};
    out.portable = await settle(invoke('is_portable'));
    out.screen = await settle(invoke('update_screen_context', { enabled: true }));
    out.settings = await settle(invoke('get_app_settings'));
    out.laptop = await settle(invoke('is_laptop'));
    out.level = await settle(invoke('set_log_level', { level: 'loud' }));
    out.unknown = await settle(invoke('Is_portable'));
    const bare = await fetch('/ipc/is_portable', { method: 'POST', credentials: 'omit', headers: { 'X-Tivok-Window': 'main' } });
    out.withoutToken = bare.status;
    window.__TIVOK_WINDOW__ = 'recording_overlay';
    out.overlayCancel = await settle(invoke('cancel_operation'));
    out.overlayLogDir = await settle(invoke('get_log_dir_path'));
    return out;
  });
  assert.deepEqual(results.portable, { value: false });
  assert.deepEqual(results.screen, { value: null });
  assert.equal(results.settings.value.screen_context, true);
  assert.equal(typeof results.laptop.value, 'boolean');
  assert.match(results.level.error, /^invalid args `level` for command `set_log_level`: unknown variant `loud`/);
  assert.equal(results.unknown.error, 'Command Is_portable not found');
  assert.equal(results.withoutToken, 403);
  assert.deepEqual(results.overlayCancel, { value: null });
  assert.equal(results.overlayLogDir.error, 'window `recording_overlay` may not call `get_log_dir_path`');

  // A page of another origin: its request carries the cookie (same site) but not our Origin.
  foreign = createServer((_, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const refused = other.waitForResponse((r) => r.url().includes('/ipc/update_screen_context'));
  await other.evaluate((target) => fetch(`${target}/ipc/update_screen_context`, {
    method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify({ enabled: false }),
  }).catch(() => null), url);
  assert.equal((await refused).status(), 403);
  const check = await context.newPage();
  await check.goto(`${url}/`);
  const settings = await check.evaluate(async () => (await fetch('/ipc/get_app_settings', {
    method: 'POST', headers: { 'X-Tivok-Window': 'main' } })).json());
  assert.equal(settings.screen_context, true, 'the foreign page changed a setting');
  console.log('browser transport: ok');
} finally {
  foreign?.close();
  await stop();
}
