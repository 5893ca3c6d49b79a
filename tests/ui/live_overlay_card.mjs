// Watches the overlay page of a running application as its overlay window, on the application's
// own event stream, through one dictation.
//
//   node live_overlay_card.mjs IPC_INFO
//
// Prints "watching" once the page's event stream is open, then, after the card has shown and gone
// again, one JSON line: {"texts": [...], "committed": [...]}: every text the live card showed, in
// order, repeats folded, and the committed part of every "stream-text-event" the page received.
// The caller starts and stops the dictation in between.
import { readFileSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { until } from './app.mjs';

const [info] = process.argv.slice(2);
const { url, token } = JSON.parse(readFileSync(info, 'utf8'));
const profile = mkdtempSync(join(tmpdir(), 'tivok-overlay-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const main = await browser.newPage();
  await main.goto(`${url}/?token=${token}`);
  const overlay = await browser.newPage();
  // Every text of the live card as it changes, and whether a card was ever shown.
  await overlay.addInitScript(() => {
    window.__texts = [];
    window.__shown = false;
    window.__committed = [];
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => {
          const frame = JSON.parse(e.data);
          if (frame.event === 'stream-text-event') window.__committed.push(frame.payload.committed);
        });
      }
    };
    const look = () => {
      const card = document.querySelector('[data-testid="overlay-card"]');
      if (card) window.__shown = true;
      const el = document.querySelector('.overlay-live .overlay-text');
      const text = el ? el.textContent.trim() : '';
      if (text !== '' && window.__texts[window.__texts.length - 1] !== text) window.__texts.push(text);
    };
    new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const stream = overlay.waitForResponse((r) => r.url().includes('/ipc/events'), { timeout: 120_000 });
  await overlay.goto(`${url}/src/overlay/index.html`);
  await stream;
  console.log('watching');
  const state = () => overlay.evaluate(() => ({
    shown: window.__shown,
    open: document.querySelector('[data-testid="overlay-card"]') !== null,
  }));
  await until(async () => (await state()).shown, 'the card to show', { capMs: 300_000 });
  await until(async () => !(await state()).open, 'the card to go', { capMs: 300_000 });
  console.log(JSON.stringify(await overlay.evaluate(() => ({ texts: window.__texts, committed: window.__committed }))));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
