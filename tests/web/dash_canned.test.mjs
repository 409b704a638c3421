// The dashboard page of the running service, fed with canned snapshots, catalogue answers and
// stream messages: card layout, the live-update rules, hostile texts, and the start forms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { baseUrl, launch, newPage, fakeStreams, fakeJson, screenshot, chartTexts, until } from './support.mjs';

const HOSTILE = '<img src=x onerror="window.__injected=1">';
const HOSTILE_SCRIPT = '</script><script>window.__injected=2</script>';

const line = (name, type, data) => ({ name, type, data });
const chart = (labels, ...series) => ({ labels, series });

function runView(tag, extra = {}) {
  return {
    tag,
    title: '影视天堂(Excel)-电影详情页（六个字段与下载页链接）_1001',
    describe: '影视天堂(Excel)-电影详情页（六个字段与下载页链接）',
    start_time_str: '2024-05-15 19:07:59',
    task_count: 12, finish_task_count: 7, err_task_count: 2, cost_time: '1m2.345678912s',
    table_result_bar_chart: chart(['总条数', '需要新增的条数', '成功新增的条数', '需要更新的条数', '更新成功的条数'],
      line('film_info', 'bar', [7, 7, 6, 0, 0])),
    value_check_bar_chart: null, value_check_logs: null, value_check_count: 0,
    field_not_exist_bar_chart: chart(['taskId_22:film_info'], line('film_info.score', 'bar', [1])),
    field_not_exist_logs: [{ task_tag: 'taskId:22, bizId:1003, depth:1',
      table_fields: [{ table: '表:film_info, 不存在字段:', fields: 'film_info.score' }] }],
    field_not_exist_count: 1,
    optimize_err_bar_chart: null, optimize_err_logs: null, optimize_err_count: 0,
    failed_store_id_logs: [{ table_name: 'film_info', failed_create_ids: '1005, ', failed_update_ids: '' }],
    failed_store_count: 1,
    navigate_err_bar_chart: chart(['错误码数量'], line('404', 'bar', [1])),
    navigate_err_logs: ['错误码:404, taskId:23, bizId:1001-9, 深度:2'], navigate_err_count: 1,
    err_logs: [{ task_id: 23, depth: 2, biz_id: '1001-3', err_msg: 'timeout' }], err_count: 1,
    ...extra,
  };
}

const errEntry = (i) => ({ task_id: 23, depth: 2, biz_id: 'b' + i, err_msg: 'failure ' + i });

function currentSnapshot(tasks) {
  return {
    current_progress_line_chart: chart(['19:08:01', '19:08:02'], line('详情 > 2024-05-15 19:07:59', 'line', [25, 58.333332])),
    current_task_count_bar_chart: chart(['详情 > 2024-05-15 19:07:59'],
      line('已提交任务数', 'bar', [12]), line('已执行任务数', 'bar', [7])),
    current_time_cost_line_chart: null,
    tasks,
  };
}

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Opens the page with the given current snapshot and fake streams.
async function openCurrent(tasks, viewport) {
  const env = await newPage(browser, viewport);
  const streams = await fakeStreams(env.page);
  let snapshot = currentSnapshot(tasks);
  await fakeJson(env.page, { '/dash_current': () => snapshot });
  await env.page.goto(baseUrl + '/');
  await env.page.waitForSelector('.tm-run');
  return { ...env, streams, setSnapshot: (s) => { snapshot = s; } };
}

const card = (page, tag) => page.locator(`.tm-run[data-tag="${tag}"]`);
const logNumbers = (c, kind) => c.locator(`[data-log="${kind}"] .tm-log-no`).allTextContents();

test('current run card: header, counters, badges, lists and charts', async () => {
  const longTitle = '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出的部分';
  const { page, errors, context } = await openCurrent([
    runView('t1'), runView('t2', { title: longTitle, cost_time: '1h2m3.4567891234s' })]);
  const first = card(page, 't1');
  const second = card(page, 't2');
  assert.equal(await second.locator('.tm-run-title').textContent(), longTitle.slice(0, 30) + '...');
  assert.equal(await first.locator('.tm-run-time').textContent(), '2024-05-15 19:07:59');
  assert.equal(await first.locator('[data-field="task_count"]').textContent(), '12');
  assert.equal(await first.locator('[data-field="finish_task_count"]').textContent(), '7');
  assert.equal(await first.locator('[data-field="err_task_count"]').textContent(), '2');
  assert.equal(await first.locator('[data-field="cost_time"]').textContent(), '1m2.345678912s');
  assert.equal(await second.locator('[data-field="cost_time"]').textContent(), '1h2m3.45678912');
  for (const label of ['总任务', '已执行', '异常任务', '耗时']) {
    assert.equal(await first.locator('.tm-stat-label', { hasText: label }).count(), 1, label);
  }
  // Current runs have no attachment line.
  assert.equal(await first.locator('.tm-download, .tm-expired').count(), 0);

  const badges = await first.locator('[data-count]').evaluateAll((bs) =>
    Object.fromEntries(bs.map((b) => [b.dataset.count, b.textContent])));
  assert.deepEqual(badges, { value_check_count: '0', field_not_exist_count: '1', optimize_err_count: '0',
    failed_store_count: '1', navigate_err_count: '1', err_count: '1' });
  assert.equal(await first.locator('[data-log="value_check"]').textContent(), '暂无');
  assert.equal(await first.locator('[data-log="err"]').textContent(), '第1条taskId: 23, bizId: 1001-3, 深度: 2错误: timeout');
  assert.equal(await first.locator('[data-log="failed_store"]').textContent(), '第1条表: film_info新增失败: 1005, ');

  // Summary charts, the store chart, and a placeholder for the absent cost-time chart.
  await page.waitForSelector('[data-chart="current_time_cost_line_chart"] svg');
  assert.ok((await chartTexts(page, '[data-chart="current_progress_line_chart"]')).includes('任务进度'));
  assert.ok((await chartTexts(page, '[data-chart="current_progress_line_chart"]')).includes('100%'));
  assert.ok((await chartTexts(page, '[data-chart="current_task_count_bar_chart"]')).includes('子任务数量统计'));
  assert.ok((await chartTexts(page, '[data-chart="current_time_cost_line_chart"]')).includes('子任务耗时统计'));
  await first.locator('[data-chart="table_result_bar_chart"] svg').waitFor();
  const store = await chartTexts(page, '.tm-run[data-tag="t1"] [data-chart="table_result_bar_chart"]');
  assert.ok(store.includes('采集数据统计') && store.includes('film_info'), store.join('|'));

  // A section opens on a click of its header and draws its chart.
  await first.locator('[data-section="navigate_err"] .tm-section-toggle').click();
  await first.locator('[data-chart="navigate_err_bar_chart"] svg').waitFor();
  assert.ok((await chartTexts(page, '.tm-run[data-tag="t1"] [data-chart="navigate_err_bar_chart"]')).includes('导航异常统计'));
  // The header collapses the card.
  await first.locator('.tm-run-header').click();
  await page.waitForFunction(() => {
    const body = document.querySelector('.tm-run[data-tag="t1"] > :not(.tm-run-header)');
    return body.classList.contains('collapse') && !body.classList.contains('show');
  });
  assert.equal(await first.locator('.tm-run-header').getAttribute('aria-expanded'), 'false');
  assert.deepEqual(errors, []);
  await context.close();
});

test('log windows insert only what the list does not show, newest first', async () => {
  const entries = Array.from({ length: 15 }, (_, i) => errEntry(i + 1));
  const { page, errors, streams, context } = await openCurrent([runView('t1', { err_logs: entries, err_count: 15 })]);
  const c = card(page, 't1');
  assert.equal((await logNumbers(c, 'err')).length, 15);

  const window = Array.from({ length: 10 }, (_, i) => errEntry(13 + i));
  const msg = { tag: 't1', err_task_count: 30, err_count: 22, err_logs: window, err_offset: 12 };
  await streams.send('/task_err', msg);
  await page.waitForFunction(() => document.querySelectorAll('.tm-run [data-log="err"] .tm-log-entry').length === 22);
  const numbers = await logNumbers(c, 'err');
  assert.deepEqual(numbers.slice(0, 8), ['第22条', '第21条', '第20条', '第19条', '第18条', '第17条', '第16条', '第15条']);
  assert.match(await c.locator('[data-log="err"] .tm-log-entry').first().textContent(), /bizId: b22.*failure 22/);
  assert.equal(await c.locator('[data-count="err_count"]').textContent(), '22');
  assert.equal(await c.locator('[data-field="err_task_count"]').textContent(), '30');

  // The same window again, then messages that are not JSON or lack keys: nothing changes. The last
  // message is a marker that shows the earlier ones were handled.
  await streams.send('/task_err', msg);
  await streams.send('/task_err', 'not json {');
  await streams.send('/task_err', { heart: 'heart' });
  await streams.send('/task_err', { tag: 't1' });
  await streams.send('/task_err', { tag: 't1', err_logs: 'oops', err_offset: 'x', err_count: 'many' });
  await streams.send('/task_err', [1, 2]);
  await streams.send('/value_check', { tag: 't1', value_check_count: 3 });
  await page.waitForFunction(() => document.querySelector('.tm-run [data-count="value_check_count"]').textContent === '3');
  assert.equal((await logNumbers(c, 'err')).length, 22);
  assert.equal(await c.locator('[data-count="err_count"]').textContent(), '22');

  // A window arriving at an empty list starts at its offset.
  await streams.send('/optimize_err', { tag: 't1', optimize_err_count: 3, optimize_err_offset: 0,
    optimize_err_bar_chart: chart(['json_convert'], line('film_info.year', 'bar', [3])),
    optimize_err_logs: [1, 2, 3].map((i) => ({ task_tag: 'taskId:22, bizId:' + i + ', depth:1',
      tag_fields: [{ tag_field: '加工器[json_convert]_字段[film_info.year]', msg: 'bad ' + HOSTILE }] })) });
  await page.waitForFunction(() => document.querySelectorAll('.tm-run [data-log="optimize_err"] .tm-log-entry').length === 3);
  assert.deepEqual(await logNumbers(c, 'optimize_err'), ['第3条', '第2条', '第1条']);
  assert.match(await c.locator('[data-log="optimize_err"]').textContent(), /加工器\[json_convert\]_字段\[film_info.year\]: bad <img/);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('progress messages move the counters; a run that is not on the page reloads it', async () => {
  const { page, errors, streams, context, setSnapshot } = await openCurrent([runView('t1')]);
  const c = card(page, 't1');
  await streams.send('/task_progress', { heart: 'heart' });
  await streams.send('/task_progress', {
    tag: 't1', task_count: 40, finish_task_count: 39, cost_time: '3m1.123456789012s',
    current_progress_line_chart: chart(['19:09:00'], line('标记进度线', 'line', [97.5])),
    current_task_count_bar_chart: chart(['详情'], line('已提交任务数', 'bar', [40]), line('已执行任务数', 'bar', [39])),
  });
  await page.waitForFunction(() => document.querySelector('.tm-run [data-field="task_count"]').textContent === '40');
  assert.equal(await c.locator('[data-field="finish_task_count"]').textContent(), '39');
  assert.equal(await c.locator('[data-field="cost_time"]').textContent(), '3m1.1234567890');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-chart="current_progress_line_chart"] svg text')]
    .some((t) => t.textContent === '标记进度线'));
  await streams.send('/cost_time', { current_time_cost_line_chart: chart(['19:09:01'], line('耗时标记线', 'line', [4])) });
  await page.waitForFunction(() => [...document.querySelectorAll('[data-chart="current_time_cost_line_chart"] svg text')]
    .some((t) => t.textContent === '耗时标记线'));

  // Messages of other streams for a run that is not on the page change nothing.
  await streams.send('/task_err', { tag: 'other', err_task_count: 5, err_count: 5, err_logs: [errEntry(1)], err_offset: 0 });
  await streams.send('/store_result', { tag: 'other', failed_store_count: 9 });

  // A progress message for a new run reloads the page once; the new run's card then shows.
  setSnapshot(currentSnapshot([runView('t2', { title: '新的运行' }), runView('t1')]));
  const reloaded = page.waitForEvent('load');
  await streams.send('/task_progress', { tag: 't2', task_count: 1, finish_task_count: 0, cost_time: '1s' });
  await reloaded;
  streams.reset();
  await card(page, 't2').waitFor();
  assert.equal(await card(page, 't2').locator('.tm-run-title').textContent(), '新的运行');
  assert.deepEqual(errors, []);
  await context.close();
});

test('hostile run titles, biz ids and messages are shown as text', async () => {
  const hostile = runView(HOSTILE_SCRIPT, {
    title: HOSTILE, describe: HOSTILE_SCRIPT, start_time_str: HOSTILE,
    err_logs: [{ task_id: 1, depth: 1, biz_id: HOSTILE, err_msg: HOSTILE_SCRIPT }],
    navigate_err_logs: [HOSTILE],
    table_result_bar_chart: chart([HOSTILE], line(HOSTILE_SCRIPT, 'bar', [1])),
  });
  const { page, errors, streams, context } = await openCurrent([hostile]);
  await streams.send('/field_not_exist', { tag: HOSTILE_SCRIPT, field_not_exist_count: 1, field_not_exist_offset: 0,
    field_not_exist_logs: [{ task_tag: HOSTILE, table_fields: [{ table: HOSTILE, fields: HOSTILE_SCRIPT }] }] });
  await page.waitForFunction(() => document.querySelectorAll('[data-log="field_not_exist"] .tm-log-entry').length === 1);
  const c = page.locator('.tm-run').first();
  assert.equal(await c.getAttribute('data-tag'), HOSTILE_SCRIPT);
  assert.equal(await c.locator('.tm-run-title').textContent(), HOSTILE.slice(0, 30) + '...');
  assert.equal(await c.locator('.tm-describe').textContent(), HOSTILE_SCRIPT);
  assert.match(await c.locator('[data-log="err"]').textContent(), /bizId: <img src=x/);
  await c.locator('[data-chart="table_result_bar_chart"] svg').waitFor();
  // Hover the store chart so its tooltip (markup) is built from the hostile label and series.
  const box = await c.locator('[data-chart="table_result_bar_chart"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-chart="table_result_bar_chart"] div')]
    .some((d) => d.textContent.includes('window.__injected=2')));
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.locator('main script').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

// How a card's steering looks: its state badge, and each button as on, off (disabled) or hidden.
const steerView = (c) => c.evaluate((root) => {
  const look = (e) => (!e.checkVisibility() ? 'hidden' : e.disabled ? 'off' : 'on');
  const b = (action) => look(root.querySelector(`.tm-steer [data-action="${action}"]`));
  return { state: root.querySelector('.tm-state').textContent, pause: b('pause'), resume: b('resume'), stop: b('stop') };
});

const STEER_VIEWS = {
  running: { state: '运行中', pause: 'on', resume: 'hidden', stop: 'on' },
  paused: { state: '已暂停', pause: 'hidden', resume: 'on', stop: 'on' },
  stopping: { state: '停止中', pause: 'off', resume: 'hidden', stop: 'off' },
};

async function assertSteer(page, views) {
  for (const [tag, state] of Object.entries(views)) {
    assert.deepEqual(await steerView(card(page, tag)), STEER_VIEWS[state], tag);
  }
}

test('executions in flight and the run\'s time follow the snapshot without a message', async () => {
  const waiting = { address: 'http://127.0.0.1:18088/film/detail/1001.html',
    step: "user_actions[1] wait_sel_visible sel_key:[document.querySelector('#cast')]", step_seconds: 42, seconds: 44 };
  const { page, errors, setSnapshot, context } = await openCurrent([runView('f', { in_flight: [waiting] }),
    runView('idle', { in_flight: [] })]);
  const entries = (tag) => card(page, tag).locator('[data-inflight] .tm-log-entry').allTextContents();
  assert.deepEqual(await entries('f'), ['42s / 44s' + waiting.address + waiting.step]);
  assert.equal(await card(page, 'idle').locator('[data-inflight]').textContent(), '暂无');

  // Later snapshots move the list and the time on; nothing else of the card is drawn again.
  setSnapshot(currentSnapshot([runView('f', { cost_time: '5m0.1s', in_flight: [
    { ...waiting, step: 'waiting to try again (1/9)', step_seconds: 3, seconds: 61 }] }),
  runView('idle', { in_flight: [waiting] })]));
  await until(async () => (await entries('idle')).length === 1);
  assert.deepEqual(await entries('f'), ['3s / 61s' + waiting.address + 'waiting to try again (1/9)']);
  assert.equal(await card(page, 'f').locator('[data-field="cost_time"]').textContent(), '5m0.1s');
  assert.deepEqual(errors, []);
  await context.close();
});

test('steering: the state badge and buttons follow the snapshot and the progress stream', async () => {
  const { page, errors, streams, context } = await openCurrent([runView('r'),
    runView('p', { state: 'paused', stopped_task_count: 0 }), runView('s', { state: 'stopping', stopped_task_count: 3 })]);
  // A run of an older snapshot, without a state, goes on.
  await assertSteer(page, { r: 'running', p: 'paused', s: 'stopping' });
  assert.deepEqual(await page.locator('.tm-dropped:visible').allTextContents(), ['未执行 3']);

  // A stop is final: a late message saying the run goes on leaves it stopping. The messages go
  // out in order on one socket, so once r shows its change the earlier ones were handled too.
  await streams.send('/task_progress', { tag: 's', state: 'running', task_count: 20, stopped_task_count: 5 });
  await streams.send('/task_progress', { tag: 'p', state: 'running' });
  await streams.send('/task_progress', { tag: 'r', state: 'paused', task_count: 13 });
  await card(page, 'r').locator('.tm-state', { hasText: '已暂停' }).waitFor();
  await assertSteer(page, { r: 'paused', p: 'running', s: 'stopping' });
  assert.equal(await card(page, 's').locator('[data-field="task_count"]').textContent(), '20');
  assert.deepEqual(await page.locator('.tm-dropped:visible').allTextContents(), ['未执行 5']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('steering: the buttons post with the encoded tag, stop asks first, failures show on the card', async () => {
  const tag = 'pt_id_21_1_10_a&b=c d#e/f?g+h%i';
  const { page, errors, context } = await openCurrent([runView(tag), runView('gone'), runView('offline')]);
  const answers = { '/pause_task': 'paused', '/resume_task': 'running', '/stop_task': 'stopping' };
  const sent = [];
  await page.route((url) => url.pathname in answers, (route) => {
    const url = new URL(route.request().url());
    const runTag = url.searchParams.get('tag');
    sent.push([route.request().method(), url.pathname, url.search]);
    if (runTag === 'offline') return route.abort();
    if (runTag === 'gone') return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: HOSTILE });
    return route.fulfill({ json: { tag: runTag, state: answers[url.pathname] } });
  });
  // Every dialog is recorded and answered from `accept`, in order; an unplanned one is declined.
  const accept = [];
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.type());
    return accept.shift() ? d.accept() : d.dismiss();
  });

  const steps = [
    { action: 'pause', state: 'paused' },
    { action: 'resume', state: 'running' },
    { action: 'stop', confirm: false },
    { action: 'stop', confirm: true, state: 'stopping' },
  ];
  const c = card(page, tag);
  for (const step of steps) {
    if ('confirm' in step) accept.push(step.confirm);
    await c.locator(`[data-action="${step.action}"]`).click();
    if (!step.state) continue;
    await c.locator('.tm-state', { hasText: STEER_VIEWS[step.state].state }).waitFor();
    assert.deepEqual(await steerView(c), STEER_VIEWS[step.state], step.action);
  }
  // The declined stop sent nothing: it would have gone out before the accepted one.
  const query = '?tag=' + encodeURIComponent(tag);
  assert.deepEqual(sent, [['POST', '/pause_task', query], ['POST', '/resume_task', query], ['POST', '/stop_task', query]]);

  // A refused request and one that never reached the service: the reason under the buttons, the
  // card as it was.
  for (const [runTag, action, reason] of [['gone', 'pause', HOSTILE], ['offline', 'stop', '请求失败']]) {
    if (action === 'stop') accept.push(true);
    const failed = card(page, runTag);
    await failed.locator(`[data-action="${action}"]`).click();
    await failed.locator('.tm-steer-error', { hasText: reason }).waitFor();
    assert.equal(await failed.locator('.tm-steer-error').textContent(), reason);
    assert.deepEqual(await steerView(failed), STEER_VIEWS.running, runTag);
  }
  assert.deepEqual(dialogs, ['confirm', 'confirm', 'confirm']);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await screenshot(page, 'canned-steering');
  assert.deepEqual(errors, []);
  await context.close();
});

function finishedRecord(tag, name, extra = {}) {
  return { ...runView(tag), has_attach_file: name !== undefined, attach_full_name: name === undefined ? '' : name, ...extra };
}

test('finished runs: summary chart and attachment lines', async () => {
  const { page, errors, context } = await newPage(browser);
  await fakeStreams(page);
  await fakeJson(page, {
    '/dash_current': {},
    '/dash_finish': {
      finished_task_count_bar_chart: chart(['a > 2024-05-15 19:07:59', 'b > 2024-05-15 19:09:00'],
        line('已执行任务数', 'bar', [12, 3])),
      tasks: [
        finishedRecord('f1', 'films.xlsx', { state: 'finished', stopped_task_count: 0 }),
        finishedRecord('f2', 'a-very-long-result-name-2024.xlsx'),
        finishedRecord('f3', 'a-very-long-result-name-2024.txt'),
        finishedRecord('f4', 'a-very-long-result-name-2024.epub'),
        finishedRecord('f5', null),
        finishedRecord('f6', undefined),
        finishedRecord('f7', 'films.xlsx', { state: 'stopped', stopped_task_count: 4 }),
        finishedRecord('f8', undefined, { state: 'stopped', stopped_task_count: 0 }),
      ],
    },
  });
  await page.goto(baseUrl + '/');
  await page.waitForSelector('.tm-empty');
  assert.equal(await page.locator('#pane-current .tm-empty').textContent(), '暂无正在进行的任务');
  await page.click('#tab-finished');
  await page.waitForSelector('#pane-finished .tm-run');
  const links = await page.locator('#pane-finished .tm-run').evaluateAll((cards) => cards.map((c) => {
    const a = c.querySelector('.tm-download');
    const x = c.querySelector('.tm-expired');
    return a ? a.textContent : x ? x.textContent + '|' + x.nextSibling.textContent : '';
  }));
  assert.deepEqual(links, ['films.xlsx', 'excel', 'txt', '附件', '附件下载|已失效', '', 'films.xlsx', '']);
  // Only a stopped run says how it ended, with the executions its stop dropped; none can be steered.
  const ends = await page.locator('#pane-finished .tm-run').evaluateAll((cards) => cards.map((c) =>
    [...c.querySelectorAll('.tm-state, .tm-dropped')].filter((e) => e.checkVisibility()).map((e) => e.textContent).join('|')));
  assert.deepEqual(ends, ['', '', '', '', '', '', '已停止|未执行 4', '已停止']);
  assert.equal(await page.locator('#pane-finished .tm-steer').count(), 0);
  await page.waitForSelector('[data-chart="finished_task_count_bar_chart"] svg');
  assert.ok((await chartTexts(page, '[data-chart="finished_task_count_bar_chart"]')).includes('子任务数量统计'));
  await screenshot(page, 'canned-finished');
  assert.deepEqual(errors, []);
  await context.close();
});

const CATALOGUE = {
  multi_row_tasks: [
    { depth_tasks: [
      { tasks: [{ task_id: 21, task_type: 1, biz_id: '1', child_tasks: '22', describe: '列表页', store_as: '无存储节点' }] },
      { tasks: [{ task_id: 22, task_type: 0, biz_id: '1001', child_tasks: '23', describe: '详情页', store_as: '存储到Excel' }] },
      { tasks: [{ task_id: 23, task_type: 0, biz_id: '1001-1', child_tasks: '无', describe: HOSTILE, store_as: '存储到Excel' }] },
    ] },
    { depth_tasks: [
      { tasks: [{ task_id: 41, task_type: 2, biz_id: 'http://127.0.0.1:18088/shuge/book/7/', child_tasks: '42',
        describe: '章节目录', store_as: '无存储节点' }] },
    ] },
  ],
  max_depth: 3,
};

test('catalogue table, start forms, the -1 alert and the answers', async () => {
  const { page, errors, context } = await newPage(browser);
  await fakeStreams(page);
  const sent = [];
  await fakeJson(page, {
    '/dash_current': {},
    '/all_tasks': CATALOGUE,
    '/async_task': (req) => { sent.push(req.url()); return { msg: '任务已在运行, tag:[22_1001]' }; },
  });
  await page.route(baseUrl + '/async_no_limt_page_task', (route) => {
    sent.push(route.request().postDataJSON());
    return route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bizId不能为空' });
  });
  await page.goto(baseUrl + '/');
  await page.click('#tab-schedule');
  await page.waitForSelector('#task-table tbody tr');
  assert.equal(await page.locator('#pane-schedule .tm-note').textContent(), '从本地磁盘扫描到的Task...');
  assert.deepEqual(await page.locator('#task-table thead th').allTextContents(), ['任务组', '深度1', '深度2', '深度3']);
  assert.deepEqual(await page.locator('#task-table td.tm-group').allTextContents(), ['第1组', '第2组']);
  assert.equal(await page.locator('#task-table tbody tr').nth(1).locator('td').count(), 4);
  const task41 = page.locator('.tm-task[data-task-id="41"]');
  assert.equal(await task41.textContent(),
    'TaskId: 41bizId: http://127...任务描述: 章节目录存储方式: 无存储节点子节点: 42提交不限制页数的PageTask');
  assert.deepEqual(await page.locator('.tm-start').allTextContents(),
    ['提交PageTask', '提交Task', '提交Task', '提交不限制页数的PageTask']);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await screenshot(page, 'canned-schedule');

  // A form opened without a task: the alert, and nothing is sent.
  const alerted = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.evaluate(() => bootstrap.Modal.getOrCreateInstance(document.getElementById('modal-task')).show());
  await page.locator('#modal-task.show').waitFor();
  assert.equal(await page.inputValue('#form-task [name="task_id"]'), '-1');
  await page.click('#form-task [type="submit"]');
  assert.equal(await alerted, '异常情况，请联系开发人员taskid:-1');
  assert.deepEqual(sent, []);
  await page.click('#modal-task .btn-close');
  await page.locator('#modal-task').waitFor({ state: 'hidden' });

  // A refused start: the form closes and the failure dialog shows the answer.
  await page.locator('.tm-task[data-task-id="22"] .tm-start').click();
  await page.locator('#modal-task.show').waitFor();
  assert.equal(await page.inputValue('#form-task [name="biz_id"]'), '1001');
  assert.equal(await page.inputValue('#form-task [name="task_id"]'), '22');
  await page.fill('#form-task [name="biz_id"]', '1002');
  await page.click('#form-task [type="submit"]');
  await page.locator('#modal-failure.show').waitFor();
  assert.equal(await page.locator('#modal-failure .modal-title').textContent(), '提交失败');
  assert.equal(await page.textContent('#failure-msg'), '任务已在运行, tag:[22_1001]');
  assert.equal(await page.locator('#modal-task.show').count(), 0);
  assert.equal(new URL(sent[0]).search, '?task_id=22&biz_id=1002');
  await page.click('#modal-failure .modal-footer button');
  await page.locator('#modal-failure').waitFor({ state: 'hidden' });

  // The open-ended form: defaults, the JSON body, and a 400 answer in the failure dialog.
  await page.locator('.tm-task[data-task-id="41"] .tm-start').click();
  await page.locator('#modal-no-limit-task.show').waitFor();
  assert.equal(await page.inputValue('#no-limit-biz-ids'), 'http://127.0.0.1:18088/shuge/book/7/');
  await page.fill('#no-limit-biz-ids', 'a\nb');
  await page.click('#form-no-limit-task [type="submit"]');
  await page.locator('#modal-failure.show').waitFor();
  assert.equal(await page.textContent('#failure-msg'), 'bizId不能为空');
  assert.deepEqual(sent[1], { task_id: 41, biz_ids: 'a,b', attach_file_name: '', pool_size: 2, page_wait_time: 0, time_out: 120 });

  // The page-task form's defaults.
  await page.click('#modal-failure .modal-footer button');
  await page.locator('#modal-failure').waitFor({ state: 'hidden' });
  await page.locator('.tm-task[data-task-id="21"] .tm-start').click();
  await page.locator('#modal-page-task.show').waitFor();
  assert.deepEqual(await page.$$eval('#form-page-task input', (is) => is.map((i) => i.name + '=' + i.value)),
    ['task_id=21', 'page_start=1', 'limit=1', 'pool_size=2', 'page_wait_time=0']);
  await screenshot(page, 'canned-page-task-form');
  assert.deepEqual(errors, []);
  await context.close();
});

test('screenshots of a busy dashboard at desktop and phone width', async () => {
  for (const [name, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
    const { page, errors, context } = await openCurrent([runView('t1'), runView('t2', { title: '双色球开奖列表（页内翻页）_1-3' })], viewport);
    await page.waitForSelector('[data-chart="table_result_bar_chart"] svg');
    for (const section of ['err', 'navigate_err']) {
      await card(page, 't1').locator(`[data-section="${section}"] .tm-section-toggle`).click();
      await card(page, 't1').locator(`[data-section="${section}"] .collapse.show`).waitFor();
    }
    await card(page, 't1').locator('[data-chart="navigate_err_bar_chart"] svg').waitFor();
    await screenshot(page, 'canned-current-' + name);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
