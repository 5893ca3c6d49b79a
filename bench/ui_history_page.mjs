// The History page over 10,000 stored dictations: the time from opening the section to the first
// page of rows, the time from typing a search to its rows, and the worst frame while the list is
// scrolled through twenty pages and while a search replaces it. Prints the medians over the rounds
// and the rows the page keeps in its document at the end of the paging.
//   TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_history_page.mjs [rounds]
import { startApp } from '../tests/ui/app.mjs';
import { openMain, seedHistory } from '../tests/ui/history_fixture.mjs';

const rounds = Number(process.argv[2] ?? 7);
const ENTRIES = 10000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the page: the rows the list holds (its row count, or the rows in the document where the
// list keeps every row there), and a watch of the longest gap between frames.
const helpers = () => {
  window.__held = () => {
    const list = document.querySelector('[data-testid="history-list"]');
    return list?.dataset.rows != null ? Number(list.dataset.rows) : document.querySelectorAll('[data-entry-id]').length;
  };
  window.__watchFrames = () => {
    let last = performance.now(), longest = 0, going = true;
    const tick = (now) => {
      longest = Math.max(longest, now - last);
      last = now;
      if (going) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return () => {
      going = false;
      return Math.max(longest, performance.now() - last);
    };
  };
};

const { browser, url, token, stop } = await startApp({ prepare: (home) => seedHistory(home, [], ENTRIES) });
try {
  const { page } = await openMain(browser, url, token);
  await page.evaluate(helpers);
  const first = [], search = [], frame = [], searchFrame = [];
  let inDocument = 0;
  for (let i = 0; i < rounds; ++i) {
    await page.click('[data-section="today"]');
    await page.waitForSelector('[data-page="today"]');
    const t0 = await page.evaluate(() => performance.now());
    await page.click('[data-section="history"]');
    await page.waitForFunction(() => window.__held() === 30 && document.querySelector('[data-entry-id]'));
    first.push((await page.evaluate(() => performance.now())) - t0);

    // Twenty pages through the sentinel, watching the longest gap between frames.
    const paged = await page.evaluate(async () => {
      const scroller = document.querySelector('.main-content');
      const done = window.__watchFrames();
      while (window.__held() < 600) {
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
      }
      return { longest: done(), rows: document.querySelectorAll('[data-entry-id]').length };
    });
    frame.push(paged.longest);
    inDocument = paged.rows;

    const box = page.getByRole('searchbox', { name: 'Search your dictations' });
    await page.evaluate(() => (window.__searching = window.__watchFrames()));
    const t1 = await page.evaluate(() => performance.now());
    await box.fill('zeppelin');
    await page.waitForFunction(() => window.__held() === 10 && document.querySelector('[data-entry-id="10000"]'));
    search.push((await page.evaluate(() => performance.now())) - t1);
    searchFrame.push(await page.evaluate(() => window.__searching()));
    await box.fill('');
    await page.waitForFunction(() => window.__held() === 30);
  }
  console.log(`history page, ${ENTRIES} entries, ${rounds} rounds (median): first page ${median(first).toFixed(1)} ms, ` +
    `search result ${median(search).toFixed(1)} ms (200 ms of it the typing pause)`);
  console.log(`  longest frame while paging to 600 rows: median ${median(frame).toFixed(1)} ms, worst ${Math.max(...frame).toFixed(1)} ms; ` +
    `rows in the document then: ${inDocument}`);
  console.log(`  longest frame while a search replaces them: median ${median(searchFrame).toFixed(1)} ms, worst ${Math.max(...searchFrame).toFixed(1)} ms`);
} finally {
  await stop();
}
