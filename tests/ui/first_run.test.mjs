// A first start without a network, in Chromium against the real executable: the onboarding says
// where model files go and lists one dropped there without a restart; a large model asks before
// it downloads; a download that cannot reach its server says so on its card with "Try again";
// the onboarding ends on Today with the usage question answered; the Models page and the update
// check say the same; the overlay says why a dictation gave nothing.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { invokeIn, startApp, until } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

// A loopback port nothing listens on: every server of the application is behind it.
const closedPort = await new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const nowhere = `http://127.0.0.1:${closedPort}`;
let modelsDir = '';
const prepare = (home) => {
  modelsDir = join(home, '.local', 'share', 'app.tivok.derizur', 'models');
  return {
    HF_ENDPOINT: nowhere,
    TIVOK_UPDATE_ENDPOINT: `${nowhere}/latest.json`,
    ALL_PROXY: nowhere, HTTPS_PROXY: nowhere, HTTP_PROXY: nowhere, https_proxy: nowhere, http_proxy: nowhere,
    NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
  };
};

const { browser, url, token, stop } = await startApp({ prepare, analyticsQuestion: true });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const seen = [];
  page.on('request', (r) => r.url().includes('/ipc/') && seen.push({ name: r.url().split('/ipc/')[1], body: r.postData() }));
  const downloads = () => seen.filter((s) => s.name === 'download_model').length;
  await page.route('**/ipc/get_formatter_model_status', (r) => r.fulfill({ status: 422, json: { error: 'no formatter model offered' } }));
  // Update checks on, whatever the defaults say.
  await page.route('**/ipc/get_app_settings', async (route) => {
    try {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), update_checks_enabled: true } });
    } catch {
      // the page went away meanwhile
    }
  });
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('text=To get started, choose a transcription model');
  await invokeIn(page, 'set_model_unload_timeout', { timeout: 'immediately' });

  // Where model files go: the models folder of the data folder, with a button to open it.
  const folder = page.locator('[data-testid="models-folder"]');
  await folder.getByRole('button', { name: 'Open models folder' }).waitFor();
  await until(async () => (await page.locator('[data-testid="models-folder-path"]').count()) === 1, 'the folder path');
  assert.equal(await page.textContent('[data-testid="models-folder-path"]'), modelsDir);
  await page.screenshot({ path: join(shots, 'first-start.png') });

  // A file dropped into the folder is listed, no restart, no rescan.
  writeFileSync(join(modelsDir, 'notebook-voice.bin'), 'not a model');
  await page.waitForSelector('.model-card[data-model-id="notebook-voice"]');
  await page.waitForSelector('text=Compatible Models');

  // A large model asks first; "Cancel" downloads nothing.
  const models = (await invokeIn(page, 'get_available_models')).value;
  const shown = await page.$$eval('.model-card[data-status="downloadable"]', (els) => els.map((e) => e.dataset.modelId));
  const large = shown.map((id) => models.find((m) => m.id === id)).find((m) => m.size_mb >= 300);
  assert.ok(large, `a large model is offered: ${shown}`);
  const card = page.locator(`.model-card[data-model-id="${large.id}"]`);
  await card.click();
  const question = page.getByRole('dialog');
  await question.waitFor();
  assert.match(await question.innerText(), /Download .+\?/);
  assert.match(await question.innerText(), /MB|GB/);
  await question.locator('button.button-secondary', { hasText: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(downloads(), 0, 'nothing was downloaded');
  assert.equal(await card.getAttribute('data-status'), 'downloadable');

  // Confirmed: the download cannot reach its server, and the card says so after the attempts.
  await card.click();
  await page.click('[data-testid="confirm-download"]');
  const failure = card.locator('[data-download-failed="offline"]');
  await failure.waitFor();
  assert.equal(downloads(), 1);
  assert.match(await failure.innerText(), /Can't reach the download server/);
  assert.equal(await page.locator('.tivok-toast').count(), 0, 'no toast besides the card');
  await page.screenshot({ path: join(shots, 'onboarding-offline.png') });
  // "Try again" asks the backend again, without a second question.
  await failure.getByRole('button', { name: 'Try again' }).click();
  await until(() => downloads() === 2, 'the second download');
  await failure.waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);

  // The dropped file ends the model step; the formatter step's usage switch is the usage question.
  await page.click('.model-card[data-model-id="notebook-voice"]');
  await page.waitForSelector('text=Smart formatting model');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.waitForSelector('text=How fast do you type?');
  await page.getByRole('button', { name: 'Skip for now' }).click();
  await page.waitForSelector('.app-sidebar');
  assert.equal(await page.getAttribute('[data-section="today"]', 'aria-current'), 'page', 'the main view opens on Today');
  assert.equal((await invokeIn(page, 'get_analytics_prompted')).value, true, 'the usage question counts as answered');
  const answers = seen.filter((s) => s.name === 'answer_analytics_prompt');
  assert.equal(answers.length, 1);
  assert.deepEqual(JSON.parse(answers[0].body), { optIn: false });

  // The Models page: the folder, and the offline card with its "Try again".
  await page.click('[data-section="models"]');
  await page.waitForSelector('text=Transcription Models');
  await page.locator('.models-page [data-testid="models-folder"]').waitFor();
  await page.locator(`.models-page .model-card[data-model-id="${large.id}"] [data-download-failed="offline"]`).waitFor();
  // A small model downloads without a question, and fails the same way.
  const small = models.find((m) => !m.is_downloaded && m.size_mb > 0 && m.size_mb < 300 && !('Url' in (m.source ?? {})));
  if (small) {
    await page.click(`.models-page .model-card[data-model-id="${small.id}"]`);
    await page.locator(`.models-page .model-card[data-model-id="${small.id}"] [data-download-failed="offline"]`).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
  }
  await page.locator(`.models-page .model-card[data-model-id="${large.id}"]`).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, 'models-offline.png') });

  // An asked-for update check that reaches nothing says so in the footer.
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === 'Check for updates');
  await page.click('[data-testid="update-control"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === "Can't reach the update server");
  assert.equal(await page.$eval('[data-testid="update-control"]', (e) => e.tagName), 'BUTTON', 'it can be asked again');

  // The overlay page tells why a dictation gave nothing.
  const overlay = await browser.newPage();
  await overlay.setViewportSize({ width: 400, height: 50 });
  for (const [kind, text] of [['micSilent', /No sound from your microphone/], ['editModelMissing', /Edit by voice needs its model/]]) {
    const frames = [{ event: 'overlay-notice', payload: kind }, { event: 'show-overlay', payload: 'notice' }];
    await overlay.route('**/ipc/events*', (route) =>
      route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
        body: 'retry: 600000\n\n' + frames.map((f) => `data: ${JSON.stringify(f)}\n\n`).join(''),
      }));
    await overlay.goto(`${url}/src/overlay/index.html`);
    const notice = overlay.locator(`[data-testid="overlay-card"][data-notice="${kind}"]`);
    await notice.waitFor();
    assert.match(await notice.innerText(), text);
    await overlay.screenshot({ path: join(shots, `overlay-notice-${kind}.png`), omitBackground: true });
    await overlay.unroute('**/ipc/events*');
  }

  assert.deepEqual(pageErrors, []);
  console.log(`first run: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
