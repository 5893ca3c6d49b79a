// The onboarding in Chromium against the real executable, by keyboard only: on Linux the
// permissions step completes at once; a model chosen with Enter is selected; the formatter and
// typing steps lead to the main view, which arms the shortcuts once.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });
const prepare = (home) => {
  const models = join(home, '.local', 'share', 'app.tivok.derizur', 'models');
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, 'notebook-voice.bin'), 'not a model');
};

const { browser, url, token, stop } = await startApp({ prepare });
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const seen = [];
  page.on('request', (r) => r.url().includes('/ipc/') && seen.push(r.url().split('/ipc/')[1]));
  // No formatting model can be offered here (no network): the card reports it unavailable.
  await page.route('**/ipc/get_formatter_model_status', (r) => r.fulfill({ status: 422, json: { error: 'no formatter model offered' } }));
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  // Selecting must not load the placeholder file: the backend only stores the choice then.
  assert.equal((await invokeIn(page, 'get_app_settings')).value.onboarding_completed, false);
  await invokeIn(page, 'set_model_unload_timeout', { timeout: 'immediately' });

  // The model step, straight after the permissions step on Linux.
  await page.waitForSelector('text=To get started, choose a transcription model');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-onboarding-active')), true);
  await page.waitForSelector('text=Compatible Models');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `onboarding-model-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  // Keyboard only: Tab to the downloaded model's card and take it with Enter.
  const focusOn = async (selector, limit = 60) => {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    }
    throw new Error(`Tab never reached ${selector}`);
  };
  const focusOnButton = async (text, limit = 60) => {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate((t) => document.activeElement?.tagName === 'BUTTON' && document.activeElement.textContent.trim() === t, text)) return;
    }
    throw new Error(`Tab never reached the button ${text}`);
  };
  await focusOn('.model-card[data-model-id="notebook-voice"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('text=Smart formatting model');
  assert.equal((await invokeIn(page, 'get_app_settings')).value.onboarding_completed, true, 'the selection marks the onboarding done');
  assert.equal((await invokeIn(page, 'get_current_model')).value, 'notebook-voice');

  // The formatter step: no model is offered, so Continue is there.
  await focusOnButton('Continue');
  await page.keyboard.press('Enter');
  await page.waitForSelector('text=How fast do you type?');
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
  await page.screenshot({ path: join(shots, 'onboarding-typing.png') });
  await focusOnButton('Skip for now');
  const tracked = page.waitForRequest((r) => r.url().endsWith('/ipc/track_ui_event') && /onboarding_completed/.test(r.postData() ?? ''));
  const armed = page.waitForRequest((r) => r.url().endsWith('/ipc/initialize_shortcuts'));
  await page.keyboard.press('Enter');
  await Promise.all([tracked, armed]);

  // The main view: no onboarding mark, the shortcuts armed once.
  await page.waitForSelector('.app-sidebar');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-onboarding-active')), false);
  await page.waitForFunction(() => document.querySelector('[data-section="general"][aria-current="page"], [data-section="today"][aria-current="page"]') !== null);
  await invokeIn(page, 'get_app_settings');  // after the main view's own calls
  assert.equal(seen.filter((s) => s === 'initialize_shortcuts').length, 1);
  assert.equal(seen.filter((s) => s === 'initialize_key_synthesis').length, 1);

  // Every control on the way had a name: the cards, buttons and the text field.
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll('button, [role="button"], input, select, textarea')]
      .filter((e) => !(e.getAttribute('aria-label') || e.textContent.trim() || e.getAttribute('title') || e.getAttribute('placeholder')))
      .map((e) => e.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, []);
  assert.deepEqual(pageErrors, []);
  console.log(`onboarding: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
