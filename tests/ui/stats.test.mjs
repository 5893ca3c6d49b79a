// The Stats page and the milestone celebration in Chromium against the real executable. The
// statistics commands are not served by the backend yet: this run answers them itself.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const TARGETS = { first_entry: 1, words_1k: 1000, words_10k: 10000, words_50k: 50000, words_100k: 100000, words_250k: 250000,
  words_625k: 625000, words_tivok: 1250000, streak_7: 7, streak_30: 30, streak_100: 100, saved_1h: 60, saved_10h: 600, saved_40h: 2400 };
const achievements = Object.entries(TARGETS).map(([id, target]) => {
  const kind = id.startsWith('streak') ? 'streak' : id.startsWith('saved') ? 'saved' : 'words';
  const progress = Math.min(target, kind === 'words' ? 12345 : kind === 'streak' ? 3 : 150);
  return { id, kind, target, progress, unlocked_at: progress >= target ? 1765800000 : null };
});
let stats = {
  total_words: 12345, total_dictations: 321, today_words: 230, week_words: 1500, speaking_wpm: 130, typing_wpm: null,
  assumed_typing_wpm: 40, time_saved_minutes: 150, streak: { days: 3, freeze_available: true, freeze_in_use: false, done_today: false },
  meter_words: 12345, meter_target: 1250000, meter_percent: 0.9876, top_apps: [],
  last_7_days: ['2026-12-09', '2026-12-10', '2026-12-11', '2026-12-12', '2026-12-13', '2026-12-14', '2026-12-15'].map((date, i) => ({ date, words: [0, 100, 400, 0, 50, 400, 200][i] })),
  recap_enabled: false,
};
let celebrations = ['words_1k', 'first_entry'];
const calls = [];

const { browser, url, token, stop } = await startApp();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const answer = (name, reply) =>
    page.route(`**/ipc/${name}`, (r) => {
      const args = JSON.parse(r.request().postData() || 'null');
      calls.push({ name, args });
      r.fulfill({ json: reply(args) ?? null });
    });
  // The analytics question was answered before: its dialog stays away.
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true } });
  });
  await answer('get_tivok_stats', () => stats);
  await answer('get_achievements', () => achievements);
  await answer('get_milestone_notify', () => true);
  await answer('set_milestone_notify', () => null);
  await answer('set_recap_enabled', (a) => {
    stats = { ...stats, recap_enabled: a.enabled };
  });
  await answer('save_typing_wpm', (a) => (stats = { ...stats, typing_wpm: a.wpm, assumed_typing_wpm: a.wpm }));
  await answer('take_celebrations', () => {
    const out = celebrations;
    celebrations = [];
    return out;
  });
  // The window's visibility and focus come from the backend: without a display the page is the
  // window, shown and focused.

  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');

  // Two milestones reached together: only the later one is celebrated; Nice empties the queue.
  const dialog = page.getByRole('dialog', { name: 'Your first entry' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Tivok has started your diary\./);
  await page.screenshot({ path: join(shots, 'celebration.png') });
  await page.getByRole('button', { name: 'Nice' }).click();
  await dialog.waitFor({ state: 'detached' });

  await page.click('[data-section="stats"]');
  await page.waitForSelector('[data-testid="stats-tiles"]');
  assert.match(await page.innerText('[data-testid="stats-tiles"]'), /12,345[\s\S]*321[\s\S]*230[\s\S]*1,500/);
  // Milestones: reached ones say when, the others how far, with digit grouping.
  const reached = await page.$$eval('[data-milestone][data-reached="true"]', (els) => els.map((e) => e.dataset.milestone));
  assert.deepEqual(reached, ['first_entry', 'words_1k', 'words_10k', 'saved_1h']);
  assert.match(await page.innerText('[data-milestone="words_50k"]'), /12,345 of 50,000/);
  assert.match(await page.innerText('[data-milestone="words_1k"]'), /Reached /);
  // 150 minutes read as hours; speeds; the empty top-apps box; the chart marks the busiest days.
  assert.equal(await page.innerText('[data-testid="time-saved"] .settings-row-title'), '2.5 hours');
  assert.match(await page.innerText('[data-testid="speeds"]'), /Speaking: 130 wpm\s+Typing: Not enough data yet/);
  await page.waitForSelector('text=Assuming 40 wpm until you take the typing test.');
  await page.waitForSelector('[data-testid="top-apps-empty"]');
  assert.deepEqual(await page.$$eval('[data-testid="streak-chart"] > div', (els) => els.map((e) => e.dataset.top)), ['false', 'false', 'true', 'false', 'false', 'true', 'false']);
  await page.waitForSelector('text=Dictate today to keep it going. This week\'s freeze is ready: one missed day won\'t break it.');
  await page.waitForSelector('text=/You are at 1\\.0%/');

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `stats-${theme}.png`), fullPage: true });
  }

  // The typing test: the passage entered at once (machine speed, whatever the machine's load) is
  // refused and the field emptied; typed at a person's pace it gives a speed, which is saved and
  // replaces the statistics.
  await page.getByRole('button', { name: 'Typing test' }).click();
  const passage = 'The quick brown fox jumps over the lazy dog while a mild breeze carries the scent of fresh coffee across the quiet street, and nobody in town seems to be in any hurry at all.';
  const area = page.locator('[data-testid="typing-test"] textarea');
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
  await area.fill(passage);
  await page.waitForSelector('text=That was too fast to be real typing. Type the sentence yourself and we\'ll time it.');
  assert.equal(await area.inputValue(), '');
  await area.pressSequentially(passage, { delay: 100 });
  await page.getByRole('button', { name: 'Retake' }).waitFor();
  const saved = calls.find((c) => c.name === 'save_typing_wpm');
  assert.ok(saved.args.wpm >= 5 && saved.args.wpm <= 200, `a plausible speed: ${saved.args.wpm}`);
  assert.match(await page.innerText('[data-testid="speeds"]'), new RegExp(`Typing: ${saved.args.wpm} wpm`));

  // The recap switch is sent first and shown after the reload.
  await page.getByRole('switch', { name: 'Weekly recap' }).click();
  await page.waitForSelector('[role="switch"][aria-label="Weekly recap"][aria-checked="true"]');
  assert.deepEqual(calls.filter((c) => c.name === 'set_recap_enabled').map((c) => c.args), [{ enabled: true }]);

  assert.deepEqual(pageErrors, []);
  console.log(`stats page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
