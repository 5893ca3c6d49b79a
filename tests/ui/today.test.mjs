// The Today page in Chromium against the real executable: today's dictations and their
// applications come from a history database laid down before the start; the statistics are first
// the backend's own (a fresh install), then figures this run answers, to show every part.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './app.mjs';
import { openMain, seedHistory } from './history_fixture.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const midnight = new Date();
midnight.setHours(0, 0, 0, 0);
const at = (minutes) => Math.floor(midnight.getTime() / 1000) + minutes * 60;
const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// Eleven of today's dictations (ids 10..20, one minute apart), one from yesterday, one empty.
const rows = [
  ...Array.from({ length: 11 }, (_, i) => ({ id: 10 + i, timestamp: at(1 + i), text: `  Note   ${i + 1}\nof today ` })),
  { id: 5, timestamp: at(-30), text: 'yesterday evening' },
  { id: 21, timestamp: at(12), text: 'heard', post: '' },
];
rows[10] = { ...rows[10], text: 'tivok.app/help', app: 'Safari' };
rows[9] = { ...rows[9], app: 'Mail' };

const days = Array.from({ length: 7 }, (_, i) => dayKey(new Date(midnight.getTime() - (6 - i) * 86400000 + 12 * 3600000)));
const stats = {
  total_words: 8800, total_dictations: 90, today_words: 1234, week_words: 4000, speaking_wpm: 142, typing_wpm: 50,
  assumed_typing_wpm: 50, time_saved_minutes: 61.4, streak: { days: 4, freeze_available: false, freeze_in_use: true, done_today: true },
  meter_words: 8800, meter_target: 1250000, meter_percent: 0.704, top_apps: [], recap_enabled: false,
  last_7_days: days.map((date, i) => ({ date, words: [0, 300, 0, 200, 400, 500, 1234][i] })),
};
const achievements = [
  { id: 'first_entry', kind: 'words', target: 1, progress: 1, unlocked_at: 1765000000 },
  { id: 'words_1k', kind: 'words', target: 1000, progress: 1000, unlocked_at: 1765000000 },
  { id: 'words_10k', kind: 'words', target: 10000, progress: 8800, unlocked_at: null },
  { id: 'streak_7', kind: 'streak', target: 7, progress: 4, unlocked_at: null },
];

const { browser, url, token, stop } = await startApp({ prepare: (home) => seedHistory(home, rows) });
try {
  const { page, errors } = await openMain(browser, url, token, { width: 720, height: 960 });
  // This run has no display, so no shortcut is heard: the page says so (checked at the end); until
  // then the backend's answer is that of a desktop where shortcuts are heard.
  const heardAnswer = { way: 'x11', session: 'x11', backend: 'kelvo_keys', detail: '', input_group: 'input', toggle_command: 'tivok-derizur --toggle-transcription', cancel_command: 'tivok-derizur --cancel' };
  const heard = (r) => r.fulfill({ json: heardAnswer });
  await page.route('**/ipc/get_shortcut_reach', heard);
  await page.reload();
  await page.waitForSelector('.main-view[data-loading="false"]');
  const rowTexts = () => page.$$eval('[data-testid="today-card"] .today-row', (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.querySelector('.today-text').textContent));
  // The entries arrive after the page is drawn, and a new window size shows after its next layout.
  const rowsAre = (want) => until(async () => JSON.stringify(await rowTexts()) === JSON.stringify(want), `the rows ${JSON.stringify(want)}`, { seen: rowTexts });

  // A fresh install opens on Today (no dictation counted yet): no words yet, the first entry is
  // the next milestone, and today's dictations all the same.
  await page.waitForSelector('[data-section="today"][aria-current="page"]');
  await page.waitForSelector('[data-page="today"] [data-testid="today-summary"]');
  assert.equal(await page.innerText('[data-testid="today-summary"]'), 'Nothing yet today. Your streak is 0 days.');
  assert.match(await page.innerText('[data-testid="milestone-meter"]'), /NEXT MILESTONE[\s\S]*1 to go\./i);
  assert.match(await page.innerText('[data-testid="word-meter"]'), /TIVOK METER\s*0 of 1,250,000 words/i);
  await rowsAre([3, 4, 5, 6, 7, 8, 9, 10].map((n) => `Note ${n} of today`).concat(['tivok.app/help']));

  // With figures: the page is drawn again when the statistics change.
  await page.route('**/ipc/get_tivok_stats', (r) => r.fulfill({ json: stats }));
  await page.route('**/ipc/get_achievements', (r) => r.fulfill({ json: achievements }));
  await page.click('[data-section="history"]');
  await page.click('[data-section="today"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="today-summary"]')?.innerText.includes('1,234'));
  assert.equal(await page.innerText('[data-testid="today-summary"]'), '4 days unbroken. 1,234 words today, 142 to the minute, 61 minutes saved.');
  assert.deepEqual(await page.$$eval('[data-testid="today-summary"] u', (els) => els.map((e) => e.textContent)), ['1,234', '142', '61 minutes']);
  assert.equal(await page.innerText('[data-testid="today-date"]'),
    new Intl.DateTimeFormat('en', { weekday: 'long', day: 'numeric', month: 'long' }).format(new Date()));
  // Seals: today written, a frozen gap with every later day written, the older gap missed.
  assert.deepEqual(await page.$$eval('[data-testid="day-seals"] [data-kind]', (els) => els.map((e) => e.dataset.kind)),
    ['missed', 'kept', 'freeze', 'kept', 'kept', 'kept', 'kept']);
  assert.equal(await page.getAttribute('[data-testid="day-seals"]', 'aria-label'), 'This week: a seal for each day you dictated');
  assert.match(await page.innerText('[data-testid="milestone-meter"]'), /NEXT MILESTONE\s*10,000 words[\s\S]*1,200 to go\./i);
  assert.match(await page.innerText('[data-testid="word-meter"]'), /8,800 of 1,250,000 words/);
  // A tip names the chord of its own binding (never a key this desktop lacks) or is a plain one.
  const tips = [/^Tap (.+) once and talk as long as you like\.$/, /^Press (.+) to go hands-free\. Press it again to stop\.$/,
    /^Select some text, hold (.+), and tell me what to change\.$/, /^Teach me a name once and I will spell it right for good\.()$/, /^And so to bed\.()$/];
  const tip = await page.innerText('[data-testid="today-tip"]');
  const chord = tips.map((re) => re.exec(tip)).find(Boolean);
  assert.ok(chord, tip);
  assert.doesNotMatch(chord[1], /\bfn\b|Cmd|Option/, tip);
  assert.equal(await page.getAttribute('[data-testid="today-tip"]', 'aria-live'), 'polite');

  // The diary look shows the quote; the ink look shows figures, the address colour and the apps.
  assert.match(await page.innerText('[data-testid="today-quote"]'), /^“.{59,200}” – from Tivok's diary, [A-Z][a-z]+ \d{1,2}, 2024$/);
  await page.screenshot({ path: join(shots, 'today-diary.png'), fullPage: true });
  await page.evaluate(() => document.documentElement.setAttribute('data-look', 'ink'));
  assert.equal(await page.isVisible('[data-testid="today-quote"]'), false);
  assert.equal(await page.innerText('[data-testid="today-figures"]'), '1,234 words · 142 wpm');
  assert.equal(await page.$eval('[data-entry-id="20"] .today-text', (e) => e.classList.contains('entry-url')), true);
  await page.waitForFunction(() => document.querySelector('[data-entry-id="20"] .today-app')?.textContent === 'Safari');
  assert.equal(await page.innerText('[data-entry-id="19"] .today-app'), 'Mail');
  assert.equal(await page.$('[data-entry-id="18"] .today-app'), null);
  await page.screenshot({ path: join(shots, 'today-ink.png'), fullPage: true });

  // A window lower than 900 pixels shows the newest five only.
  await page.setViewportSize({ width: 720, height: 700 });
  await rowsAre([7, 8, 9, 10].map((n) => `Note ${n} of today`).concat(['tivok.app/help']));

  // The scratch line: the hint with the shortcut in a key cap until something is typed; "Change
  // shortcut" opens the General section.
  const hint = page.locator('.today-scratch-hint');
  assert.match(await hint.innerText(), /^Hold .+ and speak\. It lands here and in your app\.$/);
  assert.ok((await hint.locator('kbd.keycap').innerText()).length > 0);
  await page.getByRole('textbox', { name: 'Try dictating here' }).fill('testing one two');
  await hint.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Change shortcut' }).click();
  await page.waitForSelector('[data-section="general"][aria-current="page"]');

  // Where no shortcut is heard (the backend's own answer here), nothing names a chord to hold.
  await page.unroute('**/ipc/get_shortcut_reach', heard);
  await page.reload();
  await page.waitForSelector('.main-view[data-loading="false"]');
  await page.click('[data-section="today"]');
  const unheardHint = page.locator('[data-testid="today-scratch-hint"]');
  await until(async () => (await unheardHint.innerText()).startsWith('Shortcuts are not heard on this desktop yet'), 'the unheard hint', { seen: () => unheardHint.innerText() });
  assert.equal(await unheardHint.locator('kbd').count(), 0);
  const quietTip = await page.innerText('[data-testid="today-tip"]');
  assert.match(quietTip, /^(Teach me a name once and I will spell it right for good\.|And so to bed\.|Say a few words before bed to keep your streak\. And so to bed\.)$/, quietTip);
  await page.screenshot({ path: join(shots, 'today-unheard.png'), fullPage: true });
  await page.getByRole('button', { name: 'Make shortcuts work' }).click();
  await page.waitForSelector('[data-section="general"][aria-current="page"]');
  await page.waitForSelector('[data-testid="reach-notice"][data-way="none"]');

  assert.deepEqual(errors, []);
  console.log(`today page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
