// The Files page in Chromium against the real executable: a dropped file with its progress and
// result, speakers and their renames, the export through the save dialog (written by the
// backend), a voice memo followed to its result, and the error texts. The memo and speaker-model
// commands are not served by the backend yet: this run answers them itself, and it stands in for
// the window's file pickers and its drop events, which need a display.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeIn, mainPage, startApp, until } from './app.mjs';

const shots = process.env.TIVOK_UI_EVIDENCE ?? join(import.meta.dirname, '..', '..', 'build', 'ui-evidence');
mkdirSync(shots, { recursive: true });

const sse = (retryMs, events) =>
  `retry: ${retryMs}\n\n` + events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

const { browser, url, token, stop } = await startApp();
try {
  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const { page, pageErrors } = await mainPage(browser, { width: 760, height: 1100 });
  const calls = [];
  const answer = (name, reply) =>
    page.route(`**/ipc/${name}`, async (r) => {
      const args = JSON.parse(r.request().postData() || 'null');
      calls.push({ name, args });
      const out = await reply(args);
      if (out && out.refuse !== undefined) r.fulfill({ status: 422, json: { error: out.refuse } });
      else r.fulfill({ json: out ?? null });
    });
  const called = (name) => calls.filter((c) => c.name === name);

  // The events the window would send, one batch per connection of the page's event stream; the
  // stream comes back every 100 ms for the next one.
  const batches = [];
  await page.route('**/ipc/events*', (r) => {
    const next = batches.shift();
    r.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: next ?? sse(100, []) });
  });

  let diarize = { installed: false, size_bytes: 33_400_000 };
  await answer('diarize_status', () => diarize);
  let memo = { phase: 'idle', secs: 0, limit_secs: 10800, hit_limit: false, live_count: 0, error: null };
  await answer('memo_status', () => memo);
  await answer('memo_text', (a) => ['Hello there, this is a memo.', 'A second piece.'].slice(a.from, memo.live_count));
  // The stop races the poll that runs while recording: that poll sees the memo done and takes the
  // result before the stop has answered, and the result comes back only after the stop's own poll
  // has started. Like the backend, taking the result clears the memo.
  let stopAnswered = false;
  let statusCallsAtStop = 0;
  await answer('take_memo_result', async () => {
    const taken = memo.phase === 'done';
    memo = { ...memo, phase: 'idle', live_count: 0 };
    await until(() => stopAnswered && called('memo_status').length > statusCallsAtStop, "the stop's own poll");
    return taken ? [{ start_secs: 0, end_secs: 4, text: 'Hello there, this is a memo. A second piece.', speaker: null }] : [];
  });
  await answer('start_memo', () => {
    memo = { ...memo, phase: 'recording', secs: 3725, live_count: 2 };
    return null;
  });
  await answer('stop_memo', async () => {
    memo = { ...memo, phase: 'done', hit_limit: true };
    await until(() => called('take_memo_result').length > 0, 'the running poll taking the result');
    statusCallsAtStop = called('memo_status').length;
    stopAnswered = true;
    return null;
  });
  const appDir = (await (async () => {
    await page.goto(`${url}/?token=${token}`);
    return (await invokeIn(page, 'get_app_dir_path')).value;
  })());
  let savePath = join(appDir, 'talk.srt');
  const dialogs = [];
  const saveDialog = (r) => {
    dialogs.push(JSON.parse(r.request().postData()));
    r.fulfill({ json: savePath });
  };
  await page.route('**/ipc/plugin:dialog%7Csave', saveDialog);
  await page.route('**/ipc/plugin:dialog|save', saveDialog);
  let release = null;
  let started = null;
  const startedOnce = new Promise((r) => (started = r));
  const transcribed = [
    { start_secs: 0, end_secs: 2, text: ' Good morning. ', speaker: 0 },
    { start_secs: 2.5, end_secs: 4, text: 'How are you?', speaker: 0 },
    { start_secs: 65, end_secs: 70, text: 'Fine, thanks.', speaker: 2 },
    { start_secs: 71, end_secs: 72, text: '   ', speaker: 1 },
  ];
  await answer('transcribe_file', () => new Promise((resolve) => {
    release = resolve;
    started();
  }));

  // A drop starts the file; the progress then arrives and a second drop is ignored.
  await page.goto(`${url}/?token=${token}`);
  await page.waitForSelector('.main-view[data-loading="false"]');
  await page.click('[data-section="files"]');
  await page.getByTestId('drop-zone').waitFor();
  batches.push(sse(100, [{ event: 'window-file-drop', payload: { paths: ['/recordings/talk.m4a'] } }]));
  await page.getByTestId('file-progress').waitFor();
  batches.push(sse(100, [
    { event: 'file-transcribe-progress', payload: { done_secs: 65, total_secs: 130 } },
    { event: 'window-file-drop', payload: { paths: ['/recordings/second.m4a'] } },
  ]));
  assert.match(await page.getByTestId('file-progress').innerText(), /talk\.m4a/);
  await page.waitForSelector('[data-testid="file-progress-text"] >> text=1:05 of 2:10');
  assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '50');
  assert.equal(await page.getByRole('button', { name: 'Choose a file' }).isDisabled(), true);
  await page.screenshot({ path: join(shots, 'files-progress.png'), fullPage: true });
  assert.deepEqual(called('transcribe_file').map((c) => c.args), [{ path: '/recordings/talk.m4a', speakers: null }]);

  await startedOnce;
  release(transcribed);
  const preview = page.getByTestId('files-preview');
  await preview.waitFor();
  assert.equal(await preview.innerText(), 'Speaker 1: Good morning.\n\nHow are you?\n\nSpeaker 3: Fine, thanks.');
  assert.equal(await page.getByRole('region', { name: 'talk.m4a' }).count(), 1);
  // Renames: one field per speaker that occurs; a blank rename falls back.
  const renames = page.getByTestId('speaker-renames').locator('input');
  assert.deepEqual(await renames.evaluateAll((els) => els.map((e) => e.placeholder)), ['Speaker 1', 'Speaker 2', 'Speaker 3']);
  await page.getByPlaceholder('Speaker 1').fill('Ann');
  await page.getByPlaceholder('Speaker 3').fill('   ');
  await page.getByLabel('Include timestamps in the preview, text and Markdown').check();
  assert.equal(await preview.innerText(), '[00:00:00] Ann: Good morning.\n\n[00:00:02] How are you?\n\n[00:01:05] Speaker 3: Fine, thanks.');
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.waitForSelector('.tivok-toast >> text=Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await preview.innerText());

  // Another page and back: the transcript, its renames and the choices are still there.
  const shownBefore = await preview.innerText();
  await page.click('[data-section="today"]');
  await page.waitForSelector('[data-page="today"]');
  await page.click('[data-section="files"]');
  await preview.waitFor();
  assert.equal(await preview.innerText(), shownBefore);
  assert.equal(await page.getByPlaceholder('Speaker 1').inputValue(), 'Ann');

  // Subtitles through the save dialog, written by the backend.
  await page.getByRole('button', { name: 'Save as subtitles' }).click();
  await page.waitForSelector('.tivok-toast >> text=Saved');
  assert.equal(dialogs[0].defaultPath, 'talk.srt');
  assert.deepEqual(dialogs[0].filters, [{ name: 'SRT', extensions: ['srt'] }]);
  const srt = readFileSync(savePath, 'utf8');
  assert.match(srt, /00:00:00,000 --> 00:00:02,000/);
  assert.match(srt, /Ann/);
  assert.match(srt, /Fine, thanks\./);
  // A destination nobody chose is refused by the backend, and the page says so.
  savePath = '/etc/tivok-should-not-write.txt';
  await page.getByRole('button', { name: 'Save as text' }).click();
  await page.waitForSelector('.tivok-toast >> text=/path not chosen by the user/');
  await page.screenshot({ path: join(shots, 'files-result.png'), fullPage: true });

  // Speakers: labelling asks for the models first and offers their download.
  await page.getByLabel('Label speakers (beta)').check();
  await page.getByTestId('speaker-models').waitFor();
  assert.match(await page.getByTestId('speaker-models').innerText(), /about 33 MB/);
  await page.getByRole('button', { name: 'Download speaker models' }).waitFor();
  const openDialog = (r) => r.fulfill({ json: '/recordings/meeting.mp3' });
  await page.route('**/ipc/plugin:dialog%7Copen', openDialog);
  await page.route('**/ipc/plugin:dialog|open', openDialog);
  // Without the speaker models the file is transcribed all the same, without speakers, with a notice.
  const before = called('transcribe_file').length;
  const withoutModels = new Promise((r) => (started = r));
  await page.getByRole('button', { name: 'Choose a file' }).click();
  await withoutModels;
  assert.deepEqual(called('transcribe_file').at(-1).args, { path: '/recordings/meeting.mp3', speakers: null });
  assert.equal(called('transcribe_file').length, before + 1);
  await page.getByTestId('files-no-speakers').waitFor();
  release([{ start_secs: 0, end_secs: 2, text: 'One voice only.', speaker: null }]);
  await page.waitForFunction(() => document.querySelector('[data-testid="files-preview"]')?.innerText.includes('One voice only.'));
  assert.equal(await page.getByTestId('files-error').count(), 0);
  await page.getByTestId('models-folder-diarization').waitFor();
  await page.getByLabel('Label speakers (beta)').uncheck();

  // A path the backend refuses shows the general text.
  await page.unroute('**/ipc/transcribe_file');
  await page.getByRole('button', { name: 'Choose a file' }).click();
  await page.waitForSelector('[data-testid="files-error"] >> text=Transcription did not finish. Check that a speech model is downloaded, then try again.');

  // A memo: recording with its live text, stopped, and its result with the limit notice.
  await page.getByRole('button', { name: 'Record a memo' }).click();
  await page.getByTestId('memo-recording').waitFor();
  assert.match(await page.getByTestId('memo-recording').innerText(), /1:02:05[\s\S]*Stops by itself at 3:00:00/);
  await page.waitForSelector('[data-testid="memo-live"] >> text=A second piece.');
  assert.match(await page.getByTestId('memo-live').innerText(), /Hello there, this is a memo\. A second piece\./);
  assert.equal(await page.getByRole('button', { name: 'Record a memo' }).count(), 0);
  await page.screenshot({ path: join(shots, 'files-memo.png'), fullPage: true });
  await page.getByRole('button', { name: 'Stop and transcribe' }).click();
  await page.waitForSelector('text=The recording stopped at its length limit and was transcribed up to there.');
  await page.getByRole('region', { name: /^Voice memo \d{4}-\d\d-\d\d \d\d-\d\d$/ }).waitFor();
  // Timestamps stay on for as long as the page is shown.
  assert.equal(await preview.innerText(), '[00:00:00] Hello there, this is a memo. A second piece.');
  assert.equal(called('take_memo_result').length, 1);

  assert.deepEqual(pageErrors, []);
  console.log('files page: ok');
} finally {
  await stop();
}
