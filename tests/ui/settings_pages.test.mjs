// The Advanced, Debug, About and Cloud AI pages in Chromium against the real executable, with the
// screenshots of each.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, mainPage, startApp, until } from './app.mjs';
import { seedHistory, writeSettings } from './history_fixture.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

// An OpenAI-style endpoint for the custom provider's model list.
const models = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ data: [{ id: 'alpha-large' }, { id: 'beta-small' }] }));
});
await new Promise((r) => models.listen(0, '127.0.0.1', r));
const modelsUrl = `http://127.0.0.1:${models.address().port}/v1`;

// A limit of 5 over five unsaved entries and a saved one: any write below 5 deletes history.
const { browser, url, token, stop } = await startApp({
  prepare: (home) => {
    writeSettings(home, { history_limit: 5 });
    seedHistory(home, [1, 2, 3, 4, 5, 6].map((id) => ({ id, timestamp: 1700000000 + id * 60, text: `Note ${id}`, saved: id === 1 })));
  },
});
try {
  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const { page, pageErrors } = await mainPage(browser, { width: 760, height: 1000 });
  // Every write of the history limit, passed on to the backend.
  const limitWrites = [];
  await page.route('**/ipc/update_history_limit', (r) => {
    limitWrites.push(JSON.parse(r.request().postData()).limit);
    r.continue();
  });
  const stored = async () => (await invokeIn(page, 'get_app_settings')).value;
  const open = async (section) => {
    await page.goto(`${url}/?token=${token}`);
    await page.waitForSelector('.main-view[data-loading="false"]');
    await page.click(`[data-section="${section}"]`);
    await page.waitForSelector(`[data-page="${section}"]`);
  };
  const row = (id) => page.locator(`[data-testid="row-${id}"]`);

  // --- Advanced -------------------------------------------------------------------------------
  await open('advanced');
  // The Linux paste methods, the script field and the typing tool under Direct.
  const methods = await row('paste_method').locator('select option').allInnerTexts();
  assert.deepEqual(methods, ['Clipboard (Ctrl+V)', 'Direct', 'None', 'Clipboard (Ctrl+Shift+V)', 'Clipboard (Shift+Insert)', 'External Script']);
  await row('paste_method').locator('select').selectOption('external_script');
  await page.getByPlaceholder('/path/to/your/script.sh').fill('/opt/paste.sh');
  await page.waitForFunction(async () => {
    const r = await fetch('/ipc/get_app_settings', { method: 'POST', headers: { 'X-Tivok-Window': 'main' }, body: '' });
    return (await r.json()).external_script_path === '/opt/paste.sh';
  });
  await row('paste_method').locator('select').selectOption('direct');
  await row('typing_tool').waitFor();
  assert.ok((await row('typing_tool').locator('select option').allInnerTexts()).includes('Auto (Recommended)'));

  // Auto Submit: Off -> Ctrl+Enter writes the key, then turns it on.
  await row('auto_submit').locator('select').selectOption('ctrl_enter');
  await page.waitForFunction(() => !document.querySelector('[data-testid="row-auto_submit"] select').disabled);
  let s = await stored();
  assert.equal(s.auto_submit_key, 'ctrl_enter');
  assert.equal(s.auto_submit, true);

  // History Limit: a number at or above the stored limit is written as it is typed; a lower one
  // only on Enter or on leaving the field, and a larger number typed after it drops it. Typing 150
  // over the selected 5 writes 15 and 150 and keeps every entry; a sign alone or an empty field
  // writes nothing, and the field shows the stored value once left; a typed 2000 is written.
  const limit = row('history_limit').locator('input');
  const limitStored = (n) => page.waitForFunction(async (want) => {
    const r = await fetch('/ipc/get_app_settings', { method: 'POST', headers: { 'X-Tivok-Window': 'main' }, body: '' });
    return (await r.json()).history_limit === want;
  }, n);
  const entryIds = async () => (await invokeIn(page, 'get_history_entries', {})).value.entries.map((e) => e.id).sort();
  const writesReach = (n) => until(() => limitWrites.length === n, `${n} limit writes`, { seen: () => limitWrites });
  assert.equal(await limit.inputValue(), '5');
  assert.deepEqual(await entryIds(), [1, 2, 3, 4, 5, 6]);
  await limit.click();
  await limit.press('Control+a');
  await limit.pressSequentially('150');
  await limitStored(150);
  await writesReach(2);
  assert.deepEqual(limitWrites, [15, 150]);
  assert.equal(await limit.inputValue(), '150');
  assert.deepEqual(await entryIds(), [1, 2, 3, 4, 5, 6]);
  await limit.press('Control+a');
  await limit.press('Backspace');
  await limit.pressSequentially('-');
  await limit.press('Tab');
  assert.equal(await limit.inputValue(), '150');
  // 2 and 20 wait below 150; 200 drops the waiting 20, so leaving the field writes nothing more.
  await limit.click();
  await limit.press('Control+a');
  await limit.pressSequentially('2000');
  await limitStored(2000);
  await limit.press('Tab');
  assert.equal(await limit.inputValue(), '2000');
  // 1, 15 and 150 all wait below 2000; Enter writes the 150 alone.
  await limit.click();
  await limit.press('Control+a');
  await limit.pressSequentially('150');
  assert.equal((await stored()).history_limit, 2000);
  await limit.press('Enter');
  await limitStored(150);
  await writesReach(5);
  assert.deepEqual(limitWrites, [15, 150, 200, 2000, 150]);
  assert.equal(await limit.inputValue(), '150');
  assert.deepEqual(await entryIds(), [1, 2, 3, 4, 5, 6]);
  assert.ok((await row('recording_retention_period').locator('select option').allInnerTexts()).includes('Keep latest 150'));
  // 0 waits until the field is left, then deletes every unsaved entry; the saved one stays.
  await limit.press('Control+a');
  await limit.pressSequentially('0');
  assert.equal((await stored()).history_limit, 150);
  await limit.press('Tab');
  await limitStored(0);
  await writesReach(6);
  assert.deepEqual(limitWrites.slice(5), [0]);
  assert.equal(await limit.inputValue(), '0');
  // The clean-up runs after the limit is stored.
  await until(async () => (await entryIds()).join() === '1', 'only the saved entry left', { seen: entryIds });

  // Experimental features show their group; the Cloud AI switch needs debug mode.
  await row('experimental_enabled').getByRole('switch').click();
  await row('keyboard_implementation').waitFor();
  assert.equal(await row('post_process_enabled').count(), 0);
  await invokeIn(page, 'change_debug_mode_setting', { enabled: true });
  await open('advanced');
  await row('post_process_enabled').getByRole('switch').click();
  await page.waitForSelector('[data-section="postprocessing"]');
  assert.equal((await stored()).post_process_enabled, true);
  // Debug mode offers the fifteen-second unload as the last choice.
  assert.equal((await row('model_unload_timeout').locator('select option').allInnerTexts()).at(-1), 'After 15 seconds (Debug)');
  await page.screenshot({ path: join(shots, 'advanced.png'), fullPage: true });

  // --- Debug ----------------------------------------------------------------------------------
  await open('debug');
  assert.equal(await page.getByTestId('value-paste_delay_ms').innerText(), `${(await stored()).paste_delay_ms}ms`);
  assert.equal(await page.locator('[data-testid="keyboard-diagnostic"]').count(), 0);  // macOS only
  assert.equal(await row('reliable_paste').count(), 0);  // macOS and Windows only
  // The live log shows what the backend logs while the page is open, tagged by level. The
  // application may log at any moment, so only the lines asked for here are looked for.
  await invokeIn(page, 'change_theme_setting', { theme: 'plaid' });
  const warning = page.locator('[data-testid="log-lines"] div', { hasText: "Invalid theme 'plaid'" });
  await warning.first().waitFor();
  assert.match(await warning.first().innerText(), /^\d\d:\d\d:\d\d WARN /);
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /\d\d:\d\d:\d\d WARN .*Invalid theme 'plaid'/);
  // Paused, records wait; resuming shows them.
  await page.getByRole('button', { name: 'Pause' }).click();
  assert.equal(await page.getByTestId('log-state').innerText(), 'Paused');
  await invokeIn(page, 'change_theme_setting', { theme: 'tartan' });
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.locator('[data-testid="log-lines"] div', { hasText: "Invalid theme 'tartan'" }).first().waitFor();
  await page.screenshot({ path: join(shots, 'debug.png'), fullPage: true });
  await page.getByRole('button', { name: 'Clear' }).click();
  const themeLines = page.locator('[data-testid="log-lines"] div', { hasText: 'Invalid theme' });
  await until(async () => (await themeLines.count()) === 0, 'the cleared log');

  // Preview Onboarding: each screen stands in for the whole window with "Exit Preview", changes
  // nothing, and leaving it returns to this page.
  const changing = [];
  page.on('request', (r) => /\/ipc\/(download_model|set_active_model|cancel_download|change_selected_language_setting)$/.test(r.url()) && changing.push(r.url()));
  const previewRow = row('onboarding-preview');
  const marked = () => page.evaluate(() => document.documentElement.hasAttribute('data-onboarding-active'));
  const before = await stored();
  await previewRow.getByRole('button', { name: 'Permissions' }).click();
  const preview = page.getByTestId('onboarding-preview');
  await preview.getByText('All set!').waitFor();
  assert.equal(await marked(), true);
  assert.equal(await page.locator('.app-sidebar').isVisible(), false);
  // Linux needs no permission; in a preview that completes nothing.
  await invokeIn(page, 'get_app_settings');
  assert.equal(await preview.getAttribute('data-preview-step'), 'accessibility');
  await page.screenshot({ path: join(shots, 'onboarding-preview-permissions.png') });
  await preview.getByRole('button', { name: 'Exit Preview' }).click();
  await page.locator('[data-page="debug"]').waitFor();
  assert.equal(await marked(), false);

  await previewRow.getByRole('button', { name: 'Model Selection' }).click();
  await preview.getByText('To get started, choose a transcription model').waitFor();
  const offered = preview.locator('.model-card').first();
  await offered.waitFor();
  await offered.click();
  await invokeIn(page, 'get_app_settings');
  assert.deepEqual(changing, [], 'a preview downloads and selects nothing');
  assert.equal(await preview.locator('.model-card[aria-disabled="true"], .model-card[disabled]').count(), 0, 'no card was taken as pending');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `onboarding-preview-model-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  await preview.getByRole('button', { name: 'Exit Preview' }).click();
  await page.locator('[data-page="debug"]').waitFor();
  const after = await stored();
  assert.deepEqual([after.onboarding_completed, after.selected_model, after.selected_language], [before.onboarding_completed, before.selected_model, before.selected_language]);

  // --- About ----------------------------------------------------------------------------------
  const opened = [];
  await page.route('**/ipc/plugin:opener%7Copen_url', (r) => r.fulfill({ status: 500, json: { error: 'no browser here' } }));
  await page.route('**/ipc/plugin:opener|open_url', (r) => r.fulfill({ status: 500, json: { error: 'no browser here' } }));
  const recordOpen = (r) => {
    opened.push(JSON.parse(r.request().postData()).path);
    r.fulfill({ json: null });
  };
  await page.route('**/ipc/plugin:opener%7Copen_path', recordOpen);
  await page.route('**/ipc/plugin:opener|open_path', recordOpen);
  let failOptIn = true;
  await page.route('**/ipc/set_analytics_opt_in', (r) => (failOptIn ? r.fulfill({ status: 422, json: { error: 'state file is read-only' } }) : r.continue()));
  await open('about');
  await page.waitForFunction(() => /^v\d+\.\d+\.\d+/.test(document.querySelector('[data-testid="app-version"]').textContent));
  const appDir = (await invokeIn(page, 'get_app_dir_path')).value;
  await page.getByTestId('dir-app').waitFor();
  assert.equal(await page.getByTestId('dir-app').innerText(), appDir);
  // A refused opt-in puts the switch back and says so.
  const consent = row('analytics').getByRole('switch');
  await consent.click();
  await page.waitForSelector('.tivok-toast >> text=Could not change the usage-events choice');
  await page.waitForFunction(() => document.querySelector('[data-testid="row-analytics"] [role="switch"]').getAttribute('aria-checked') === 'false');
  failOptIn = false;
  await consent.click();
  await page.waitForFunction(() => document.querySelector('[data-testid="row-analytics"] [role="switch"]').getAttribute('aria-checked') === 'true');
  assert.equal((await invokeIn(page, 'get_analytics_opt_in')).value, true);
  // The diagnostics go to the clipboard.
  await page.getByRole('button', { name: 'Copy diagnostics' }).click();
  await page.waitForSelector('.tivok-toast >> text=Diagnostics copied. Paste it into your email to support.');
  const diagnostics = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(diagnostics, /Tivok Derizur/);
  assert.match(diagnostics, /--- recent log ---/);
  // The licence page cannot open here: the offline copy beside the application opens instead.
  for (const name of ['View licences', 'Offline copy']) {
    const asked = page.waitForRequest((r) => r.url().includes('open_path'));
    await page.getByRole('button', { name }).click();
    await asked;
  }
  await page.screenshot({ path: join(shots, 'about.png'), fullPage: true });
  // The language row's title keeps its line: the drop-down of long names takes at most about half
  // the row.
  const languageRow = await page.$eval('.settings-row:has(select) .settings-row-title', (title) => {
    const row = title.closest('.settings-row');
    const text = document.createRange();
    text.selectNodeContents(title);
    return { lines: text.getClientRects().length, row: row.getBoundingClientRect(), select: row.querySelector('select').getBoundingClientRect() };
  });
  assert.ok(languageRow.select.width <= languageRow.row.width / 2, JSON.stringify(languageRow));
  assert.equal(languageRow.lines, 1, `the title wraps: ${JSON.stringify(languageRow)}`);
  // The same page in German and Arabic (right to left).
  for (const language of ['de', 'ar']) {
    await invokeIn(page, 'change_app_language_setting', { language });
    await open('about');
    await page.waitForFunction((l) => document.documentElement.lang === l, language);
    await page.screenshot({ path: join(shots, `about-${language}.png`), fullPage: true });
    await open('advanced');
    await page.screenshot({ path: join(shots, `advanced-${language}.png`), fullPage: true });
  }
  await invokeIn(page, 'change_app_language_setting', { language: 'en' });

  // --- Cloud AI -------------------------------------------------------------------------------
  await open('postprocessing');
  await page.getByTestId('cloud-notice').waitFor();
  await row('provider').locator('select').selectOption('custom');
  await row('base-url').waitFor();
  const base = row('base-url').locator('input');
  await base.fill(`  ${modelsUrl}  `);
  await base.press('Tab');
  await page.waitForFunction(async (want) => {
    const r = await fetch('/ipc/get_app_settings', { method: 'POST', headers: { 'X-Tivok-Window': 'main' }, body: '' });
    const s = await r.json();
    return s.post_process_provider_id === 'custom' && s.post_process_providers.find((p) => p.id === 'custom').base_url === want;
  }, modelsUrl);
  // The page's own save ends (model cleared, list emptied, settings read) before the refresh.
  await page.waitForFunction(() => !document.querySelector('[data-testid="row-base-url"] input').disabled);
  // A new base URL leaves no model: the placeholder asks for a name.
  const modelBox = page.getByRole('combobox', { name: 'Model' });
  await until(async () => (await modelBox.getAttribute('placeholder')) === 'Type a model name', 'the placeholder asking for a name', { seen: () => modelBox.getAttribute('placeholder') });
  await page.getByRole('button', { name: 'Refresh models' }).click();
  const combo = page.getByRole('combobox', { name: 'Model' });
  await combo.click();
  await page.getByTestId('model-select').getByRole('option', { name: 'alpha-large' }).waitFor();
  await combo.fill('LARGE');
  assert.deepEqual(await page.getByTestId('model-select').getByRole('option').allInnerTexts(), ['alpha-large', 'Use "LARGE"']);
  await combo.fill('  my-model ');
  await page.getByTestId('model-select').getByRole('option', { name: 'Use "my-model"' }).click();
  await page.waitForFunction(async () => {
    const r = await fetch('/ipc/get_app_settings', { method: 'POST', headers: { 'X-Tivok-Window': 'main' }, body: '' });
    return (await r.json()).post_process_models.custom === 'my-model';
  });
  // Prompts: one prompt cannot be deleted; a new one is created and selected.
  const editor = page.getByTestId('prompt-editor');
  await editor.getByText('Select a prompt above to view and edit its details.').waitFor();
  await editor.locator('select').selectOption({ label: 'Improve Transcriptions' });
  await editor.getByPlaceholder('Enter prompt name').waitFor();
  assert.equal(await editor.getByPlaceholder('Enter prompt name').inputValue(), 'Improve Transcriptions');
  assert.equal(await editor.getByRole('button', { name: 'Delete Prompt' }).isDisabled(), true);
  assert.equal(await editor.getByRole('button', { name: 'Update Prompt' }).isDisabled(), true);
  await editor.getByRole('button', { name: 'Create New Prompt' }).click();
  await editor.getByPlaceholder('Enter prompt name').fill('Shorter');
  const create = editor.getByRole('button', { name: 'Create Prompt' });
  assert.equal(await create.isDisabled(), true);
  await editor.locator('textarea').fill('Make this shorter: ${output}');
  await create.click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="prompt-editor"] select').disabled);
  s = await stored();
  const made = s.post_process_prompts.find((p) => p.name === 'Shorter');
  assert.ok(made, JSON.stringify(s.post_process_prompts));
  assert.equal(made.prompt, 'Make this shorter: ${output}');
  assert.equal(s.post_process_selected_prompt_id, made.id);
  await editor.getByRole('button', { name: 'Delete Prompt' }).waitFor({ state: 'visible' });
  assert.equal(await editor.getByRole('button', { name: 'Delete Prompt' }).isDisabled(), false);
  await page.screenshot({ path: join(shots, 'cloud-ai.png'), fullPage: true });
  // Stacked rows run from the start edge across the row: the model box is not centred.
  const stackedRow = await row('model').evaluate((r) => ({ row: r.getBoundingClientRect(), box: r.querySelector('[data-testid="model-select"]').getBoundingClientRect() }));
  assert.ok(stackedRow.box.left - stackedRow.row.left < 20, JSON.stringify(stackedRow));

  assert.ok(opened.length >= 2 && opened.every((p) => p.endsWith('/NOTICE.md')), JSON.stringify(opened));
  assert.deepEqual(pageErrors, []);
  console.log('settings pages: ok');
} finally {
  await stop();
  models.close();
}
