// The Dictionary page in Chromium against the real executable: the editors with their cleaning
// and duplicates, the switches, the learned suggestions and their answers, the search, and the CSV
// export and import through the real file commands (the platform's file dialogs answer a path).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, startApp, untilNoToasts } from './app.mjs';
import { dataDir, openMain, writeSettings } from './history_fixture.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const { browser, url, token, dir, stop } = await startApp({
  prepare: (home) => writeSettings(home, {
    learn_suggestions: [{ heard: 'Teavok', wanted: 'Tivok' }, { heard: 'too', wanted: 'two' }, { heard: 'Derisur', wanted: 'Nope' }],
  }),
});
try {
  const { page, errors, logged } = await openMain(browser, url, token);
  const settings = async () => (await invokeIn(page, 'get_app_settings')).value;
  const toastSeen = (text) =>
    page.waitForFunction((t) => [...document.querySelectorAll('[data-sonner-toast]')].some((e) => e.innerText.includes(t)), text).catch(async (e) => {
      const shown = await page.$$eval('[data-sonner-toast]', (els) => els.map((el) => el.innerText));
      throw new Error(`no toast "${text}"; shown: ${JSON.stringify(shown)}; ${e.message}`);
    });
  const chips = () => page.$$eval('[data-testid="words"] .word-chip', (els) => els.map((e) => e.textContent));

  await page.click('[data-section="dictionary"]');
  await page.waitForSelector('[data-page="dictionary"]');
  assert.equal(await page.innerText('[data-testid="dictionary-count"]'), '0 entries');
  assert.equal(await page.getByRole('button', { name: 'Export CSV' }).isDisabled(), true);
  await page.getByText('No words yet. Add the names and terms you use most.').waitFor();
  await page.getByText('No replacements yet.').waitFor();

  // A word is cleaned; one differing only in case is refused with a toast and kept in the field.
  const word = page.getByRole('textbox', { name: 'A name, brand or term' });
  await word.fill('  <Tivok>   "Derizur" ');
  await word.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="words"] .word-chip').length === 1);
  assert.deepEqual(await chips(), ['Tivok Derizur']);
  assert.equal(await word.inputValue(), '');
  await word.fill('tivok derizur');
  await word.press('Enter');
  await toastSeen('tivok derizur is already in your dictionary.');
  assert.equal(await word.inputValue(), 'tivok derizur');
  await word.fill('Kelvo');
  await page.locator('section[aria-label="Words and names"]').getByRole('button', { name: 'Add' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="words"] .word-chip').length === 2);
  assert.deepEqual((await settings()).custom_words, ['Tivok Derizur', 'Kelvo']);

  // A replacement: from cleaned, to trimmed, stored by the backend's own command.
  await page.getByRole('textbox', { name: 'When I say' }).fill('  my   address ');
  await page.getByRole('textbox', { name: 'Write', exact: true }).fill('  1 Main St, "Flat 2"  ');
  await page.getByRole('textbox', { name: 'Write', exact: true }).press('Enter');
  await page.waitForSelector('[data-testid="replacements"] .replacement-line');
  assert.deepEqual((await settings()).replacements, [{ from: 'my address', to: '1 Main St, "Flat 2"' }]);
  await page.getByRole('textbox', { name: 'When I say' }).fill('MY ADDRESS');
  await page.getByRole('textbox', { name: 'Write', exact: true }).fill('elsewhere');
  await page.getByRole('textbox', { name: 'Write', exact: true }).press('Enter');
  await toastSeen('MY ADDRESS is already in your dictionary.');

  // The switches store their keys.
  await page.getByRole('switch', { name: 'Suggest words from my corrections' }).click();
  await page.waitForSelector('[role="switch"][aria-label="Suggest words from my corrections"][aria-checked="true"]:not([disabled])');
  assert.equal((await settings()).learn_corrections, true);
  await page.getByRole('switch', { name: 'Use words on my screen' }).click();
  await page.waitForSelector('[role="switch"][aria-label="Use words on my screen"][aria-checked="true"]:not([disabled])');
  assert.equal((await settings()).screen_context, true);

  // Suggestions: Add makes a word, a common word becomes an exact fix, No thanks declines.
  const suggestion = (wanted) => page.locator(`[data-testid="suggestions"] [data-wanted="${wanted}"]`);
  await page.getByText('Tivok noticed you fixing these. Nothing is added until you say yes.').waitFor();
  await page.screenshot({ path: join(shots, 'dictionary.png'), fullPage: true });
  await suggestion('Tivok').getByRole('button', { name: 'Add' }).click();
  await toastSeen('Added to your Dictionary');
  await suggestion('Tivok').waitFor({ state: 'detached' });
  await suggestion('two').getByRole('button', { name: 'Add' }).click();
  await toastSeen('Saved as an exact fix: when the model writes "too", Tivok writes "two".');
  await suggestion('Nope').getByRole('button', { name: 'No thanks' }).click();
  await page.locator('[data-testid="suggestions"]').waitFor({ state: 'detached' });
  const after = await settings();
  assert.deepEqual(after.learn_suggestions, []);
  assert.deepEqual(after.custom_words, ['Tivok Derizur', 'Kelvo', 'Tivok']);
  assert.deepEqual(after.replacements, [{ from: 'my address', to: '1 Main St, "Flat 2"' }, { from: 'too', to: 'two' }]);

  // Export: the exact CSV, formula signs guarded, through the save dialog's path (the file
  // commands take paths a dialog answered or inside the data folder; a routed dialog grants none).
  const exported = join(dataDir(dir), 'out.csv');
  const asked = [];
  await page.route(/\/ipc\/plugin:dialog(%7C|\|)save$/, (r) => {
    asked.push(JSON.parse(r.request().postData()));
    r.fulfill({ json: exported });
  });
  await page.getByRole('textbox', { name: 'A name, brand or term' }).fill('@handle');
  await page.getByRole('textbox', { name: 'A name, brand or term' }).press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="words"] .word-chip').length === 4);
  await page.getByRole('button', { name: 'Export CSV' }).click();
  await toastSeen('Dictionary saved');
  assert.deepEqual(asked, [{ defaultPath: 'tivok-dictionary.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] }]);
  assert.equal(readFileSync(exported, 'utf8'),
    'kind,from,to\nword,Tivok Derizur,\nword,Kelvo,\nword,Tivok,\nword,\'@handle,\nreplace,my address,"1 Main St, ""Flat 2"""\nreplace,too,two\n');

  // Import: a byte-order mark, CRLF, quotes, a known word in another case, a bare pair and a
  // header; only the new entries count.
  const incoming = join(dataDir(dir), 'in.csv');
  writeFileSync(incoming, '\uFEFFkind,from,to\r\nword,KELVO,\r\nword,"Zeppelin",\r\nreplace,sig,"-- Tivok, ""the owl"""\r\nsay hello,Hello there\r\nreplace,too,dropped\r\n');
  await page.route(/\/ipc\/plugin:dialog(%7C|\|)open$/, (r) => r.fulfill({ json: incoming }));
  await page.getByRole('button', { name: 'Import CSV' }).click();
  await toastSeen('Imported 3 entries');
  const imported = await settings();
  assert.deepEqual(imported.custom_words, ['Tivok Derizur', 'Kelvo', 'Tivok', '@handle', 'Zeppelin']);
  assert.deepEqual(imported.replacements.slice(2), [{ from: 'sig', to: '-- Tivok, "the owl"' }, { from: 'say hello', to: 'Hello there' }]);
  // An unreadable file says so.
  await page.route(/\/ipc\/plugin:dialog(%7C|\|)open$/, (r) => r.fulfill({ json: join(dataDir(dir), 'missing.csv') }));
  await page.getByRole('button', { name: 'Import CSV' }).click();
  await toastSeen('That file could not be read or saved.');

  // From 8 entries on a search field; a query that matches nothing says so in both groups.
  assert.equal(await page.innerText('[data-testid="dictionary-count"]'), '9 entries');
  const search = page.getByRole('searchbox', { name: 'Search your dictionary' });
  await search.fill('  TIVOK ');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="words"] .word-chip').length === 2);
  assert.deepEqual(await chips(), ['Tivok Derizur', 'Tivok']);
  assert.equal(await page.locator('[data-testid="replacements"] .replacement-line').count(), 1);
  await search.fill('xyzzy');
  assert.equal(await page.getByText('Nothing matches your search.').count(), 2);
  await search.fill('');

  // Removing a word removes it, through its accessible name. The toasts go first: they stack over
  // the lists' Remove buttons, and one sliding in can take a click meant for a button beneath it.
  await untilNoToasts(page);
  await page.getByRole('button', { name: 'Remove Kelvo' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-testid="words"] .word-chip')].some((e) => e.textContent === 'Kelvo'));
  assert.equal((await settings()).custom_words.includes('Kelvo'), false);
  await page.getByRole('button', { name: 'Remove sig' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="replacements"] .replacement-line').length === 3)
    .catch(async (e) => {
      // What the page and the store hold when the removal does not show.
      const lines = await page.$$eval('[data-testid="replacements"] .replacement-line', (els) => els.map((el) => el.textContent));
      const toasts = await page.$$eval('[data-sonner-toast]', (els) => els.map((el) => el.textContent));
      console.error('replacement lines:', lines, 'stored:', (await settings()).replacements, 'toasts:', toasts,
                    'page errors:', logged);
      throw e;
    });

  assert.deepEqual(errors, []);
  console.log(`dictionary page: ok (screenshots in ${shots})`);
} finally {
  await stop();
}
