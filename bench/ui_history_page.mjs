// The History page over 10,000 stored dictations: the time from opening the section to the first
// page of rows, the time from typing a search to its rows, and the worst frame while the list is
// scrolled through twenty pages. Prints the medians over the rounds.
//   TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_history_page.mjs [rounds]
import { startApp } from '../tests/ui/app.mjs';
import { openMain, seedHistory } from '../tests/ui/history_fixture.mjs';

const rounds = Number(process.argv[2] ?? 7);
const ENTRIES = 10000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { browser, url, token, stop } = await startApp({ prepare: (home) => seedHistory(home, [], ENTRIES) });
try {
  const { page } = await openMain(browser, url, token);
  const first = [], search = [], frame = [];
  for (let i = 0; i < rounds; ++i) {
    await page.click('[data-section="today"]');
    await page.waitForSelector('[data-page="today"]');
    const t0 = await page.evaluate(() => performance.now());
    await page.click('[data-section="history"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-entry-id]').length === 30);
    first.push((await page.evaluate(() => performance.now())) - t0);

    // Twenty pages through the sentinel, watching the longest gap between frames.
    const worst = await page.evaluate(async () => {
      const scroller = document.querySelector('.main-content');
      let last = performance.now(), longest = 0, going = true;
      const tick = (now) => {
        longest = Math.max(longest, now - last);
        last = now;
        if (going) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      while (document.querySelectorAll('[data-entry-id]').length < 600) {
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
      }
      going = false;
      return longest;
    });
    frame.push(worst);

    const box = page.getByRole('searchbox', { name: 'Search your dictations' });
    const t1 = await page.evaluate(() => performance.now());
    await box.fill('zeppelin');
    await page.waitForFunction(() => document.querySelectorAll('[data-entry-id]').length === 10);
    search.push((await page.evaluate(() => performance.now())) - t1);
    await box.fill('');
  }
  console.log(`history page, ${ENTRIES} entries, ${rounds} rounds (median): first page ${median(first).toFixed(1)} ms, ` +
    `search result ${median(search).toFixed(1)} ms (200 ms of it the typing pause), ` +
    `longest frame while paging to 600 rows ${median(frame).toFixed(1)} ms`);
} finally {
  await stop();
}
