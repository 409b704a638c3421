// The dashboard page driving the real service: runs started through the three start forms crawl
// the demo site, show up live on the current tab, and end as finished runs with their files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { baseUrl, workdir, launch, newPage, screenshot, until } from './support.mjs';

const HOSTILE_BIZ_ID = '<img src=x onerror=window.__injected=1>';

let browser;
let page;
let errors;

before(async () => {
  browser = await launch();
  ({ page, errors } = await newPage(browser));
  // Runs crawl real pages in a sanitizer build: give every step room; ctest bounds the whole.
  page.setDefaultTimeout(0);
  await page.goto(baseUrl + '/');
});
after(async () => { await browser?.close(); });

async function getJson(p) {
  const res = await fetch(baseUrl + p);
  return res.json();
}


const finishedRun = (prefix) => until(async () =>
  ((await getJson('/dash_finish')).tasks || []).find((t) => t.tag.startsWith(prefix)));

// Opens the start form of a catalogue task, lets `fill` fill it, and submits it.
async function openForm(taskId, modal) {
  await page.click('#tab-schedule');
  await page.locator(`.tm-task[data-task-id="${taskId}"] .tm-start`).first().click();
  await page.locator(modal + '.show').waitFor();
}

async function submitAndReload(form) {
  const reloaded = page.waitForEvent('load');
  await page.click(form + ' [type="submit"]');
  await reloaded;
}

async function showTab(tab, pane) {
  await page.click(tab);
  await page.locator(pane + '.show.active').waitFor();
}

async function shootTabs(when) {
  await showTab('#tab-finished', '#pane-finished');
  await page.locator('#pane-finished .tm-run, #pane-finished .tm-empty').first().waitFor();
  await screenshot(page, `live-finished-${when}`);
  await showTab('#tab-schedule', '#pane-schedule');
  await page.locator('#task-table tbody tr').first().waitFor();
  await screenshot(page, `live-schedule-${when}`);
  await showTab('#tab-current', '#pane-current');
  await page.locator('#pane-current .tm-run, #pane-current .tm-empty').first().waitFor();
  await screenshot(page, `live-current-${when}`);
}

const numberIn = (selector) => page.locator(selector).textContent().then(Number);

test('page-task form: the run moves the counters and charts of the current tab', async () => {
  await openForm(21, '#modal-page-task');
  assert.equal(await page.inputValue('#page-start'), '1');
  await submitAndReload('#form-page-task');

  const run = '#pane-current .tm-run[data-tag^="pt_id_21_1_1_"]';
  await page.locator(run).waitFor();
  assert.equal(await page.locator(run + ' .tm-run-title').textContent(), 'TaskId 21 > 首页 1 > 共访问页 1');
  const done = await numberIn(run + ' [data-field="finish_task_count"]');
  await page.waitForFunction(([sel, n]) => {
    const e = document.querySelector(sel + ' [data-field="finish_task_count"]');
    return e !== null && Number(e.textContent) > n;
  }, [run, done]);
  await page.waitForFunction(() =>
    [...document.querySelectorAll('[data-chart="current_task_count_bar_chart"] svg text')]
      .some((t) => t.textContent.startsWith('TaskId 21')));
  await page.waitForFunction(() =>
    [...document.querySelectorAll('[data-chart="current_progress_line_chart"] svg text')]
      .some((t) => t.textContent.startsWith('TaskId 21')));
  await screenshot(page, 'live-current-during');
  await shootTabs('during');
  await finishedRun('pt_id_21_1_1_');
  assert.deepEqual(errors, []);
});

test('task form: a hostile biz id runs and is shown as text', async () => {
  await openForm(22, '#modal-task');
  assert.equal(await page.inputValue('#task-biz-id'), '1001');
  await page.fill('#task-biz-id', HOSTILE_BIZ_ID);
  await submitAndReload('#form-task');
  await finishedRun('t_id_22_');

  await showTab('#tab-finished', '#pane-finished');
  const run = page.locator('#pane-finished .tm-run[data-tag^="t_id_22_"]');
  await run.waitFor();
  assert.equal(await run.locator('.tm-run-title').getAttribute('title'), 'TaskId 22 > BizId ' + HOSTILE_BIZ_ID);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(errors, []);
});

test('open-ended form: an empty biz id list is refused, a book is crawled', async () => {
  await openForm(61, '#modal-no-limit-task');
  await page.fill('#no-limit-biz-ids', '');
  await page.click('#form-no-limit-task [type="submit"]');
  await page.locator('#modal-failure.show').waitFor();
  assert.equal(await page.textContent('#failure-msg'), 'bizId不能为空');
  await page.click('#modal-failure .modal-footer button');
  await page.locator('#modal-failure').waitFor({ state: 'hidden' });

  await openForm(61, '#modal-no-limit-task');
  assert.equal(await page.inputValue('#no-limit-biz-ids'), 'http://127.0.0.1:18088/kanshu/book/21/');
  assert.equal(await page.inputValue('#no-limit-time-out'), '120');
  await submitAndReload('#form-no-limit-task');
  await finishedRun('nlpt_id_61_');
  assert.deepEqual(errors, []);
});

test('finished run: the download link, then the expired marking once the file is gone', async () => {
  const record = await finishedRun('pt_id_21_1_1_');
  const name = record.attach_full_name;
  assert.ok(name && name.endsWith('.xlsx'), JSON.stringify(record));

  await showTab('#tab-finished', '#pane-finished');
  const run = page.locator('#pane-finished .tm-run[data-tag^="pt_id_21_1_1_"]');
  await run.waitFor();
  assert.ok(Number(await run.locator('[data-field="finish_task_count"]').textContent()) > 0);
  const link = run.locator('.tm-download');
  assert.equal(await link.textContent(), name.length <= 20 ? name : 'excel');

  const downloaded = page.waitForEvent('download');
  await link.click();
  const download = await downloaded;
  // The browser saves under the attachment's name, with the colons it allows in no file name
  // replaced.
  assert.equal(download.suggestedFilename(), name.replaceAll(':', '_'));
  const bytes = fs.readFileSync(await download.path());
  assert.equal(bytes.subarray(0, 2).toString(), 'PK'); // a workbook is a zip archive

  fs.rmSync(path.join(workdir, 'excel', name));
  await link.click();
  await run.locator('.tm-expired', { hasText: '下载excel' }).waitFor();
  assert.equal(await run.locator('.tm-attach .badge').textContent(), '已失效');

  // A fresh snapshot no longer names the file.
  await showTab('#tab-current', '#pane-current');
  await showTab('#tab-finished', '#pane-finished');
  await page.locator('#pane-finished .tm-run[data-tag^="pt_id_21_1_1_"] .tm-expired', { hasText: '附件下载' }).waitFor();
  await shootTabs('after');
  assert.deepEqual(errors, []);
});
