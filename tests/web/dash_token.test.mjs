// The dashboard in front of a service that asks for an API token: the page asks for it once, then
// its snapshots, start forms, live streams and downloads work with it; a wrong answer is asked
// again by the next refused request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { baseUrl, launch, newPage, until } from './support.mjs';

const token = process.env.TRAWLMATE_API_TOKEN;
if (!token) throw new Error('TRAWLMATE_API_TOKEN is not set: run this test through ctest');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Answers the page's token prompts with `answers` in turn; `asked` lists the prompts shown.
function answerPrompts(page, answers) {
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.type());
    d.accept(answers[Math.min(asked.length - 1, answers.length - 1)]);
  });
  return asked;
}

async function getJson(p) {
  const res = await fetch(baseUrl + p, { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(res.status, 200, p);
  return res.json();
}


test('asked once, the page works with the token: snapshots, a run, its stream and its file', async () => {
  const { page, errors } = await newPage(browser);
  page.setDefaultTimeout(0);
  const asked = answerPrompts(page, [token]);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));

  await page.goto(baseUrl + '/');
  await page.locator('#pane-current .tm-run, #pane-current .tm-empty').first().waitFor();
  assert.deepEqual(asked, ['prompt']);

  // Start a run through the form; the page reloads and keeps the token for the session.
  await page.click('#tab-schedule');
  await page.locator('#task-table tbody tr').first().waitFor();
  await page.locator('.tm-task[data-task-id="21"] .tm-start').first().click();
  await page.locator('#modal-page-task.show').waitFor();
  const progress = new Promise((resolve) => page.on('websocket', (ws) => {
    if (!ws.url().includes('/task_progress')) return;
    ws.on('framereceived', (f) => { if (String(f.payload).includes('pt_id_21_')) resolve(ws.url()); });
  }));
  const reloaded = page.waitForEvent('load');
  await page.click('#form-page-task [type="submit"]');
  await reloaded;

  // The run's progress comes over the stream, which carries the token.
  const streamUrl = await progress;
  assert.ok(streamUrl.endsWith('/task_progress?token=' + encodeURIComponent(token)), streamUrl);

  const record = await until(async () =>
    ((await getJson('/dash_finish')).tasks || []).find((t) => t.tag.startsWith('pt_id_21_')));
  const name = record.attach_full_name;
  assert.ok(name && name.endsWith('.xlsx'), JSON.stringify(record));

  await page.click('#tab-finished');
  const run = page.locator('#pane-finished .tm-run[data-tag^="pt_id_21_"]');
  await run.waitFor();
  const downloaded = page.waitForEvent('download');
  await run.locator('.tm-download').click();
  const bytes = fs.readFileSync(await (await downloaded).path());
  assert.equal(bytes.subarray(0, 2).toString(), 'PK');

  assert.deepEqual(asked, ['prompt'], 'asked once for the whole session');
  assert.ok(sockets.length > 0);
  for (const ws of sockets) assert.ok(ws.url().includes('?token='), ws.url());
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a wrong answer is asked again by the next refused request', async () => {
  const { page, errors } = await newPage(browser);
  page.setDefaultTimeout(0);
  const asked = answerPrompts(page, ['wrong', token]);
  const first = page.waitForResponse((r) => r.url().endsWith('/dash_current'));
  await page.goto(baseUrl + '/');
  assert.equal((await first).status(), 401);
  await until(() => asked.length === 1);
  // The current tab stays as it was: its snapshot was refused.
  await page.click('#tab-finished');
  await page.locator('#pane-finished .tm-run, #pane-finished .tm-empty').first().waitFor();
  assert.deepEqual(asked, ['prompt', 'prompt']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('trawlmate.apiToken')), token);
  // The browser reports the sockets refused with the wrong token; nothing else went wrong.
  assert.deepEqual(errors.filter((e) => !e.includes('WebSocket connection')), []);
  await page.context().close();
});
