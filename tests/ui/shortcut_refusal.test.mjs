// A stored chord the desktop already holds, in Chromium against the real executable on a private
// X desktop (Xvfb, openbox, a session bus): the start refuses Alt+Space, which is openbox's window
// menu key, and the General page's row says so with the key monitor's reason; arming a free chord
// takes the reason away on the open page.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp, until } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const helpers = [];
process.on('exit', () => helpers.forEach((p) => p.exitCode === null && p.kill('SIGKILL')));
// The helpers in the reverse order of their start, each waited for.
const stopHelpers = async () => {
  for (const p of helpers.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    const ended = new Promise((resolve) => p.once('exit', resolve));
    p.kill('SIGTERM');
    await ended;
  }
};

// The first line a helper writes on `stream`.
const firstLine = (stream) =>
  new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (b) => {
      text += b;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    stream.on('end', () => reject(new Error('the helper ended before it said where it is')));
  });

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
  stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
});
helpers.push(xvfb);
const display = `:${await firstLine(xvfb.stdio[3])}`;
const onDisplay = { ...process.env, DISPLAY: display };
const startWm = () => {
  const wm = spawn('openbox', ['--sm-disable'], { env: onDisplay, stdio: ['ignore', 'ignore', 'pipe'] });
  wm.log = '';
  wm.stderr.on('data', (b) => (wm.log += b));
  helpers.push(wm);
  return wm;
};
let wm = startWm();
const rootHas = (property) => {
  try {
    return execFileSync('xprop', ['-root', property], { env: onDisplay }).toString().includes('0x');
  } catch {
    return false;
  }
};
const ended = (p) => p.exitCode !== null || p.signalCode !== null;
// Openbox grabs its keys before it manages its first window: once one is managed, Alt+Space is
// held. The window is opened once openbox is there to manage it; a window manager or probe that
// ended on the way is started again, and a failure says what each did.
const states = [];
const restartIfEnded = () => {
  if (!ended(wm)) return;
  states.push(`openbox ended (${wm.exitCode ?? wm.signalCode}): ${wm.log.trim()}`);
  wm = startWm();
};
await until(async () => {
  restartIfEnded();
  return rootHas('_NET_SUPPORTING_WM_CHECK');
}, 'openbox to start', { seen: () => [...states, `openbox runs: ${wm.log.trim()}`] });
let probe = null;
await until(async () => {
  restartIfEnded();
  // A probe mapped while openbox was still starting can stay unmanaged: after 5 s another one
  // is opened.
  if (probe && !ended(probe) && Date.now() - probe.startedAt > 5000) {
    states.push('the probe was not managed within 5 s');
    probe.kill();
  }
  if (!probe || ended(probe) || probe.killed) {
    if (probe && !probe.killed) states.push(`the probe ended (${probe.exitCode ?? probe.signalCode})`);
    probe = spawn('xmessage', ['-geometry', '+0+0', 'ready'], { env: onDisplay, stdio: 'ignore' });
    probe.startedAt = Date.now();
    helpers.push(probe);
  }
  return rootHas('_NET_CLIENT_LIST');
}, 'openbox to manage a window', {
  seen: () => {
    let tree = '';
    try {
      tree = execFileSync('xwininfo', ['-root', '-children'], { env: onDisplay }).toString();
    } catch (e) {
      tree = `xwininfo failed: ${e.message}`;
    }
    return [...states, `openbox: ${wm.log.trim()}`, tree];
  },
});
probe.kill();
const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
helpers.push(bus);
const busAddress = await firstLine(bus.stdout);

const taken = {
  id: 'transcribe', name: 'Transcribe', description: 'Converts your speech into text.',
  default_binding: 'ctrl+alt+space', current_binding: 'alt+space',
};
const prepare = (home) => {
  const data = join(home, '.local', 'share', 'app.tivok.derizur');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'settings_store.json'),
    JSON.stringify({ settings: { onboarding_completed: true, bindings: { transcribe: taken } } }));
  return { DBUS_SESSION_BUS_ADDRESS: busAddress, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1', TIVOK_FAKE_AUDIO: '1' };
};

const { browser, url, token, stop } = await startApp({ prepare, display });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  await page.click('[data-section="general"]');
  const row = (id) => page.locator(`[data-testid="shortcut-${id}"]`);
  const reason = row('transcribe').locator('[role="alert"]');
  await reason.waitFor();
  assert.match(await reason.innerText(),
    /Alt\+Space is taken by another program on this desktop \(a window manager or desktop shortcut\), which would get the keys too; choose another shortcut/);
  for (const id of ['handsfree', 'command', 'paste_last', 'memo'])
    assert.equal(await row(id).locator('[role="alert"]').count(), 0, `${id} is armed and says nothing`);
  await page.screenshot({ path: join(shots, 'general-shortcut-refused.png'), fullPage: true });

  // A free chord armed while the page is open: the backend's event takes the reason away.
  const changed = await invokeIn(page, 'change_binding', { id: 'transcribe', binding: 'ctrl+alt+space' });
  assert.equal(changed.value?.success, true, JSON.stringify(changed));
  await until(async () => (await reason.count()) === 0, 'the reason to go');
  assert.deepEqual(pageErrors, []);
  console.log(`shortcut refusal: ok (screenshot in ${shots})`);
} finally {
  await stop();
  await stopHelpers();
}
