// The History page over 10,000 stored dictations: the time from opening the section to the first
// page of rows, the time from typing a search to its rows, and the worst frame while the list is
// scrolled through twenty pages and while a search replaces it. Prints the medians over the rounds
// and the rows the page keeps in its document at the end of the paging.
//   TIVOK_APP_EXE=build/bin/tivok-derizur node bench/ui_history_page.mjs [rounds]
// TIVOK_UI_DIST names another build of the interface (its dist folder) for the page to load in
// place of the embedded one: a paired run against an older build, same executable.
// With TIVOK_TRACE=1 the last round's paging is traced, and the longest tasks of the page's
// main thread are listed with the time each kind of work took in them.
import { readFileSync } from 'node:fs';
import { extname, join } from 'node:path';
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

// The trace's events through the page's DevTools session.
async function traced(page, work) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'v8.execute'] },
  });
  const result = await work();
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  return { result, events };
}

// The page's main thread's longest tasks, each with the time of its kinds of work.
function tasks(events, count = 6) {
  // The busiest renderer's main thread is the page's.
  const busy = new Map();
  for (const m of events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')) {
    const work = events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.name === 'RunTask').reduce((t, e) => t + (e.dur ?? 0), 0);
    busy.set(m, work);
  }
  const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (!main) return [];
  const own = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur != null);
  const top = own.filter((e) => e.name === 'RunTask').sort((a, b) => b.dur - a.dur).slice(0, count);
  const kinds = ['FunctionCall', 'EvaluateScript', 'v8.callFunction', 'TimerFire', 'FireAnimationFrame', 'EventDispatch',
    'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'IntersectionObserverController::computeIntersections',
    'ParseHTML', 'HitTest', 'ScrollLayer', 'UpdateLayer'];
  return top.map((t) => {
    const inside = own.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    const by = {};
    for (const k of kinds) {
      // Outermost events of a kind only, so nested calls are not counted twice.
      const of = inside.filter((e) => e.name === k).sort((a, b) => a.ts - b.ts);
      let sum = 0, end = -1;
      for (const e of of) if (e.ts >= end) { sum += e.dur; end = e.ts + e.dur; }
      if (sum >= 500) by[k] = +(sum / 1000).toFixed(1);
    }
    // The scripts that ran in it, by function and place in the bundle.
    const calls = inside
      .filter((e) => e.name === 'FunctionCall' && e.dur >= 1000)
      .map((e) => `${e.args?.data?.functionName || '?'}@${String(e.args?.data?.url ?? '').split('/').pop()}:${e.args?.data?.lineNumber}:${e.args?.data?.columnNumber} ${(e.dur / 1000).toFixed(1)}`);
    return { ms: +(t.dur / 1000).toFixed(1), ...by, ...(calls.length && process.env.TIVOK_TRACE_CALLS ? { calls } : {}) };
  });
}

const trace = process.env.TIVOK_TRACE === '1';
const { browser, url, token, stop } = await startApp({ prepare: (home) => seedHistory(home, [], ENTRIES) });
try {
  const dist = process.env.TIVOK_UI_DIST;
  if (dist) {
    // The server's answer keeps its headers (the token's cookie among them) with the other body.
    await browser.route((u) => u.pathname === '/', async (route) =>
      route.fulfill({ response: await route.fetch(), body: readFileSync(join(dist, 'index.html'), 'utf8') }));
    const types = { '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff' };
    await browser.route((u) => u.pathname.startsWith('/assets/'), (route) => {
      const path = new URL(route.request().url()).pathname;
      route.fulfill({ body: readFileSync(join(dist, path)), contentType: types[extname(path)] ?? 'application/octet-stream' });
    });
  }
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
    const paging = () => page.evaluate(async () => {
      const scroller = document.querySelector('.main-content');
      const done = window.__watchFrames();
      while (window.__held() < 600) {
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
      }
      return { longest: done(), rows: document.querySelectorAll('[data-entry-id]').length };
    });
    let paged;
    if (trace && i === rounds - 1) {
      const t = await traced(page, paging);
      paged = t.result;
      console.log('  longest tasks of the last round\'s paging (ms):');
      for (const task of tasks(t.events)) console.log('   ', JSON.stringify(task));
    } else {
      paged = await paging();
    }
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
