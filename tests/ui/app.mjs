// Starts the application without a display (it then serves its interface only) and a headless
// Chromium; both end with stop().
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, watch } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

export const WAIT_CAP_MS = 120_000;

// Resolves once `check()` yields a truthy value (which it returns); after the cap it fails and
// names what `seen()` reports, so a failure says what was there instead.
export async function until(check, what, { capMs = WAIT_CAP_MS, seen } = {}) {
  const end = Date.now() + capMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${seen ? `; seen: ${JSON.stringify(await seen())}` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the locator's text equals `text`.
export function untilText(locator, text) {
  return until(async () => (await locator.innerText()) === text, `the text ${JSON.stringify(text)}`, { seen: () => locator.innerText() });
}

function waitForFile(path, app) {
  return new Promise((resolve, reject) => {
    const dir = dirname(path);
    const done = () => {
      watcher.close();
      app.off('exit', failed);
      resolve();
    };
    const failed = (code) => {
      watcher.close();
      reject(new Error(`the application ended with ${code} before it listened`));
    };
    const watcher = watch(dir, () => {
      if (existsSync(path) && readFileSync(path, 'utf8').includes('token')) done();
    });
    app.once('exit', failed);
    if (existsSync(path) && readFileSync(path, 'utf8').includes('token')) done();
  });
}

// `prepare(dir)` may lay files into the fresh home folder before the application starts and
// return more environment variables for it.
// The analytics question opens 3 s after the main view loads and would cover whatever a test
// clicks next on a slow machine; it is answered for every page unless `analyticsQuestion` is set.
// With `display` the application runs on that X display (its own window too) instead of none.
export async function startApp({ prepare, analyticsQuestion = false, display } = {}) {
  const exe = process.env.TIVOK_APP_EXE;
  const dir = mkdtempSync(join(tmpdir(), 'tivok-ui-'));
  const extra = (prepare && (await prepare(dir))) || {};
  const info = join(dir, 'ipc.json');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, TIVOK_IPC_INFO: info, ...extra };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_STATE_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME']) delete env[k];
  if (display) env.DISPLAY = display;
  const app = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  // How the application ended, once it has; `stopping` tells our own stop from an end by itself.
  let ended = null;
  let stopping = false;
  const exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve((ended = { code, signal }))));
  app.on('exit', (code, signal) => {
    if (!stopping) console.error(`the application ended by itself (code ${code}, signal ${signal})`);
  });
  // Whatever ends this script, the application goes with it (it holds the test's output open);
  // an exit code without a message (13: a wait that nothing could end) is named.
  process.on('exit', (code) => {
    if (ended === null) app.kill('SIGKILL');
    if (code !== 0) console.error(`the test script ends with code ${code}`);
  });
  await waitForFile(info, app);
  const { url, token } = JSON.parse(readFileSync(info, 'utf8'));
  // A fresh user-data folder each run (Playwright passes it as --user-data-dir).
  const browser = await chromium.launchPersistentContext(join(dir, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // A busy machine may take long for a step; every wait is on a condition, capped generously.
  browser.setDefaultTimeout(WAIT_CAP_MS);
  if (!analyticsQuestion) await browser.route('**/ipc/get_analytics_prompted', (r) => r.fulfill({ json: true }));
  const stop = async () => {
    const early = ended;
    stopping = true;
    await browser.close().catch(() => {});
    if (ended === null) app.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
    if (early) throw new Error(`the application ended during the test (code ${early.code}, signal ${early.signal})`);
  };
  return { app, browser, url, token, dir, stop };
}

// Waits until the page shows no toast. A pointer resting on the toasts keeps them open and spread
// over the controls above them, so it is moved off first.
export async function untilNoToasts(page) {
  await page.mouse.move(0, 0);
  await until(async () => (await page.locator('[data-sonner-toast]').count()) === 0, 'the toasts to close', {
    seen: () => page.locator('[data-sonner-toast]').allInnerTexts(),
  });
}

// Calls a backend command from inside a page, as the interface's transport does.
export function invokeIn(page, command, args, window = 'main') {
  return page.evaluate(async ({ command, args, window }) => {
    const res = await fetch(`/ipc/${command}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Tivok-Window': window },
      body: args === undefined ? '' : JSON.stringify(args),
    });
    const body = await res.json().catch(() => null);
    return res.ok ? { value: body } : { status: res.status, error: body?.error };
  }, { command, args, window });
}

// A page of the main window with the onboarding finished, as a returning user sees it; its script
// errors are collected in `pageErrors`.
export async function mainPage(browser, { width = 760, height = 1000 } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.route('**/ipc/get_app_settings', async (route) => {
    try {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), onboarding_completed: true } });
    } catch {
      // The page or the browser closed while the answer was on its way: nobody waits for it.
    }
  });
  return { page, pageErrors };
}
