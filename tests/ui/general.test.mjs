// The General page in Chromium against the real executable: the shortcut rows and both editors,
// the shortcut behaviour, the languages I speak, and the sound group with its hint and limits.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp, until, untilNoToasts, untilText } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const { browser, url, token, stop } = await startApp();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // What this run changes in the settings answer on its way to the page.
  const patch = { onboarding_completed: true };
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), ...patch } });
  });
  // The languages command is not served by the backend yet; this run accepts the list.
  const languageWrites = [];
  await page.route('**/ipc/update_my_languages', (r) => {
    languageWrites.push(JSON.parse(r.request().postData()).languages);
    r.fulfill({ json: null });
  });

  const open = async () => {
    await page.goto(`${url}/?token=${token}`);
    await page.waitForSelector('.main-view[data-loading="false"]');
    await page.click('[data-section="general"]');
    await page.waitForSelector('[data-testid="shortcut-transcribe"]');
  };
  await open();
  const stored = async () => (await invokeIn(page, 'get_app_settings')).value;

  // No display, no portal, no input devices: one statement that no shortcut is heard, with both
  // ways out and the exact commands; no row repeats the back end's own error.
  const reach = page.locator('[data-testid="reach-notice"]');
  await reach.waitFor();
  assert.equal(await reach.getAttribute('data-way'), 'none');
  const reachText = await reach.innerText();
  assert.match(reachText, /No shortcut is heard on this desktop/);
  assert.match(reachText, /sudo usermod -aG \S+ "\$USER"/);
  assert.match(reachText, /tivok-derizur --toggle-transcription/);
  assert.match(reachText, /tivok-derizur --cancel/);
  const pageText = await page.locator('[data-page="general"]').innerText();
  assert.doesNotMatch(pageText, /cannot open the X display/);
  assert.equal(pageText.match(/No shortcut is heard/g)?.length, 1);
  const box = (id) => page.locator(`[data-testid="shortcut-${id}"] .shortcut-box`);

  // The rows in order, with the stored shortcuts written for people; no cancel row on Linux.
  const rows = await page.$$eval('[data-testid^="shortcut-"]', (els) => els.map((e) => e.dataset.testid.slice(9)));
  assert.deepEqual(rows, ['transcribe', 'handsfree', 'command', 'paste_last', 'memo']);
  const bindings = (await stored()).bindings;
  // Modifiers by this desktop's names: Alt and Super, never Option or Command.
  const forPeople = (chord) => chord.split('+').map((p) => ({ option: 'Alt', command: 'Super', cmd: 'Super' })[p] ?? p[0].toUpperCase() + p.slice(1)).join(' + ');
  assert.equal(await box('transcribe').innerText(), forPeople(bindings.transcribe.current_binding));
  assert.doesNotMatch(await box('transcribe').innerText(), /Option|Command|Cmd/);
  assert.match(await page.locator('[data-testid="shortcut-transcribe"]').innerText(), /Transcribe Shortcut/);

  // The key-monitor editor (the stored choice): without a display the monitor cannot record,
  // and the backend's reason is shown.
  await box('transcribe').click();
  await page.waitForSelector('.tivok-toast >> text=/Failed to set shortcut: .*(keyboard listener|KelvoKeysState not initialized|not the active keyboard implementation)/');

  // The page-key editor: A then Shift, released together, is sent as shift+a. Without a display
  // the backend cannot register it and says so; the box shows the former shortcut again.
  patch.keyboard_implementation = 'framework';
  patch.audio_feedback_volume = 0.5;
  await open();
  const former = await box('paste_last').innerText();
  await box('paste_last').click();
  await untilText(box('paste_last'), 'Press keys...');
  const written = page.waitForResponse((r) => r.url().endsWith('/ipc/change_binding'));
  const resumed = page.waitForResponse((r) => r.url().endsWith('/ipc/resume_all_bindings'));
  await page.keyboard.down('a');
  await page.keyboard.down('a');  // a repeat changes nothing
  await page.keyboard.down('Shift');
  await untilText(box('paste_last'), 'A + Shift');
  const commits = [];
  const countCommit = (r) => r.url().endsWith('/ipc/change_binding') && commits.push(r.url());
  page.on('request', countCommit);
  await page.keyboard.up('a');
  // The release is handled once this round trip through the page is back.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await box('paste_last').innerText(), 'A + Shift', 'nothing is committed while a key is held');
  assert.deepEqual(commits, []);
  page.off('request', countCommit);
  await page.keyboard.up('Shift');
  const sent = await written;
  assert.deepEqual(JSON.parse(sent.request().postData()), { id: 'paste_last', binding: 'shift+a' });
  const answer = await sent.json();
  assert.equal(answer.success, false);
  // One refusal, in words: the reason without the layers' "Failed to ..." and the shortcut that stays.
  const reason = answer.error.replace(/^(Failed to register shortcut: |Failed to register hotkey: |Couldn't register shortcut '[^']*': )+/, '');
  await page.waitForSelector('.tivok-toast >> text=/Shift \\+ A could not be set: .*stays your shortcut/');
  await resumed;
  const refusals = await page.$$eval('.tivok-toast', (els) => els.map((e) => e.textContent));
  assert.equal(refusals.filter((r) => /could not be set|Failed to/.test(r)).length, 1, refusals.join(' | '));
  assert.ok(refusals.some((r) => r.includes(reason.slice(0, 20)) && r.includes(`${former} stays your shortcut`)), refusals.join(' | '));
  await page.waitForFunction((f) => document.querySelector('[data-testid="shortcut-paste_last"] .shortcut-box').textContent === f, former);
  // Editing again and pressing outside ends the edit with the former shortcut shown.
  await box('paste_last').click();
  await untilText(box('paste_last'), 'Press keys...');
  const resumedAgain = page.waitForResponse((r) => r.url().endsWith('/ipc/resume_all_bindings'));
  await page.click('h2.page-title');
  await resumedAgain;
  await page.waitForFunction((f) => document.querySelector('[data-testid="shortcut-paste_last"] [data-editing="false"]')?.textContent === f, former);
  // The window losing the focus ends it too (the keys go to another window then), as does
  // leaving the page: each resumes the shortcuts.
  for (const [way, leave] of [
    ['the focus going elsewhere', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['leaving the page', () => page.click('[data-section="history"]')],
  ]) {
    await box('paste_last').click();
    await untilText(box('paste_last'), 'Press keys...');
    const resumedOnLeaving = page.waitForResponse((r) => r.url().endsWith('/ipc/resume_all_bindings'), { timeout: 15000 });
    await leave();
    await resumedOnLeaving.catch(() => assert.fail(`${way} did not resume the shortcuts`));
    if (way === 'leaving the page') {
      await page.click('[data-section="general"]');
      await page.waitForSelector('[data-testid="shortcut-paste_last"]');
    }
    await page.waitForFunction((f) => document.querySelector('[data-testid="shortcut-paste_last"] [data-editing="false"]')?.textContent === f, former);
    await page.keyboard.press('b');
    assert.equal(await box('paste_last').innerText(), former, `${way}: keys are no longer taken`);
  }

  // Shortcut behaviour goes to the backend.
  const behaviour = page.getByRole('combobox', { name: 'Shortcut Behavior' });
  const activationWritten = page.waitForResponse((r) => r.url().endsWith('/ipc/change_shortcut_activation_setting'));
  await behaviour.selectOption('toggle');
  await activationWritten;
  assert.equal((await stored()).shortcut_activation, 'toggle');

  // Languages I speak: three at most; removing one brings the drop-down back without the others.
  const add = page.getByRole('combobox', { name: 'Add a language' });
  for (const code of ['de', 'fr', 'hi']) await add.selectOption(code);
  await add.waitFor({ state: 'detached' });
  await until(() => languageWrites.length === 3, 'three language writes', { seen: () => languageWrites });
  assert.deepEqual(languageWrites.at(-1), ['de', 'fr', 'hi']);
  await page.getByRole('button', { name: 'Remove French' }).click();
  await add.waitFor();
  await until(() => languageWrites.length === 4, 'the write after the removal', { seen: () => languageWrites });
  const offered = await add.locator('option').evaluateAll((os) => os.map((o) => o.value));
  assert.ok(!offered.includes('de') && !offered.includes('hi') && offered.includes('fr'));
  assert.equal(offered.length, 1 + 31 - 2);
  assert.deepEqual(languageWrites.at(-1), ['de', 'hi']);

  // Sound: feedback off disables output and volume, which still show their values.
  assert.equal(await page.getByRole('combobox', { name: 'Output Device' }).isDisabled(), true);
  assert.equal(await page.getByRole('slider', { name: 'Volume' }).isDisabled(), true);
  assert.equal(await page.textContent('[data-testid="volume-value"]'), '50%');
  assert.equal(await page.locator('[data-testid="virtual-hint"]').count(), 0);
  const feedback = page.getByRole('switch', { name: 'Audio Feedback' });
  // The shortcut failures' toasts sit just below the switch and spread over it under the pointer.
  await untilNoToasts(page);
  const feedbackWritten = page.waitForResponse((r) => r.url().endsWith('/ipc/change_audio_feedback_setting'));
  await feedback.click();
  await feedbackWritten;
  await page.waitForFunction(() => !document.querySelector('input[type="range"]').disabled);
  assert.equal((await stored()).audio_feedback, true);

  // A microphone whose name says it carries no voice shows the hint.
  patch.selected_microphone = 'BlackHole 2ch';
  await open();
  await page.waitForSelector('[data-testid="virtual-hint"]');
  delete patch.selected_microphone;

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(shots, `general-${theme}.png`), fullPage: true });
  }
  assert.deepEqual(pageErrors, []);
  console.log(`general page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
