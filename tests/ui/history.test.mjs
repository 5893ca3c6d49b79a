// The History page in Chromium against the real executable and a history database laid down
// before it starts: paging by the sentinel, search with stale answers dropped, keep and delete
// with their repair, restyle, re-transcribe, copy, and one player at a time over recordings read
// through the platform's file service. Only the rows near the view are in the document: the list
// is read by scrolling through it, and a focused or playing row stays when it is scrolled away.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp } from './app.mjs';
import { dataDir, openMain, seedHistory, writeWav } from './history_fixture.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const rows = Array.from({ length: 65 }, (_, i) => ({ id: i + 1, timestamp: 1765800000 + i * 3600, text: `Entry number ${i + 1} about the garden` }));
rows[64] = { ...rows[64], text: 'Meet me at the harbour at noon.\nBring the map.' };
rows[63] = { ...rows[63], text: 'raw words', post: 'Polished words, 100% done.' };
rows[62] = { ...rows[62], text: 'the model heard this', post: '' };
rows[61] = { ...rows[61], saved: true, text: 'so um I think we we should go to the the market' };

const { browser, url, token, dir, stop } = await startApp({
  prepare: (home) => {
    seedHistory(home, rows);
    writeWav(join(dataDir(home), 'recordings', 'kelvo-65.wav'), 1.5);
    writeWav(join(dataDir(home), 'recordings', 'kelvo-64.wav'), 1.5);
    writeWav(join(dataDir(home), 'recordings', 'kelvo-40.wav'), 60);
  },
});
try {
  await browser.grantPermissions(['clipboard-read', 'clipboard-write']);
  const { page, errors } = await openMain(browser, url, token);
  // The platform's file-reading service, asked for a recording's bytes by path.
  const reads = [];
  page.on('request', (req) => {
    if (/\/ipc\/plugin:fs(%7C|\|)read_file$/.test(req.url())) reads.push(JSON.parse(req.postData()).path);
  });
  // The rows in the document, and the rows the list holds.
  const shown = () => page.$$eval('[data-entry-id]', (els) => els.map((e) => Number(e.dataset.entryId)));
  const holds = () => page.$eval('[data-testid="history-list"]', (e) => Number(e.dataset.rows));
  const row = (id) => page.locator(`[data-entry-id="${id}"]`);
  const scrollTo = (where) =>
    page.evaluate((where) => {
      const s = document.querySelector('.main-content');
      s.scrollTop = where === 'top' ? 0 : s.scrollHeight;
    }, where);
  // The list as a reader scrolling down through it meets it: each row's id by its place, once the
  // view holds rows only (no gap left for rows not yet there); and the most rows in the document
  // at any step.
  const readThrough = () =>
    page.evaluate(async () => {
      const s = document.querySelector('.main-content');
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const settled = () => {
        const v = s.getBoundingClientRect();
        return [...document.querySelectorAll('.history-gap')].every((g) => {
          const r = g.getBoundingClientRect();
          return r.height === 0 || r.bottom <= v.top || r.top >= v.bottom;
        });
      };
      const byPlace = new Map();
      let most = 0;
      s.scrollTop = 0;
      for (;;) {
        await frame();
        while (!settled()) await frame();
        const rows = document.querySelectorAll('[data-entry-id]');
        most = Math.max(most, rows.length);
        for (const r of rows) byPlace.set(Number(r.getAttribute('aria-posinset')), Number(r.dataset.entryId));
        if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) break;
        s.scrollTop += s.clientHeight / 2;
      }
      const places = [...byPlace.keys()].sort((a, b) => a - b);
      return { places, ids: places.map((p) => byPlace.get(p)), most };
    });

  await page.click('[data-section="history"]');
  await page.waitForSelector('[data-page="history"][data-loading="false"]');
  // Pages of 30 as the sentinel comes into view, newest first, each entry once, in their places
  // 1..65; the document never holds them all.
  assert.equal(await holds(), 30);
  assert.equal(await row(65).getAttribute('aria-setsize'), '-1');
  for (const expected of [60, 65]) {
    await page.locator('[data-testid="history-sentinel"]').scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid="history-list"]').dataset.rows) >= n, expected);
  }
  await page.waitForSelector('[data-page="history"][data-has-more="false"]');
  assert.equal(await holds(), 65);
  const read = await readThrough();
  assert.deepEqual(read.ids, rows.map((r) => r.id).reverse());
  assert.deepEqual(read.places, rows.map((_, i) => i + 1));
  assert.ok(read.most < 40, `${read.most} rows in the document at once`);
  await scrollTo('top');
  assert.equal(await row(65).getAttribute('aria-posinset'), '1');
  assert.equal(await row(65).getAttribute('aria-setsize'), '65');
  assert.equal(await page.getByRole('feed').getByRole('article').first().getAttribute('data-entry-id'), '65');

  // Row values: line breaks kept, the post-processed text shown, an empty one reads as failed
  // and cannot be copied or restyled.
  assert.equal(await row(65).locator('.history-text').innerText(), 'Meet me at the harbour at noon.\nBring the map.');
  assert.equal(await row(64).locator('.history-text').innerText(), 'Polished words, 100% done.');
  assert.equal(await row(63).locator('.history-text').innerText(), 'Transcription failed. You can re-transcribe using the retry icon.');
  assert.equal(await row(63).getByRole('button', { name: 'Copy transcription to clipboard' }).isDisabled(), true);
  assert.equal(await row(63).getByRole('button', { name: 'Show in another style' }).isDisabled(), true);
  assert.match(await row(65).locator(".history-date").innerText(), /^December 18, 2025/);

  // Copy puts the display text on the clipboard.
  await row(64).getByRole('button', { name: 'Copy transcription to clipboard' }).click();
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'Polished words, 100% done.');

  // Keep: the star flips at once and the backend has it; a refused toggle flips back.
  // The star flips before the backend answers: its state is read once the answer is in.
  const toggled = page.waitForResponse('**/ipc/toggle_history_entry_saved');
  await row(65).getByRole('button', { name: 'Save transcription' }).click();
  await row(65).getByRole('button', { name: 'Remove from saved' }).waitFor();
  assert.equal((await toggled).status(), 200);
  const stored = async (id) => (await invokeIn(page, 'get_history_entries', { cursor: id + 1, limit: 1 })).value.entries[0];
  assert.equal((await stored(65)).saved, true);
  await page.route('**/ipc/toggle_history_entry_saved', (r) => r.fulfill({ status: 422, json: { error: 'database is locked' } }), { times: 1 });
  const refused = page.waitForResponse('**/ipc/toggle_history_entry_saved');
  await row(65).getByRole('button', { name: 'Remove from saved' }).click();
  await refused;
  await row(65).getByRole('button', { name: 'Remove from saved' }).waitFor();
  assert.equal((await stored(65)).saved, true);

  // Delete: the row goes at once and from the database; a refused delete reloads the first page.
  const deleted = page.waitForResponse('**/ipc/delete_history_entry');
  await row(61).getByRole('button', { name: 'Delete entry' }).click();
  await row(61).waitFor({ state: 'detached' });
  assert.equal((await deleted).status(), 200);
  assert.notEqual((await stored(61))?.id, 61);
  await page.route('**/ipc/delete_history_entry', (r) => r.fulfill({ status: 422, json: { error: 'database is locked' } }), { times: 1 });
  await row(60).getByRole('button', { name: 'Delete entry' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="history-list"]').dataset.rows === '30' && !!document.querySelector('[data-entry-id="60"]'));

  // Restyle: the formatter's rewrite in the chosen style, the stored entry unchanged.
  await row(62).getByRole('button', { name: 'Show in another style' }).click();
  await row(62).getByRole('button', { name: 'Clean' }).click();
  const restyled = row(62).locator('[data-testid="restyled"]');
  await restyled.waitFor();
  const direct = await invokeIn(page, 'restyle_history_entry', { id: 62, mode: 'clean', tone: 'none' });
  assert.equal(await restyled.innerText(), direct.value);
  assert.notEqual(direct.value, rows[61].text);
  assert.equal((await stored(62)).transcription_text, rows[61].text);
  assert.equal(await row(62).getByRole('button', { name: 'Clean' }).getAttribute('aria-pressed'), 'true');
  await page.screenshot({ path: join(shots, 'history.png'), fullPage: false });

  // Re-transcribe without a speech model: the backend refuses and the page says so.
  await row(65).getByRole('button', { name: 'Re-transcribe' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.innerText.includes('Failed to re-transcribe. Please try again.')));
  assert.equal(await row(65).locator('.history-text').innerText(), 'Meet me at the harbour at noon.\nBring the map.');

  // One player at a time; the recording is read only at the first Play.
  assert.deepEqual(reads, []);
  await row(65).getByRole('button', { name: 'Play' }).click();
  await page.waitForSelector('[data-entry-id="65"] [data-testid="audio-player"][data-playing="true"]');
  assert.deepEqual(reads, [join(dataDir(dir), 'recordings', 'kelvo-65.wav')]);
  assert.match(await row(65).locator('[data-testid="audio-player"]').getAttribute('data-url'), /^blob:/);
  await row(64).getByRole('button', { name: 'Play' }).click();
  await page.waitForSelector('[data-entry-id="64"] [data-testid="audio-player"][data-playing="true"]');
  await page.waitForSelector('[data-entry-id="65"] [data-testid="audio-player"][data-playing="false"]');
  await page.waitForSelector('[data-entry-id="64"] [data-testid="audio-player"][data-playing="false"]', { timeout: 30000 });
  assert.equal(await row(64).locator('[data-testid="elapsed"]').innerText(), await row(64).locator('[data-testid="duration"]').innerText());
  assert.equal(await row(64).locator('[data-testid="duration"]').innerText(), '0:01');

  // A playing row stays in the document (and plays on) when it is scrolled far away; paused and
  // without the focus, it goes.
  await scrollTo('bottom');
  await row(40).getByRole('button', { name: 'Play' }).click();
  await page.waitForSelector('[data-entry-id="40"] [data-testid="audio-player"][data-playing="true"]');
  await scrollTo('top');
  await row(41).waitFor({ state: 'detached' });
  assert.equal(await row(40).locator('[data-testid="audio-player"]').getAttribute('data-playing'), 'true');
  await row(40).getByRole('button', { name: 'Pause' }).click();
  await page.getByRole('searchbox', { name: 'Search your dictations' }).focus();
  await scrollTo('top');
  await row(40).waitFor({ state: 'detached' });

  // Keyboard: Page Down and Page Up move the focus between entries; the focused row stays in the
  // document while the list is scrolled away from it.
  await row(65).focus();
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.activeElement?.dataset?.entryId === '64');
  await page.keyboard.press('PageUp');
  await page.waitForFunction(() => document.activeElement?.dataset?.entryId === '65');
  await row(65).getByRole('button', { name: 'Copy transcription to clipboard' }).focus();
  await scrollTo('bottom');
  await row(63).waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-entry-id]')?.dataset.entryId), '65');
  await scrollTo('top');

  // Search: debounced, literal for "%", spaces only is no search, and nothing found says so.
  const search = page.getByRole('searchbox', { name: 'Search your dictations' });
  const holding = (n) => page.waitForFunction((n) => document.querySelector('[data-testid="history-list"]').dataset.rows === String(n), n);
  await search.fill('harbour');
  await holding(1);
  assert.deepEqual(await shown(), [65]);
  await search.fill('100%');
  await page.waitForFunction(() => document.querySelector('[data-entry-id]')?.dataset.entryId === '64' && document.querySelector('[data-testid="history-list"]').dataset.rows === '1');
  assert.deepEqual(await shown(), [64]);
  await search.fill('no such words anywhere');
  await page.getByText('Nothing matches your search.').waitFor();
  await search.fill('   ');
  await holding(30);

  // A search answer that arrives after a newer one is dropped.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/ipc/search_history_entries', async (r) => {
    const { query } = JSON.parse(r.request().postData());
    if (query === 'garden') await held;
    r.continue();
  });
  await search.fill('garden');
  await page.waitForRequest((req) => req.url().endsWith('/ipc/search_history_entries') && req.postData().includes('garden'));
  await search.fill('harbour');
  await holding(1);
  const late = page.waitForResponse((res) => res.url().endsWith('/ipc/search_history_entries') && res.request().postData().includes('garden'));
  release();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await shown(), [65]);
  assert.equal(await holds(), 1);

  assert.deepEqual(errors, []);
  console.log(`history page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
