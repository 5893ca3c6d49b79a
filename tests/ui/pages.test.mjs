// The interface pages in Chromium against the real executable: assets out of the embedded
// table, the main page in each theme and look and in Hebrew, the fonts, and the overlay page.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { invokeIn, startApp } from './app.mjs';

const root = join(import.meta.dirname, '..', '..');
const dist = join(root, 'ui', 'dist');
const shots = process.env.TIVOK_UI_EVIDENCE ?? join(root, 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const { browser, url, token, stop } = await startApp();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 570 });
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');

  // Every file of the build comes back byte for byte, with the policy header.
  for (const file of files(dist)) {
    const path = '/' + relative(dist, file).split('\\').join('/');
    const res = await page.request.get(`${url}${path}`);
    assert.equal(res.status(), 200, path);
    assert.ok((await res.body()).equals(readFileSync(file)), `${path} differs from the build`);
    assert.match(res.headers()['content-security-policy'], /script-src 'self'/, path);
    if (path.endsWith('.woff2') || path.endsWith('.woff')) assert.equal(res.headers()['content-type'], 'application/font-woff', path);
    if (path.endsWith('.js')) assert.equal(res.headers()['content-type'], 'text/javascript', path);
  }
  const deep = await page.request.get(`${url}/settings/general`);
  assert.equal(deep.status(), 200);
  assert.equal(await deep.text(), readFileSync(join(dist, 'index.html'), 'utf8'));

  const tokens = async () => page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    const get = (n) => s.getPropertyValue(n).trim();
    return {
      theme: document.documentElement.getAttribute('data-theme'),
      look: document.documentElement.getAttribute('data-look'),
      text: get('--color-text'),
      background: get('--color-background'),
      accent: get('--color-logo-primary'),
      body: getComputedStyle(document.body).backgroundColor,
    };
  });
  // The settings commands for theme, look and language are not served yet: the real settings
  // answer is patched with the choice under test on its way to the pages.
  const choice = { onboarding_completed: true };
  const patchSettings = (p) =>
    p.route('**/ipc/get_app_settings', async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, json: { ...(await res.json()), ...choice } });
    });
  await patchSettings(page);
  const setAndReload = async (key, value) => {
    choice[key] = value;
    await page.reload();
    await page.waitForSelector('.main-view[data-loading="false"]');
  };

  const looks = [
    ['light', 'diary', { text: '#1b1810', background: '#f4f0e5', accent: '#315c4a', body: 'rgb(244, 240, 229)' }],
    ['dark', 'diary', { text: '#f1ece0', background: '#16140f', accent: '#5e9b7e', body: 'rgb(22, 20, 15)' }],
    ['light', 'ink', { text: '#1f1b12', background: '#f7f2e6', accent: '#2f7a5c', body: 'rgb(247, 242, 230)' }],
    ['dark', 'ink', { text: '#ece6d6', background: '#14110b', accent: '#8fd1b3', body: 'rgb(20, 17, 11)' }],
  ];
  for (const [theme, look, expected] of looks) {
    await setAndReload('theme', theme);
    await setAndReload('look', look);
    await page.waitForFunction(([t, l]) => document.documentElement.dataset.theme === t && document.documentElement.dataset.look === l, [theme, look]);
    assert.deepEqual(await tokens(), { theme, look, ...expected }, `${theme} ${look}`);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `main-${look}-${theme}.png`) });
  }
  // The stored choice is applied before the settings answer: local storage holds it.
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.theme')), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('tivok.look')), 'ink');

  // Each face loads from the table and is usable.
  const faces = await page.evaluate(async () => {
    const list = ['16px "Hanken Grotesk Variable"', '16px "Newsreader Variable"', 'italic 16px "Newsreader Variable"',
      '16px "Geist Mono Variable"', 'italic 16px "IM Fell English"', '16px "Homemade Apple"'];
    const out = {};
    for (const f of list) {
      await document.fonts.load(f, 'Tivok');
      out[f] = document.fonts.check(f, 'Tivok');
    }
    return out;
  });
  for (const [face, ok] of Object.entries(faces)) assert.equal(ok, true, face);

  // Hebrew: right to left on the document and the main view.
  await setAndReload('look', 'diary');
  await setAndReload('theme', 'light');
  await setAndReload('app_language', 'he');
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'he');
  assert.equal(await page.evaluate(() => document.querySelector('.main-view').getAttribute('dir')), 'rtl');
  await page.screenshot({ path: join(shots, 'main-hebrew.png') });

  // The overlay page, fed its events through the page's event stream.
  const overlay = await browser.newPage();
  await overlay.setViewportSize({ width: 400, height: 120 });
  overlay.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await patchSettings(overlay);
  let frames = [];
  await overlay.route('**/ipc/events*', (route) =>
    route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
      body: 'retry: 600000\n\n' + frames.map((f) => `data: ${JSON.stringify(f)}\n\n`).join(''),
    }));
  const openOverlay = async (events) => {
    frames = events;
    await overlay.goto(`${url}/src/overlay/index.html`);
  };
  const card = () => overlay.locator('[data-testid="overlay-card"]');
  const live = [
    { event: 'show-overlay', payload: 'streaming' },
    { event: 'recording-ready', payload: null },
    { event: 'mic-level', payload: [0.9, 0.7, 0.5, 0.8, 1, 0.6, 0.4, 0.7, 0.9, 0, 0, 0, 0, 0, 0, 0] },
    { event: 'stream-text-event', payload: { committed: 'Dear diary, today the overlay', tentative: 'spoke back' } },
  ];
  for (const theme of ['light', 'dark']) {
    choice.theme = theme;
    choice.app_language = 'en';
    await openOverlay(live);
    await card().waitFor();
    await overlay.waitForFunction(() => document.querySelector('.overlay-card').getBoundingClientRect().width === 392);
    assert.match(await card().innerText(), /Dear diary, today the overlay spoke back/);
    assert.equal(await overlay.evaluate(() => document.documentElement.dataset.theme), theme);
    await overlay.screenshot({ path: join(shots, `overlay-live-${theme}.png`), omitBackground: true });
  }
  await openOverlay([{ event: 'show-overlay', payload: 'transcribing' }]);
  await card().waitFor();
  assert.match(await card().innerText(), /Transcribing\.\.\./);
  await overlay.waitForFunction(() => document.querySelector('.overlay-card').getBoundingClientRect().width === 216);
  await overlay.screenshot({ path: join(shots, 'overlay-transcribing.png'), omitBackground: true });

  // Until the microphone delivers, the card says that it is starting, not that it records.
  for (const mode of ['recording', 'streaming']) {
    await openOverlay([{ event: 'show-overlay', payload: mode }]);
    await card().waitFor();
    assert.match(await card().innerText(), /Starting microphone\.\.\./);
    assert.equal(await overlay.locator('.overlay-meter').count(), 0);
    await overlay.waitForFunction(() => document.querySelector('.overlay-card').getBoundingClientRect().width === 216);
  }
  await overlay.screenshot({ path: join(shots, 'overlay-starting.png'), omitBackground: true });

  // The level meter: nine bars drawn from the smoothed levels of the first nine bands.
  const bands = [0.9, 0.7, 0.5, 0.8, 1, 0.6, 0.4, 0.7, 0.9, 1, 1, 1, 1, 1, 1, 1];
  await openOverlay([
    { event: 'show-overlay', payload: 'recording' },
    { event: 'recording-ready', payload: null },
    { event: 'mic-level', payload: bands },
    { event: 'mic-level', payload: bands },
  ]);
  await card().waitFor();
  const expected = bands.slice(0, 9).map((x) => Math.max(3, Math.min(18, 3 + Math.pow(x * 0.3 * 1.7, 0.7) * 15)));
  await overlay.waitForFunction(
    (want) => {
      const bars = [...document.querySelectorAll('.overlay-meter[data-ready="true"] .overlay-bar')];
      return bars.length === want.length && bars.every((b, i) => Math.abs(b.getBoundingClientRect().height - want[i]) < 0.3);
    },
    expected,
  );
  await overlay.screenshot({ path: join(shots, 'overlay-recording.png'), omitBackground: true });

  choice.app_language = 'he';
  await openOverlay(live);
  await card().waitFor();
  assert.equal(await overlay.evaluate(() => document.querySelector('.overlay-stage').getAttribute('dir')), 'rtl');
  await overlay.screenshot({ path: join(shots, 'overlay-hebrew.png'), omitBackground: true });

  // The cancel control reaches the backend as the overlay window.
  const cancelled = overlay.waitForResponse((r) => r.url().endsWith('/ipc/cancel_operation'));
  await overlay.getByRole('button', { name: 'cancel' }).click();
  assert.equal((await cancelled).status(), 200);

  // A hide right after a show keeps the card away.
  await openOverlay([{ event: 'show-overlay', payload: 'recording' }, { event: 'hide-overlay', payload: null }]);
  await overlay.waitForFunction(() => document.querySelector('.overlay-stage') !== null);
  await overlay.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await invokeIn(overlay, 'get_app_settings', undefined, 'recording_overlay');  // after the show's own reads
  assert.equal(await card().count(), 0);

  const blocked = consoleErrors.filter((e) => /Content Security Policy/i.test(e));
  assert.deepEqual(blocked, [], 'the pages need nothing the policy refuses');
  console.log(`interface pages: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
