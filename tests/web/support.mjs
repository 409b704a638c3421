// Shared set-up of the dashboard browser tests: the browser, a page of the running service with
// script errors collected, canned answers for its requests and its WebSocket streams.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const baseUrl = process.env.TRAWLMATE_URL;
export const workdir = process.env.TRAWLMATE_WORKDIR;
export const artifacts = process.env.TRAWLMATE_ARTIFACTS;
if (!baseUrl) throw new Error('TRAWLMATE_URL is not set: run these tests through ctest');

export const STREAMS = ['/task_progress', '/store_result', '/task_err', '/field_not_exist',
  '/value_check', '/optimize_err', '/cost_time'];

// The cheap headless shell when it is installed, else the full browser.
function browserPath() {
  for (const name of ['headless-shell', 'chromium']) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const p = path.join(dir, name);
      if (dir && fs.existsSync(p)) return p;
    }
  }
  throw new Error('no headless-shell or chromium on the search path');
}

export async function launch() {
  return chromium.launch({ executablePath: browserPath() });
}

// Opens a page with script errors recorded in `errors`: uncaught exceptions and console errors of
// the page's scripts (the browser's own lines about failed loads are network, not script).
export async function newPage(browser, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  return { page, errors, context };
}

// Answers the dashboard's streams from the test: `streams.send(path, value)` writes a message
// (an object is sent as JSON) to the page's socket of that path.
export async function fakeStreams(page) {
  const open = new Map();
  const waiters = new Map();
  for (const p of STREAMS) {
    await page.routeWebSocket(baseUrl.replace(/^http/, 'ws') + p, (ws) => {
      open.set(p, ws);
      (waiters.get(p) || []).forEach((w) => w(ws));
      waiters.delete(p);
    });
  }
  const socket = (p) => open.has(p) ? Promise.resolve(open.get(p))
    : new Promise((resolve) => waiters.set(p, [...(waiters.get(p) || []), resolve]));
  return {
    async send(p, value) {
      const ws = await socket(p);
      ws.send(typeof value === 'string' ? value : JSON.stringify(value));
    },
    // Forgets the sockets of the previous document (after a reload).
    reset() { open.clear(); },
  };
}

// Serves `answers[path]` (a value, or a function of the request giving one) as JSON.
export async function fakeJson(page, answers) {
  for (const [p, answer] of Object.entries(answers)) {
    await page.route(baseUrl + p + '*', (route) => {
      const value = typeof answer === 'function' ? answer(route.request()) : answer;
      return route.fulfill({ json: value });
    });
  }
}

export async function screenshot(page, name) {
  if (!artifacts) return;
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true, animations: 'disabled' });
}

// Texts of the rendered SVG charts inside `selector`.
export async function chartTexts(page, selector) {
  return page.$$eval(selector + ' svg text', (ts) => ts.map((t) => t.textContent));
}

// Polls until `fn` gives a value; a run's end is an event of the service, not of the page.
export async function until(fn) {
  for (;;) {
    const v = await fn();
    if (v) return v;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
