// The analytics question in Chromium against the real executable, on the page's own clock: asked
// 3 s after the main view appears, never over another dialog (here the milestone celebration,
// which shows because the backend reports the window visible and focused), looked for again
// every 2 s, and answered to the backend.
import assert from 'node:assert/strict';
import { startApp, until } from './app.mjs';

const { browser, url, token, stop } = await startApp({ analyticsQuestion: true });
try {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // The page's timers move only when this run moves them. The installed clock runs until it is
  // paused, so the pause lies well after however long a busy machine takes in between.
  await page.clock.install({ time: new Date('2026-12-16T09:00:00Z') });
  await page.clock.pauseAt(new Date('2026-12-16T10:00:00Z'));
  await page.route('**/ipc/get_app_settings', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true } });
  });
  // One milestone waits to be celebrated; the question was never answered.
  let celebrations = ['first_entry'];
  await page.route('**/ipc/take_celebrations', (r) => {
    const out = celebrations;
    celebrations = [];
    r.fulfill({ json: out });
  });
  await page.route('**/ipc/get_analytics_prompted', (r) => r.fulfill({ json: false }));
  const asked = page.waitForResponse((r) => r.url().endsWith('/ipc/get_analytics_prompted'));
  const answers = [];
  page.on('request', (r) => r.url().endsWith('/ipc/answer_analytics_prompt') && answers.push(JSON.parse(r.postData())));

  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  await asked;
  const celebration = page.getByRole('dialog', { name: 'Your first entry' });
  await celebration.waitFor();
  const question = page.getByRole('dialog', { name: 'Help improve Tivok Derizur?' });
  const questionShown = async () => (await question.count()) > 0;

  // Not before 3 s; at 3 s the celebration is open, so the question waits.
  await page.clock.runFor(2900);
  assert.equal(await questionShown(), false, 'not before 3 s');
  await page.clock.runFor(200);
  assert.equal(await questionShown(), false, 'not over the celebration');
  await page.getByRole('button', { name: 'Nice' }).click();
  await celebration.waitFor({ state: 'detached' });
  // The next look is 2 s after the first.
  await page.clock.runFor(1700);
  assert.equal(await questionShown(), false, 'not before the next look');
  await page.clock.runFor(300);
  await question.waitFor();
  assert.equal(await page.getByRole('dialog').count(), 1, 'one dialog at a time');

  // Sharing is sent to the backend, which then knows the question was answered.
  await page.getByRole('button', { name: 'Share anonymous counts' }).click();
  await question.waitFor({ state: 'detached' });
  await until(() => answers.length === 1, 'the answer sent to the backend');
  assert.deepEqual(answers, [{ optIn: true }]);
  await page.unroute('**/ipc/get_analytics_prompted');
  const prompted = await page.evaluate(async () => (await fetch('/ipc/get_analytics_prompted', { method: 'POST', headers: { 'X-Tivok-Window': 'main' } })).json());
  assert.equal(prompted, true);

  assert.deepEqual(pageErrors, []);
  console.log('analytics question: ok');
} finally {
  await stop();
}
