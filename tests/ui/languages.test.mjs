// The interface in Arabic and in Japanese against the real executable: direction, the page texts
// from each language's own table (no key left showing, one digit system), the model descriptions
// of the Models page translated. Screenshots go to build/ui-evidence.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './app.mjs';

const root = join(import.meta.dirname, '..', '..');
const shots = process.env.TIVOK_UI_EVIDENCE ?? join(root, 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });
const table = (code) => JSON.parse(readFileSync(join(root, 'ui', 'src', 'i18n', 'locales', code, 'translation.json'), 'utf8'));
const english = table('en');

// A returning user whose interface language is `code`.
async function pageIn(browser, url, token, code) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 760, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/ipc/get_app_settings', async (route) => {
    try {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true, app_language: code } });
    } catch {
      // The page closed while the answer was on its way.
    }
  });
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  await until(() => page.evaluate((c) => document.documentElement.lang === c, code), `the page in ${code}`);
  return { page, errors };
}

const text = (page) => page.evaluate(() => document.body.innerText);
// Dotted lower-case words such as "settings.general.title": a key shown instead of its text.
// A key name shown as text; a dotted name inside a path (the models folder) is not one.
const keysShown = (s) => s.match(/(?<![/\w.])[a-z][a-zA-Z]+(?:\.[a-zA-Z_-]+){2,}\b(?!\/)/g) ?? [];

const { browser, url, token, stop } = await startApp();
try {
  // Arabic, right to left, on the Stats page.
  {
    const ar = table('ar');
    const { page, errors } = await pageIn(browser, url, token, 'ar');
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    assert.equal(await page.locator('.main-view').getAttribute('dir'), 'rtl');
    await page.click('[data-section="stats"]');
    await page.waitForSelector('[data-page="stats"] [data-testid="stats-tiles"]');
    const shown = await text(page);
    for (const t of [ar.sidebar.stats, ar.stats.title, ar.stats.words, ar.stats.privacy]) assert.ok(shown.includes(t), `the Arabic page shows ${t}`);
    assert.ok(!shown.includes(english.stats.privacy), 'no English privacy note');
    assert.deepEqual(keysShown(shown), []);
    // One digit system: Western digits, never mixed with Arabic-Indic ones.
    assert.match(shown, /[0-9]/);
    assert.doesNotMatch(shown, /[\u0660-\u0669\u06F0-\u06F9]/);
    await page.screenshot({ path: join(shots, 'language-ar-stats.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  }

  // Japanese on the Models page: the catalogue's descriptions come from the Japanese table.
  {
    const ja = table('ja');
    const { page, errors } = await pageIn(browser, url, token, 'ja');
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
    await page.click('[data-section="models"]');
    await page.waitForSelector('.model-card-description');
    const descriptions = await page.locator('.model-card-description').allInnerTexts();
    const own = new Set(Object.values(ja.onboarding.models).map((m) => m.description));
    const theirs = new Set(Object.values(english.onboarding.models).map((m) => m.description));
    assert.ok(descriptions.length > 3, 'model cards are listed');
    assert.deepEqual(descriptions.filter((d) => !own.has(d)), [], 'every description is the Japanese one');
    assert.deepEqual(descriptions.filter((d) => theirs.has(d)), [], 'no English description');
    const shown = await text(page);
    assert.ok(shown.includes(ja.settings.models.title), 'the Japanese page title');
    assert.ok(shown.includes(ja.sidebar.today), 'the Japanese sidebar');
    assert.deepEqual(keysShown(shown), []);
    await page.screenshot({ path: join(shots, 'language-ja-models.png'), fullPage: false });
    assert.deepEqual(errors, []);
    await page.close();
  }
  // German and Arabic on the pages a new Linux user meets first: the shortcut state with its ways
  // out (no display here, so no shortcut is heard), Today's hint, the formatting model's folder,
  // and Files with speakers asked for before any speaker model is there. Paths read left to right.
  for (const code of ['de', 'ar']) {
    const own = table(code);
    const { page, errors } = await pageIn(browser, url, token, code);
    await page.click('[data-section="general"]');
    const reach = page.locator('[data-testid="reach-notice"][data-way="none"]');
    await reach.waitFor();
    const reachText = await reach.innerText();
    for (const t of [own.settings.general.shortcut.reach.way.none, own.settings.general.shortcut.reach.waysOut, own.settings.general.shortcut.reach.desktop])
      assert.ok(reachText.includes(t), `${code}: the shortcut state shows ${t}`);
    assert.ok(!reachText.includes(english.settings.general.shortcut.reach.way.none), `${code}: no English state`);
    assert.deepEqual(await reach.locator('code').evaluateAll((els) => els.map((e) => e.getAttribute('dir'))), ['ltr', 'ltr', 'ltr']);
    assert.deepEqual(keysShown(await text(page)), []);
    await page.screenshot({ path: join(shots, `language-${code}-general.png`), fullPage: true });

    await page.click('[data-section="today"]');
    const hint = page.locator('[data-testid="today-scratch-hint"]');
    await hint.waitFor();
    assert.equal(await hint.innerText(), own.today.unheard);
    assert.equal(await page.locator('[data-testid="today-quote"]').count(), 0, `${code}: no English diary quote`);
    await page.screenshot({ path: join(shots, `language-${code}-today.png`), fullPage: true });

    await page.click('[data-section="formatting"]');
    const folder = page.locator('[data-testid="models-folder-path-formatter"]');
    await folder.waitFor();
    assert.equal(await folder.getAttribute('dir'), 'ltr');
    assert.match(await folder.innerText(), /formatter$/);
    const formatting = await text(page);
    assert.ok(formatting.includes(own.firstRun.modelsFolder.formatterText), `${code}: the formatter folder is named`);
    // One number format on the page: German sizes with a decimal comma, Arabic ones with Western digits.
    if (code === 'de') assert.doesNotMatch(formatting, /\d\.\d GB/);
    assert.doesNotMatch(formatting, /[\u0660-\u0669\u06F0-\u06F9]/);
    assert.deepEqual(keysShown(formatting), []);
    await page.screenshot({ path: join(shots, `language-${code}-formatting.png`), fullPage: true });

    await page.click('[data-section="files"]');
    await page.locator('[data-page="files"] input[type="checkbox"]').first().check();
    const speakerFolder = page.locator('[data-testid="models-folder-path-diarization"]');
    await speakerFolder.waitFor();
    assert.equal(await speakerFolder.getAttribute('dir'), 'ltr');
    assert.ok((await text(page)).includes(own.firstRun.modelsFolder.diarizationText), `${code}: the speaker models' folder is named`);
    await page.screenshot({ path: join(shots, `language-${code}-files.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  }
  console.log(`languages: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
