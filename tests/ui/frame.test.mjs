// The main window's frame and the Models page in Chromium against the real executable: the
// sidebar and its conditions, the debug chord, the footer's model status, version and update
// control, the event toasts, the model list with its filters and the delete confirmation.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp, untilNoToasts } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

// One catalogue file (not a real model) and one file the catalogue does not know.
const CATALOGUE_FILE = 'parakeet-unified-en-0.6b-Q4_K_M.gguf';
const prepare = (home) => {
  const models = join(home, '.local', 'share', 'app.tivok.derizur', 'models');
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, CATALOGUE_FILE), 'not a model');
  writeFileSync(join(models, 'notebook-voice.bin'), 'not a model either');
  // Without a display the backend's questions are answered by this script: the delete is confirmed.
  return { TIVOK_DIALOG_ANSWERS: 'yes' };
};

const { browser, url, token, stop } = await startApp({ prepare });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 570 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  // The updater's check is answered here with a manifest's update (Browser.Updater runs the real
  // one against a loopback manifest); the delete question goes to the backend, recorded on its way.
  let update = null;
  const asked = [];
  await page.route('**/ipc/plugin:updater%7Ccheck', (r) => r.fulfill({ json: update }));
  await page.route('**/ipc/plugin:updater|check', (r) => r.fulfill({ json: update }));
  page.on('request', (r) => {
    if (/\/ipc\/plugin:dialog(%7C|\|)ask$/.test(r.url())) asked.push(JSON.parse(r.postData() || '{}'));
  });
  // Update checks on, whatever the defaults say.
  // The analytics question was answered before: its dialog stays away.
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), update_checks_enabled: true, onboarding_completed: true } });
  });

  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  const entries = () => page.$$eval('.app-sidebar [data-section]', (els) => els.map((e) => e.dataset.section));

  // Sidebar: the always-shown sections; Debug and Cloud AI only with their settings.
  assert.deepEqual(await entries(), ['today', 'history', 'dictionary', 'files', 'formatting', 'stats', 'models', 'general', 'advanced', 'about']);
  // An entry's label is its tooltip, drawn beside the sidebar (past its end edge), never over the
  // entries below as a native tooltip would be.
  await page.hover('[data-section="history"]');
  const tip = await page.$eval('[data-section="history"]', (el) => {
    const after = getComputedStyle(el, '::after');
    const bar = document.querySelector('.app-sidebar').getBoundingClientRect();
    const own = el.getBoundingClientRect();
    return { content: after.content, start: own.left + parseFloat(after.left), barEnd: bar.right, title: el.getAttribute('title') };
  });
  assert.equal(tip.content, '"History"');
  assert.ok(tip.start >= tip.barEnd, `the tooltip starts at ${tip.start}, inside the sidebar ending at ${tip.barEnd}`);
  assert.equal(tip.title, null, 'no native tooltip');
  await page.mouse.move(400, 300);
  await page.keyboard.press('Shift+D');
  await page.keyboard.press('Control+D');
  assert.equal((await entries()).includes('debug'), false, 'D with one modifier does nothing');
  const stored = () => page.waitForResponse((r) => r.url().endsWith('/ipc/change_debug_mode_setting'));
  let written = stored();
  await page.keyboard.press('Control+Shift+D');
  await page.waitForSelector('[data-section="debug"]');
  assert.equal((await written).status(), 200);
  assert.equal((await invokeIn(page, 'get_app_settings')).value.debug_mode, true, 'the chord stores debug_mode');
  written = stored();
  await page.keyboard.press('Control+Shift+d');
  await page.waitForSelector('[data-section="debug"]', { state: 'detached' });
  assert.equal((await written).status(), 200);
  assert.equal((await invokeIn(page, 'get_app_settings')).value.debug_mode, false);

  // Footer: the executable's version.
  await page.locator('[data-testid="app-version"]', { hasText: 'v1.0.30' }).waitFor();
  // The automatic check found nothing and says nothing; an asked-for check says "Up to date"
  // as plain text for a while, then offers the check again; a later check finds 9.9.9.
  const control = async () => page.$eval('[data-testid="update-control"]', (e) => [e.tagName, e.textContent]);
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === 'Check for updates');
  await page.click('[data-testid="update-control"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === 'Up to date');
  assert.deepEqual(await control(), ['SPAN', 'Up to date']);
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === 'Check for updates', null, { timeout: 60000 });
  update = { version: '9.9.9', rawJson: { version: '9.9.9', platforms: {} } };
  await page.click('[data-testid="update-control"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="update-control"]')?.textContent === 'Update available');
  assert.deepEqual(await control(), ['BUTTON', 'Update available']);

  // The model status: nothing selected yet.
  assert.equal(await page.textContent('[data-testid="model-selector"]'), 'No Model - Download Required');
  assert.equal(await page.getAttribute('[data-testid="model-selector"]', 'data-status'), 'none');

  // Models page: both files are listed as downloaded, the catalogue's others as available.
  await page.click('[data-section="models"]');
  await page.waitForSelector('text=Transcription Models');
  assert.equal(await page.getAttribute('[data-section="models"]', 'aria-current'), 'page');
  const catalogue = (await invokeIn(page, 'get_available_models')).value;
  const catalogueId = catalogue.find((m) => m.filename === CATALOGUE_FILE && m.is_downloaded).id;
  const cards = () => page.$$eval('.model-card', (els) => els.map((e) => ({ id: e.dataset.modelId, status: e.dataset.status })));
  const sectionIds = () => page.evaluate(() => {
    const lists = [...document.querySelectorAll('.models-page .card-list')];
    return lists.map((l) => [...l.querySelectorAll('.model-card')].map((c) => c.dataset.modelId));
  });
  let [downloaded, available] = await sectionIds();
  assert.deepEqual(downloaded.sort(), [catalogueId, 'notebook-voice'].sort());
  assert.equal(available.length, catalogue.filter((m) => !m.is_downloaded && !('Url' in (m.source ?? {}))).length);
  await page.screenshot({ path: join(shots, 'models-light.png') });

  // Search by name, then a filter that leaves nothing.
  const custom = page.locator('.model-card[data-model-id="notebook-voice"]');
  assert.match(await custom.innerText(), /Not officially supported/);
  await page.fill('input[type="search"]', 'NOTEBOOK');
  assert.deepEqual((await cards()).map((c) => c.id), ['notebook-voice']);
  await page.fill('input[type="search"]', 'zzzz no such model');
  await page.waitForSelector('text=No models match this filter.');
  await page.fill('input[type="search"]', '');

  // The language filter: typed and taken with Enter; every listed model supports it.
  await page.getByRole('button', { name: 'All Languages', exact: true }).click();
  await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Search languages...');
  await page.keyboard.type('japan');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Japanese', exact: true }).waitFor();
  const listed = (await cards()).map((c) => c.id);
  assert.ok(listed.length > 0);
  for (const id of listed) {
    const m = catalogue.find((x) => x.id === id);
    assert.ok(m.supported_languages.some((l) => l.split('-')[0] === 'ja'), `${id} supports Japanese`);
  }
  await page.getByRole('button', { name: 'Japanese', exact: true }).click();
  await page.getByRole('option', { name: 'All Languages' }).click();

  // Selecting a file that is no model: the load fails, the footer says so and a toast appears.
  await custom.click();
  await page.waitForSelector('[data-testid="model-selector"][data-status="error"]');
  await page.waitForSelector('.tivok-toast >> text=/Failed to load model/');
  await untilNoToasts(page);  // the toast lies over the cards' buttons and could take the next click

  // Deleting asks first, with the name, and then the model is gone from the list and the disk.
  await page.locator(`.model-card[data-model-id="${catalogueId}"]`).getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction((id) => !document.querySelector(`.model-card[data-model-id="${id}"][data-status="available"], .model-card[data-model-id="${id}"][data-status="active"]`), catalogueId);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].title, 'Delete Model');
  assert.equal(asked[0].kind, 'warning');
  assert.match(asked[0].message, /Parakeet/);
  const after = (await invokeIn(page, 'get_available_models')).value.find((m) => m.id === catalogueId);
  assert.equal(after?.is_downloaded ?? false, false);
  [downloaded] = await sectionIds();
  assert.deepEqual(downloaded, ['notebook-voice']);

  // A page-side event the frame handles like "open-section".
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tivok-open-section', { detail: 'postprocessing' })));
  await page.waitForSelector('[data-page="postprocessing"]');
  assert.equal(await page.$$eval('[aria-current="page"]', (els) => els.length), 0, 'a hidden section marks no entry');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tivok-open-section', { detail: 42 })));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tivok-open-section', { detail: 'no-such-section' })));
  await page.waitForSelector('[data-page="general"]');

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.click('[data-section="models"]');
    await page.waitForSelector('text=Transcription Models');
    await page.screenshot({ path: join(shots, `models-${theme}.png`) });
  }

  // The language dialog from the footer: focus stays inside; Escape closes it.
  await page.getByRole('button', { name: 'Auto', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Language and speech model' });
  await dialog.waitFor();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)), `Tab ${i} stays inside`);
  }
  await page.keyboard.press('Shift+Tab');
  assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)));
  await page.screenshot({ path: join(shots, 'language-dialog.png') });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  assert.deepEqual(pageErrors, []);
  console.log(`frame and models page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
