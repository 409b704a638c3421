// Steering a real run from its card: a page run that waits long between its pages is paused,
// resumed and stopped with the buttons, and ends among the finished runs as stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { baseUrl, launch, newPage, screenshot, until } from './support.mjs';

// Ten pages of the films list, ten minutes apart, one tab: the run is still going whenever the
// test steers it, however slow the build.
const START = '/async_page_task?task_id=21&page_start=1&limit=10&page_wait_time=600&pool_size=1';
const PREFIX = 'pt_id_21_1_10_';

let browser;
let page;
let errors;

before(async () => {
  browser = await launch();
  ({ page, errors } = await newPage(browser));
  // A stop lets the executions under way end first, in a sanitizer build too: no step has a
  // limit of its own, ctest bounds the whole.
  page.setDefaultTimeout(0);
});
after(async () => { await browser?.close(); });

async function getJson(p) {
  const res = await fetch(baseUrl + p);
  assert.equal(res.status, 200, p);
  return res.json();
}


const run = `#pane-current .tm-run[data-tag^="${PREFIX}"]`;
const badge = (text) => page.locator(run + ' .tm-state', { hasText: text }).waitFor();

test('pause, resume and stop a page run from its card', async () => {
  assert.equal((await getJson(START)).msg, '任务已提交');
  // The page shows the run from its snapshot, or reloads itself on the run's first progress.
  await page.goto(baseUrl + '/');
  await page.locator(run).waitFor();
  await badge('运行中');

  await page.click(run + ' [data-action="pause"]');
  await badge('已暂停');
  // The service keeps the pause: a fresh page draws it from the snapshot.
  await page.reload();
  await badge('已暂停');
  assert.ok(await page.locator(run + ' [data-action="resume"]').isEnabled());
  await screenshot(page, 'live-steer-paused');

  await page.click(run + ' [data-action="resume"]');
  await badge('运行中');

  const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.accept(); }));
  await page.click(run + ' [data-action="stop"]');
  assert.equal(await asked, 'confirm');
  // Stopping, or already stopped when the run's last message overtook the answer.
  await page.locator(run + ' .tm-state').filter({ hasText: /停止中|已停止/ }).waitFor();
  for (const action of ['pause', 'resume', 'stop']) {
    assert.ok(await page.locator(run + ` [data-action="${action}"]`).isDisabled(), action);
  }

  const record = await until(async () =>
    ((await getJson('/dash_finish')).tasks || []).find((t) => t.tag.startsWith(PREFIX)));
  assert.equal(record.state, 'stopped', JSON.stringify(record.state));

  await page.click('#tab-finished');
  const done = page.locator(`#pane-finished .tm-run[data-tag="${record.tag}"]`);
  await done.locator('.tm-state', { hasText: '已停止' }).waitFor();
  if (record.stopped_task_count > 0) {
    assert.equal(await done.locator('.tm-dropped').textContent(), '未执行 ' + record.stopped_task_count);
  }
  assert.equal(await done.locator('[data-action]').count(), 0);
  await screenshot(page, 'live-steer-finished');
  assert.deepEqual(errors, []);
});
