// Large downloads ask first wherever they start, in Chromium against the real executable without a
// network: the language dialog and the General page's model-language banner show the same question
// as the onboarding; "Cancel" downloads nothing, "Download" sends the one download.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { invokeIn, startApp, until } from './app.mjs';

// A loopback port nothing listens on: every server of the application is behind it.
const closedPort = await new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const nowhere = `http://127.0.0.1:${closedPort}`;
const prepare = () => ({
  HF_ENDPOINT: nowhere,
  TIVOK_UPDATE_ENDPOINT: `${nowhere}/latest.json`,
  ALL_PROXY: nowhere, HTTPS_PROXY: nowhere, HTTP_PROXY: nowhere, https_proxy: nowhere, http_proxy: nowhere,
  NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
});

const { browser, url, token, stop } = await startApp({ prepare });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const downloads = [];
  page.on('request', (r) => r.url().endsWith('/ipc/download_model') && downloads.push(JSON.parse(r.postData() || '{}')));

  await page.goto(`${url}/?token=${token}`);
  const models = (await invokeIn(page, 'get_available_models')).value;
  // The current model speaks English only; I speak German too, so the banner suggests another.
  const englishOnly = models.find((m) => (m.supported_languages ?? []).length === 1 && m.supported_languages[0] === 'en');
  assert.ok(englishOnly, 'an English-only model is offered');
  await page.route('**/ipc/get_current_model', (r) => r.fulfill({ json: englishOnly.id }));
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true, my_languages: ['en', 'de'], selected_language: 'de' } });
  });
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');

  const ask = async (start, what) => {
    // "Cancel" first: no download.
    await start();
    const question = page.getByRole('dialog', { name: /^Download .+\?$/ });
    await question.waitFor();
    assert.match(await question.innerText(), /MB|GB/, what);
    await question.locator('button.button-secondary', { hasText: 'Cancel' }).click();
    await question.waitFor({ state: 'detached' });
    assert.deepEqual(downloads, [], `${what}: nothing downloaded after Cancel`);
    // Confirmed: exactly one download.
    await start();
    await question.waitFor();
    await page.click('[data-testid="confirm-download"]');
    await until(() => downloads.length === 1, `${what}: the download`);
    await question.waitFor({ state: 'detached' });
    const sent = downloads.splice(0);
    return sent[0];
  };

  // The General page's banner.
  await page.click('[data-section="general"]');
  const banner = page.locator('[data-testid="model-language-banner"]');
  await banner.waitFor();
  const switchButton = banner.getByRole('button');
  const bannerText = await banner.innerText();
  const target = models.find((m) => bannerText.includes(m.name) && m.id !== englishOnly.id && m.size_mb >= 300);
  assert.ok(target, `the banner suggests a large model: ${bannerText}`);
  const fromBanner = await ask(() => switchButton.click(), 'banner');
  assert.deepEqual(fromBanner, { modelId: target.id });

  // The language dialog from the footer, for a large card of German.
  await page.getByRole('button', { name: 'German', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Language and speech model' });
  await dialog.waitFor();
  const cards = await dialog.locator('.model-card[data-status="downloadable"]').evaluateAll((els) => els.map((e) => e.dataset.modelId));
  const large = cards.map((id) => models.find((m) => m.id === id)).find((m) => m && m.size_mb >= 300);
  assert.ok(large, `a large model in the dialog: ${cards}`);
  const fromDialog = await ask(() => dialog.locator(`.model-card[data-model-id="${large.id}"]`).click(), 'language dialog');
  assert.deepEqual(fromDialog, { modelId: large.id });

  assert.deepEqual(pageErrors, []);
  console.log('large downloads ask first: ok');
} finally {
  await stop();
}
