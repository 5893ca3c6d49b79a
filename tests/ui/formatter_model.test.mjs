// The formatting-model card in Chromium against the real executable, whose catalog points at a
// loopback server: a refused download shows its error, a retry shows its progress moving, a
// cancel keeps the partial file, the resume asks only for the rest and ends installed; a corrupt
// edit-by-voice download says so, each card following only its own model's events. A catalog with
// an address off this machine is not taken.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { invokeIn, mainPage, startApp, until, untilText } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const STANDARD = 'Tivok-Format-0.8B-v1-Q4_K_M.gguf';  // the settings' default model
const SIZE = 4_000_000;
const CHUNK = 20_000;
const payload = randomBytes(SIZE);
const sha = (b) => createHash('sha256').update(b).digest('hex');
const editBytes = randomBytes(300_000);

// The first request for the standard model is refused; later ones get the file in paced chunks
// (each a report of its own) up to its last chunk, which is held back, or the rest of a range.
const requests = [];
let refuseNext = true;
const server = createServer((req, res) => {
  if (req.url === '/edit.gguf') {
    // The right length, the wrong bytes.
    res.writeHead(200, { 'Content-Length': editBytes.length });
    return res.end(randomBytes(editBytes.length));
  }
  if (req.url !== '/standard.gguf') return res.writeHead(404).end();
  const range = req.headers.range ?? null;
  requests.push(range);
  if (refuseNext) {
    refuseNext = false;
    return res.writeHead(503).end('busy');
  }
  if (range) {
    const start = Number(/^bytes=(\d+)-$/.exec(range)?.[1] ?? NaN);
    if (!(start < SIZE)) return res.writeHead(416).end();
    res.writeHead(206, { 'Content-Length': SIZE - start, 'Content-Range': `bytes ${start}-${SIZE - 1}/${SIZE}` });
    return res.end(payload.subarray(start));
  }
  res.writeHead(200, { 'Content-Length': SIZE });
  let sent = 0;
  const feed = setInterval(() => {
    if (sent + CHUNK >= SIZE) return clearInterval(feed);
    res.write(payload.subarray(sent, sent + CHUNK));
    sent += CHUNK;
  }, 250);
  res.on('close', () => clearInterval(feed));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const catalog = (urls) => ({
  default: STANDARD,
  models: [
    { filename: STANDARD, name: 'Standard', fewshot: false, size_bytes: SIZE, sha256: sha(payload), urls: [urls.standard] },
    { filename: 'Tivok-Format-2B-v1-Q4_K_M.gguf', name: 'Higher accuracy', fewshot: false, size_bytes: 1_312_164_768, sha256: '00', urls: [urls.standard] },
    { filename: 'Qwen3.5-2B-Q4_K_M.gguf', name: 'Edit by voice', size_bytes: editBytes.length, sha256: sha(editBytes), urls: [urls.edit] },
  ],
});
const withCatalog = (doc) => (home) => {
  const file = join(home, 'catalog.json');
  writeFileSync(file, JSON.stringify(doc));
  return { TIVOK_FORMATTER_CATALOG: file };
};

const { browser, url, token, dir, stop } = await startApp({
  prepare: withCatalog(catalog({ standard: `${base}/standard.gguf`, edit: `${base}/edit.gguf` })),
});
try {
  const folder = join(dir, '.local', 'share', 'app.tivok.derizur', 'formatter');
  const { page, pageErrors } = await mainPage(browser, { width: 680, height: 900 });
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  // No model server is started on the test file once it is in place.
  await invokeIn(page, 'set_format_backend', { backend: 'off' });
  await page.click('[data-section="formatting"]');
  const card = page.locator('[data-testid="model-card-formatter"]');
  const editCard = page.locator('[data-testid="model-card-command"]');
  await card.getByRole('button', { name: 'Download' }).waitFor();
  assert.match(await card.innerText(), /4 MB download/);
  // The choice is filled from the catalog's list, which may arrive after the card.
  const choices = page.getByRole('combobox', { name: 'Formatting model' }).locator('option');
  await until(async () => (await choices.count()) > 0, 'the formatting model choices');
  assert.deepEqual(await choices.allInnerTexts(), ['Standard (4 MB)', 'Higher accuracy (1.3 GB)']);

  // Refused by the server: the error line and "Try again".
  let answered = page.waitForResponse((r) => r.url().endsWith('/ipc/download_formatter_model'));
  await card.getByRole('button', { name: 'Download' }).click();
  assert.equal((await answered).status(), 200);
  await card.getByText('The download failed: server answered HTTP 503 Service Unavailable').waitFor();
  assert.equal(await card.getByRole('button', { name: 'Cancel' }).count(), 0);

  // The retry: the percentage and the bar move while the file comes in.
  await card.getByRole('button', { name: 'Try again' }).click();
  const shown = async () => Number(/Downloading\.\.\. (\d+)%/.exec(await card.innerText())?.[1] ?? -1);
  const first = await until(async () => ((await shown()) >= 1 ? shown() : 0), 'a first progress report', { seen: () => card.innerText() });
  const later = await until(async () => ((await shown()) > first ? shown() : 0), 'the progress to move on', { seen: () => card.innerText() });
  assert.ok(later < 100);
  const bar = await card.locator('.progress-bar span').evaluate((e) => parseFloat(e.style.width));
  assert.ok(bar >= later, `the bar at ${bar}% follows the text`);
  // The event is shared by both models; the edit-by-voice card does not take this download as its own.
  assert.doesNotMatch(await editCard.innerText(), /Downloading/);
  assert.equal(await editCard.getByRole('button', { name: 'Download' }).count(), 1);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await card.screenshot({ path: join(shots, `formatter-card-downloading-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));

  // Cancel: "Resume" is offered and the partial file stays.
  answered = page.waitForResponse((r) => r.url().endsWith('/ipc/cancel_formatter_model_download'));
  await card.getByRole('button', { name: 'Cancel' }).click();
  await answered;
  await card.getByRole('button', { name: 'Resume' }).waitFor();
  assert.equal(await card.locator('.progress-bar').count(), 0);
  const partial = join(folder, `${STANDARD}.part`);
  const kept = statSync(partial).size;
  assert.ok(kept >= CHUNK && kept < SIZE, `kept ${kept} bytes`);
  assert.equal(existsSync(join(folder, STANDARD)), false);
  assert.equal((await invokeIn(page, 'get_formatter_model_status')).value.installed, false);
  // The last event comes just before the download gives its slot back; a start before that is
  // ignored by the backend.
  const slotFree = () => until(async () => (await invokeIn(page, 'get_formatter_model_status')).value.downloading === false, 'the download slot to be free');
  await slotFree();

  // Resume asks for the rest only, checks the whole file and ends ready.
  await card.getByRole('button', { name: 'Resume' }).click();
  await untilText(card.locator('[data-testid="formatter-ready"]'), 'Ready. Smart formatting runs on this computer.');
  assert.deepEqual(requests, [null, null, `bytes=${kept}-`]);
  assert.equal(sha(readFileSync(join(folder, STANDARD))), sha(payload));
  assert.equal(existsSync(partial), false);
  const status = (await invokeIn(page, 'get_formatter_model_status')).value;
  assert.deepEqual(status, { installed: true, downloading: false, filename: STANDARD, size_bytes: SIZE });
  assert.equal((await invokeIn(page, 'get_formatter_models')).value.find((m) => m.filename === STANDARD).installed, true);
  // Ready: nothing left to download, only the folder the model lives in.
  assert.deepEqual(await card.getByRole('button').allInnerTexts(), ['Open models folder']);

  // The edit-by-voice card still offers its own download; that model arrives corrupted: its card
  // says so and offers "Try again", the formatting card stays ready.
  await slotFree();
  await editCard.getByRole('button', { name: 'Download' }).click();
  await editCard.getByText('The download was corrupted. Please try again.').waitFor();
  await editCard.getByRole('button', { name: 'Try again' }).waitFor();
  assert.equal(existsSync(join(folder, 'Qwen3.5-2B-Q4_K_M.gguf')), false);
  assert.equal(await card.locator('[data-testid="formatter-ready"]').count(), 1);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `formatter-card-done-${theme}.png`), fullPage: true });
  }
  assert.deepEqual(pageErrors, []);
} finally {
  await stop();
}

// A catalog naming an address off this machine is ignored: the shipped one stays.
const other = await startApp({ prepare: withCatalog(catalog({ standard: 'https://example.org/standard.gguf', edit: `${base}/edit.gguf` })) });
try {
  const { page } = await mainPage(other.browser);
  await page.goto(`${other.url}/?token=${other.token}`);
  const sizes = (await invokeIn(page, 'get_formatter_models')).value.map((m) => m.size_bytes);
  assert.deepEqual(sizes, [541_903_776, 1_312_164_768]);
} finally {
  await other.stop();
  server.close();
}
console.log(`formatter model card: ok (screenshots in ${shots})`);
