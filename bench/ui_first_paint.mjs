// First paint of the main window's page and the load of the overlay's page: Chromium loads them
// from the executable's embedded table over the loopback transport, with a fresh cache each round.
// Prints the median times and the size of the scripts each page loads at start.
//   taskset -c 0,1 env TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_first_paint.mjs [rounds]
import { startApp } from '../tests/ui/app.mjs';

const rounds = Number(process.argv[2] ?? 15);
const { browser, url, token, stop } = await startApp();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One fresh load of `path`; `ready` is the selector the page shows once drawn.
async function round(path, ready) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await page.goto(`${url}${path}`, { waitUntil: 'load' });
  await page.waitForSelector(ready, { state: 'attached' });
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
  await warm.close();
  const main = [], overlay = [];
  for (let i = 0; i < rounds; ++i) {
    main.push(await round('/', '.main-view'));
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
