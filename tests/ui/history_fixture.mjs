// Lays a history database, recordings and settings into a fresh home folder before the
// application starts, and opens the main page as a user past the onboarding sees it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const dataDir = (home) => join(home, '.local', 'share', 'app.tivok.derizur');

const quote = (s) => (s == null ? 'NULL' : `'${String(s).replaceAll("'", "''")}'`);

const SCHEMA = `
CREATE TABLE IF NOT EXISTS transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL,
  timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT NOT NULL,
  post_processed_text TEXT, post_process_prompt TEXT, post_process_requested BOOLEAN NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tivok_entry_app (entry_id INTEGER PRIMARY KEY, app_name TEXT NOT NULL);
PRAGMA user_version = 4;
`;

// rows: {id, timestamp, text, post?, saved?, app?}; `bulk` adds that many generated rows below them.
export function seedHistory(home, rows = [], bulk = 0) {
  const dir = dataDir(home);
  mkdirSync(join(dir, 'recordings'), { recursive: true });
  const lines = [SCHEMA, 'BEGIN;'];
  if (bulk > 0)
    lines.push(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${bulk})
      INSERT INTO transcription_history (id, file_name, timestamp, saved, title, transcription_text)
      SELECT i, 'kelvo-' || i || '.wav', 1700000000 + i * 60, i % 7 = 0, 'Entry ' || i,
        'Dictation number ' || i || CASE WHEN i % 1000 = 0 THEN ' with the rare word zeppelin' ELSE ' about the weather' END FROM n;`);
  for (const r of rows) {
    lines.push(`INSERT INTO transcription_history (id, file_name, timestamp, saved, title, transcription_text, post_processed_text)
      VALUES (${r.id}, ${quote(r.file ?? `kelvo-${r.id}.wav`)}, ${r.timestamp}, ${r.saved ? 1 : 0}, ${quote(`Entry ${r.id}`)}, ${quote(r.text)}, ${quote(r.post)});`);
    if (r.app) lines.push(`INSERT INTO tivok_entry_app (entry_id, app_name) VALUES (${r.id}, ${quote(r.app)});`);
  }
  lines.push('COMMIT;');
  execFileSync('sqlite3', [join(dir, 'history.db')], { input: lines.join('\n') });
}

export function writeSettings(home, values) {
  const dir = dataDir(home);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'settings_store.json'), JSON.stringify({ settings: values }, null, 2));
}

// A mono 16-bit WAV of a quiet tone, `seconds` long.
export function writeWav(path, seconds, rate = 16000) {
  const samples = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buf.writeInt16LE(Math.round(2000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  writeFileSync(path, buf);
}

// The page as a user with the onboarding done and the analytics question answered sees it.
export async function openMain(browser, url, token, { width = 720, height = 900 } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What the page logged as errors (a refused or failed command among them), for failure reports.
  const logged = [];
  page.on('console', (m) => {
    if (m.type() === 'error') logged.push(m.text());
  });
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true } });
  });
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  return { page, errors, logged };
}
