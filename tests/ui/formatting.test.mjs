// The Formatting page in Chromium against the real executable. This run answers the formatter
// commands itself (the card's real download is formatter_model.test.mjs) and records what the
// page sends.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const { browser, url, token, stop } = await startApp();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // A returning user: the analytics question was answered before.
  const calls = [];
  let stored = { snippets: [{ trigger: 'my email', text: 'me@example.org' }], format_app_styles: { 'com.example.editor': { mode: 'verbatim', tone: 'none' } } };
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true, ...stored } });
  });
  const answer = (name, reply) =>
    page.route(`**/ipc/${name}`, (r) => {
      const args = JSON.parse(r.request().postData() || 'null');
      calls.push({ name, args });
      r.fulfill({ json: reply(args) ?? null });
    });
  // The backend's own statistics, with one top application.
  await page.route('**/ipc/get_tivok_stats', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), top_apps: [{ id: 'com.apple.mail', name: 'Mail', words: 300 }] } });
  });
  await answer('get_formatter_models', () => [
    { filename: 'Tivok-Format-1B-Q4.gguf', name: 'Standard', size_bytes: 541903776, installed: false, selected: true },
    { filename: 'Tivok-Format-2B-Q4.gguf', name: 'Higher', size_bytes: 1312164768, installed: false, selected: false },
  ]);
  await answer('get_formatter_model_status', () => ({ installed: false, downloading: false, filename: 'Tivok-Format-1B-Q4.gguf', size_bytes: 541903776 }));
  await answer('get_command_model_status', () => ({ installed: true, downloading: false, filename: 'Tivok-Edit.gguf', size_bytes: 400000000 }));
  await answer('download_formatter_model', () => null);
  await answer('set_app_style', (a) => {
    stored = { ...stored, format_app_styles: { ...stored.format_app_styles, [a.appId]: a.style } };
  });
  await answer('update_snippets', (a) => {
    stored = { ...stored, snippets: a.snippets };
  });
  await answer('set_format_backend', () => null);

  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  await page.click('[data-section="formatting"]');
  await page.waitForSelector('[data-testid="worked-example"]');
  assert.match(await page.innerText('[data-testid="worked-example"]'), /friday no wait monday at three pm[\s\S]*Monday at 3 PM\./);

  // The model drop-down: sizes in GB and MB, the 2B file is the higher-accuracy one.
  const modelChoice = page.getByRole('combobox', { name: 'Formatting model' });
  const offered = () => modelChoice.locator('option').allInnerTexts();
  await until(async () => (await offered()).length === 2, 'the two formatting models offered', { seen: offered });
  assert.deepEqual(await offered(), ['Standard (542 MB)', 'Higher accuracy (1.3 GB)']);
  // The formatting card offers the download; the edit-by-voice card is ready.
  await page.waitForSelector('[data-testid="model-card-command"] >> text=Ready. Edits run on this computer.');
  const card = page.locator('[data-testid="model-card-formatter"]');
  await card.getByText(/542 MB download/).waitFor();
  await card.getByRole('button', { name: 'Download' }).click();
  await card.locator('text=Downloading... 0%').waitFor();
  // The card shows the download at once; the command reaches the application a moment later.
  await until(() => calls.some((c) => c.name === 'download_formatter_model'), 'the download asked for');

  // AI formatting off stores the backend "off".
  const ai = page.getByRole('switch', { name: 'AI formatting' });
  assert.equal(await ai.getAttribute('aria-checked'), 'true');
  await ai.click();
  await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="AI formatting"]').getAttribute('aria-checked') === 'false');
  await until(() => calls.some((c) => c.name === 'set_format_backend'), 'the backend stored');
  assert.deepEqual(calls.filter((c) => c.name === 'set_format_backend').map((c) => c.args), [{ backend: 'off' }]);

  // Snippets: a trigger that exists in another case is refused with a toast; a new one is added.
  const trigger = page.getByRole('textbox', { name: 'What you say, for example: my email' });
  const body = page.getByRole('textbox', { name: 'The text to paste' });
  const addButton = page.getByRole('button', { name: 'Add snippet' });
  assert.equal(await addButton.isDisabled(), true);
  await trigger.fill('  My Email ');
  await body.fill('other@example.org');
  await addButton.click();
  await page.waitForSelector('.tivok-toast >> text=You already have a snippet called My Email.');
  assert.equal(await trigger.inputValue(), '  My Email ', 'the fields are kept');
  await trigger.fill(' home ');
  await body.fill('12 Road\nTown');
  await addButton.click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="snippet"]').length === 2);
  await until(() => calls.some((c) => c.name === 'update_snippets'), 'the snippets stored');
  assert.deepEqual(calls.filter((c) => c.name === 'update_snippets').at(-1).args.snippets, [
    { trigger: 'my email', text: 'me@example.org' }, { trigger: 'home', text: '12 Road\nTown' },
  ]);
  assert.equal(await trigger.inputValue(), '');
  await page.getByRole('button', { name: 'Remove the snippet my email' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="snippet"]').length === 1);

  // Per-app styles: the top app and the styled app, with eight choices; a choice is sent.
  const mail = page.getByRole('combobox', { name: 'Mail' });
  assert.equal(await mail.locator('option').count(), 8);
  assert.equal(await page.getByRole('combobox', { name: 'com.example.editor' }).inputValue(), 'verbatim:none');
  await mail.selectOption('polished:formal');
  await page.waitForFunction(() => document.querySelector('select[aria-label="Mail"]').value === 'polished:formal');
  await until(() => calls.some((c) => c.name === 'set_app_style'), 'the style stored');
  assert.deepEqual(calls.filter((c) => c.name === 'set_app_style').at(-1).args, { appId: 'com.apple.mail', style: { mode: 'polished', tone: 'formal' } });
  assert.equal(await mail.locator('option:checked').innerText(), 'Polished, Formal');

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `formatting-${theme}.png`), fullPage: true });
  }
  assert.deepEqual(pageErrors, []);
  console.log(`formatting page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
