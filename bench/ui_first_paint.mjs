// First paint of the main window's page (a returning user's, on Today) and the load of the
// overlay's page: Chromium loads them
// from the executable's embedded table over the loopback transport, with a fresh cache each round.
// Prints the median times and the size of the scripts each page loads at start.
//   taskset -c 0,1 env TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_first_paint.mjs [rounds]
// Measured on 2 pinned cores beside the machine's load, 9 rounds, two runs each, interleaved:
//   all 38 tables in a 2.2 MB shared chunk: main load 1010-1071 ms, first paint 1480-1496 ms,
//     2334 kB of script; overlay load 884-1153 ms, 2137 kB
//   English only, other languages and pages on demand: main load 552-599 ms, first paint
//     808-920 ms, 566 kB; overlay load 491-522 ms, 416 kB
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp } from '../tests/ui/app.mjs';

const rounds = Number(process.argv[2] ?? 15);
// A returning user: a model (a placeholder file, chosen without loading it) marks the onboarding
// done, so every round shows the main view on Today, as every start after the first does.
const prepare = (home) => {
  const models = join(home, '.local', 'share', 'app.tivok.derizur', 'models');
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, 'notebook-voice.bin'), 'not a model');
};
const { browser, url, token, stop } = await startApp({ prepare });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One fresh load of `path`; `ready` is the selector the page shows once drawn; `painted` waits
// for the first contentful paint as well (the hidden overlay paints nothing).
async function round(path, ready, painted = false) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await page.goto(`${url}${path}`, { waitUntil: 'load' });
  await page.waitForSelector(ready, { state: 'attached' });
  if (painted) await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    const scripts = performance.getEntriesByType('resource').filter((r) => r.initiatorType === 'script' || r.name.endsWith('.js'));
    return {
      load: nav.loadEventStart,
      paint: fcp ? fcp.startTime : NaN,
      ready: performance.now(),
      bytes: scripts.reduce((n, r) => n + (r.decodedBodySize || 0), 0) + 0,
    };
  });
  await page.close();
  return t;
}

try {
  const warm = await browser.newPage();
  await warm.goto(`${url}/?token=${token}`);  // sets the cookie
  await invokeIn(warm, 'set_model_unload_timeout', { timeout: 'immediately' });
  const chosen = await invokeIn(warm, 'set_active_model', { modelId: 'notebook-voice' });
  if (chosen.error) throw new Error(`no model to choose: ${chosen.error}`);
  await warm.close();
  const main = [], overlay = [];
  for (let i = 0; i < rounds; ++i) {
    main.push(await round('/', '.app-sidebar', true));
    overlay.push(await round('/src/overlay/index.html', '.overlay-stage'));
  }
  const pick = (xs, k) => median(xs.map((x) => x[k])).toFixed(1);
  console.log(`main page over ${rounds} rounds (median): load event ${pick(main, 'load')} ms, ` +
    `first contentful paint ${pick(main, 'paint')} ms, drawn ${pick(main, 'ready')} ms, ` +
    `scripts ${(median(main.map((x) => x.bytes)) / 1024).toFixed(0)} kB`);
  console.log(`overlay page over ${rounds} rounds (median): load event ${pick(overlay, 'load')} ms, ` +
    `drawn ${pick(overlay, 'ready')} ms, scripts ${(median(overlay.map((x) => x.bytes)) / 1024).toFixed(0)} kB`);
} finally {
  await stop();
}
