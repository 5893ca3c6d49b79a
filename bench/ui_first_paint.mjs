// First paint of the main window's page: Chromium loads it from the executable's embedded table
// over the loopback transport, with a fresh cache each round. Prints the median times.
//   TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_first_paint.mjs [rounds]
import { startApp } from '../tests/ui/app.mjs';

const rounds = Number(process.argv[2] ?? 15);
const { browser, url, token, stop } = await startApp();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const warm = await browser.newPage();
  await warm.goto(`${url}/?token=${token}`);  // sets the cookie
  await warm.close();
  const load = [], paint = [], ready = [];
  for (let i = 0; i < rounds; ++i) {
    const page = await browser.newPage();
    const cdp = await browser.newCDPSession(page);
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await page.goto(`${url}/`, { waitUntil: 'load' });
    await page.waitForSelector('.main-view');
    const t = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { load: nav.loadEventStart, paint: fcp ? fcp.startTime : NaN, ready: performance.now() };
    });
    load.push(t.load);
    paint.push(t.paint);
    ready.push(t.ready);
    await page.close();
  }
  console.log(`main page over ${rounds} rounds (median): load event ${median(load).toFixed(1)} ms, ` +
    `first contentful paint ${median(paint).toFixed(1)} ms, settings shown ${median(ready).toFixed(1)} ms`);
} finally {
  await stop();
}
