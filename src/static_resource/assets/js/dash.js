// Dashboard script: current runs live, finished runs, and starting runs from the task catalogue.
// The service writes its own host and port over the two marks below before it serves this file.
const httpBase = "http://$hostName";
const wsBase = "ws://$hostName";

(function () {
  "use strict";

  // ---------------------------------------------------------------------------------------------
  // Small helpers. Every text that comes from the server reaches the page through jQuery's .text()
  // (a text node), never as markup, so titles, biz ids and error messages cannot inject elements.

  const SUBMITTED = "任务已提交";
  const NO_TASK_ALERT = "异常情况，请联系开发人员taskid:-1";

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const isCount = (v) => typeof v === "number" && Number.isFinite(v);
  const str = (v) => (v === null || v === undefined ? "" : String(v));

  // An element with a class and a text; `tag` is always a literal of this file.
  function h(tag, cls, text) {
    const e = $(document.createElement(tag));
    if (cls) e.addClass(cls);
    if (text !== undefined) e.text(str(text));
    return e;
  }

  // Cuts by characters (code points), not UTF-16 units, so a Chinese title is never split badly.
  function cut(text, max, suffix) {
    const chars = Array.from(str(text));
    return chars.length > max ? chars.slice(0, max).join("") + suffix : str(text);
  }

  let idSeq = 0;
  const uid = (prefix) => prefix + "-" + ++idSeq;

  const reloadPage = (() => {
    let done = false;
    return () => {
      if (done) return;
      done = true;
      window.location.reload();
    };
  })();

  // ---------------------------------------------------------------------------------------------
  // Access. A service with an API token answers 401 without it: the page then asks for the token
  // once, keeps it for the browser session, and sends it as the bearer header on its requests and
  // as the "token" parameter on its sockets. A refused answer is retried once with the new token.

  const TOKEN_KEY = "trawlmate.apiToken";
  const TOKEN_PROMPT = "请输入访问令牌 (API token)";
  let apiToken = sessionStorage.getItem(TOKEN_KEY) || "";
  let tokenDeclined = false;

  const authHeaders = (token) => (token ? { Authorization: "Bearer " + token } : {});

  // After a 401 to a request sent with `used`: true when a request should be sent again with the
  // current token. Requests refused together ask once: the first asks, the others see the answer.
  function renewToken(used) {
    if (apiToken !== used) return true;
    if (tokenDeclined) return false;
    const given = window.prompt(TOKEN_PROMPT);
    if (given === null || given.trim() === "") {
      tokenDeclined = true;
      return false;
    }
    apiToken = given.trim();
    sessionStorage.setItem(TOKEN_KEY, apiToken);
    reconnectStreams();
    return true;
  }

  // $.ajax with the token; the answer of a refused request is that of its retry.
  function ajax(options) {
    const result = $.Deferred();
    const send = (retried) => {
      const used = apiToken;
      $.ajax(Object.assign({}, options, { headers: authHeaders(used) }))
        .done((...args) => result.resolve(...args))
        .fail((xhr, ...rest) => {
          if (xhr.status === 401 && !retried && renewToken(used)) send(true);
          else result.reject(xhr, ...rest);
        });
    };
    send(false);
    return result.promise();
  }

  // fetch with the token, the same way.
  function fetchWithToken(url) {
    const send = (retried) => {
      const used = apiToken;
      return fetch(url, { headers: authHeaders(used) }).then((res) =>
        res.status === 401 && !retried && renewToken(used) ? send(true) : res);
    };
    return send(false);
  }

  // ---------------------------------------------------------------------------------------------
  // Charts. A chart is drawn only once its box has a size (a box inside a hidden tab or a closed
  // section has none); until then the box keeps the latest option and draws it when it shows up.

  const PALETTE = ["#3d6cf0", "#22a06b", "#f0a020", "#e5534b", "#8a63d2", "#1ea7c5", "#d9598c", "#7b8794"];

  class ChartBox {
    constructor(dom) {
      this.dom = dom;
      this.chart = null;
      this.option = null;
      this.frame = 0;
      this.observer = new ResizeObserver(() => {
        // Resizing inside the observer callback could re-trigger it; do it on the next frame.
        if (!this.frame) {
          this.frame = requestAnimationFrame(() => {
            this.frame = 0;
            this.fit();
          });
        }
      });
      this.observer.observe(dom);
    }

    fit() {
      if (this.dom.clientWidth === 0 || this.dom.clientHeight === 0) return;
      if (!this.chart) {
        this.chart = echarts.init(this.dom, null, { renderer: "svg" });
        if (this.option) this.chart.setOption(this.option, true);
      } else {
        this.chart.resize();
      }
    }

    draw(option) {
      this.option = option;
      if (this.chart) this.chart.setOption(option, true);
      else this.fit();
    }

    dispose() {
      this.observer.disconnect();
      if (this.frame) cancelAnimationFrame(this.frame);
      if (this.chart) this.chart.dispose();
      this.chart = null;
    }
  }

  const STORE_LABELS = ["总条数", "需要新增的条数", "成功新增的条数", "需要更新的条数", "更新成功的条数"];

  // Shown while a chart object is absent: the chart's usual labels with empty or zero series.
  const PLACEHOLDERS = {
    progress: { labels: ["--:--:--"], series: [{ name: "任务进度", type: "line", data: [0] }] },
    taskCount: {
      labels: ["暂无任务"],
      series: [
        { name: "已提交任务数", type: "bar", data: [0] },
        { name: "已执行任务数", type: "bar", data: [0] },
      ],
    },
    costTime: { labels: ["--:--:--"], series: [{ name: "子任务耗时", type: "line", data: [0] }] },
    finishedCount: { labels: [], series: [{ name: "已执行任务数", type: "bar", data: [] }] },
    store: { labels: STORE_LABELS, series: [{ name: "暂无数据", type: "bar", data: [0, 0, 0, 0, 0] }] },
    navigate: { labels: ["错误码数量"], series: [] },
    grid: { labels: ["暂无"], series: [] },
  };

  // A chart object of the server, checked and copied; null when it is not one.
  function readChart(c) {
    if (!isObject(c)) return null;
    const labels = Array.isArray(c.labels) ? c.labels.map(str) : [];
    const series = [];
    for (const s of Array.isArray(c.series) ? c.series : []) {
      if (!isObject(s)) continue;
      series.push({
        name: str(s.name),
        type: s.type === "line" ? "line" : "bar",
        data: (Array.isArray(s.data) ? s.data : []).map((v) => (isCount(v) ? v : Number(v) || 0)),
      });
    }
    return { labels, series };
  }

  const round2 = (v) => Math.round(v * 100) / 100;

  function chartOption(title, chart, opts) {
    const percent = !!opts.percent;
    const valueLabels = opts.valueLabels !== false;
    const top = title ? 30 : 4;
    return {
      color: PALETTE,
      animationDuration: 300,
      title: title ? { text: title, left: "center", top: 4, textStyle: { fontSize: 14, fontWeight: 600 } } : undefined,
      tooltip: {
        trigger: "axis",
        confine: true,
        valueFormatter: percent ? (v) => round2(Number(v)) + "%" : undefined,
      },
      legend: { type: "scroll", top, data: chart.series.map((s) => s.name), textStyle: { fontSize: 12 } },
      grid: { left: 8, right: 16, bottom: 8, top: top + 36, containLabel: true },
      xAxis: {
        type: "category",
        data: chart.labels,
        axisLabel: { hideOverlap: true, formatter: (v) => cut(v, 18, "…") },
      },
      yAxis: {
        type: "value",
        name: opts.yName,
        max: percent ? 100 : undefined,
        minInterval: percent ? 0 : 1,
        axisLabel: percent ? { formatter: "{value}%" } : {},
      },
      series: chart.series.map((s) => ({
        name: s.name,
        type: s.type,
        data: s.data,
        smooth: true,
        barMaxWidth: 36,
        label: { show: valueLabels, position: "top", fontSize: 11 },
      })),
    };
  }

  // Draws `data` (a chart object, or absent) on `box`, with `placeholder` when it is absent.
  // Returns false, drawing nothing, when `data` is present but is no chart object.
  function drawChart(box, title, data, placeholder, opts) {
    if (!box) return false;
    let chart;
    if (data === null || data === undefined) chart = placeholder;
    else chart = readChart(data);
    if (!chart) return false;
    box.draw(chartOption(title, chart, opts || {}));
    return true;
  }

  // ---------------------------------------------------------------------------------------------
  // Log lists: newest first, each entry headed 第N条 with N its place in the run's full list.

  const logLines = {
    value_check: (e) => [
      e.task_tag,
      ...(Array.isArray(e.checker_results) ? e.checker_results : []).filter(isObject).map((c) => str(c.checker) + ": " + str(c.fields)),
    ],
    field_not_exist: (e) => [
      e.task_tag,
      ...(Array.isArray(e.table_fields) ? e.table_fields : []).filter(isObject).map((t) => str(t.table) + str(t.fields)),
    ],
    optimize_err: (e) => [
      e.task_tag,
      ...(Array.isArray(e.tag_fields) ? e.tag_fields : []).filter(isObject).map((f) => str(f.tag_field) + ": " + str(f.msg)),
    ],
    failed_store: (e) => [
      "表: " + str(e.table_name),
      e.failed_create_ids ? "新增失败: " + str(e.failed_create_ids) : null,
      e.failed_update_ids ? "更新失败: " + str(e.failed_update_ids) : null,
      e.errors ? "原因: " + str(e.errors) : null,
    ],
    navigate_err: (e) => [e],
    err: (e) => [
      "taskId: " + str(e.task_id) + ", bizId: " + str(e.biz_id) + ", 深度: " + str(e.depth),
      "错误: " + str(e.err_msg),
    ],
  };

  function logEntry(kind, entry, n) {
    const row = h("div", "tm-log-entry");
    row.append(h("span", "tm-log-no", "第" + n + "条"));
    let lines;
    if (kind === "navigate_err") lines = [entry];
    else lines = isObject(entry) ? logLines[kind](entry) : [JSON.stringify(entry)];
    for (const line of lines) {
      if (line === null || line === undefined) continue;
      row.append(h("div", "tm-log-line", line));
    }
    return row;
  }

  function fillLog(list, kind, entries) {
    list.empty();
    const all = Array.isArray(entries) ? entries : [];
    for (let i = all.length - 1; i >= 0; i--) list.append(logEntry(kind, all[i], i + 1));
    if (all.length === 0) list.append(h("div", "tm-log-empty", "暂无"));
  }

  // Inserts the entries of a window (the last up to ten entries, the first of them at position
  // `offset` of the full list) that the list does not show yet, newest on top.
  function insertWindow(list, kind, entries, offset) {
    if (!Array.isArray(entries) || !Number.isInteger(offset) || offset < 0) return;
    const shown = list.children(".tm-log-entry").length;
    const n = entries.length;
    if (shown >= offset + n) return;
    const first = shown >= offset + 1 ? shown - offset : 0;
    list.children(".tm-log-empty").remove();
    for (let i = first; i < n; i++) list.prepend(logEntry(kind, entries[i], i + offset + 1));
  }

  // ---------------------------------------------------------------------------------------------
  // Run cards.

  const SECTIONS = [
    {
      key: "value_check", title: "字段值检测", count: "value_check_count", chart: "value_check_bar_chart",
      chartTitle: "字段值检测统计", logs: "value_check_logs", offset: "value_check_offset",
      help: "字段值命中了任务配置的值检测规则（如关键词），命中的任务不再生成子任务。按任务与检测器统计命中的字段。",
    },
    {
      key: "field_not_exist", title: "字段不存在", count: "field_not_exist_count", chart: "field_not_exist_bar_chart",
      chartTitle: "字段不存在统计", logs: "field_not_exist_logs", offset: "field_not_exist_offset",
      help: "页面上找不到配置要求存在的字段，常见于页面改版或选择器失效。按任务与表统计缺失的字段。",
    },
    {
      key: "optimize_err", title: "字段加工异常", count: "optimize_err_count", chart: "optimize_err_bar_chart",
      chartTitle: "字段加工异常统计", logs: "optimize_err_logs", offset: "optimize_err_offset",
      help: "字段值加工（前缀、替换、正则、类型转换等）失败，字段保留加工前的值。按加工器统计出错的字段。",
    },
    {
      key: "failed_store", title: "存储失败", count: "failed_store_count", chart: null,
      logs: "failed_store_id_logs", offset: "failed_store_offset",
      help: "写入存储时新增或更新失败的唯一键，每条记录列出该表到当时为止累计失败的全部唯一键。",
    },
    {
      key: "navigate_err", title: "导航异常", count: "navigate_err_count", chart: "navigate_err_bar_chart",
      chartTitle: "导航异常统计", logs: "navigate_err_logs", offset: "navigate_err_offset",
      help: "打开页面时出错（如 HTTP 错误码、超时、连接失败），按错误码统计。",
    },
    {
      key: "err", title: "其他异常", count: "err_count", chart: null, logs: "err_logs", offset: "err_offset",
      help: "导航以外的任务异常，列出任务号、bizId、深度与错误信息。",
    },
  ];

  const COUNTERS = [
    { key: "task_count", label: "总任务", cls: "tm-stat-total" },
    { key: "finish_task_count", label: "已执行", cls: "tm-stat-done" },
    { key: "err_task_count", label: "异常任务", cls: "tm-stat-err" },
    { key: "cost_time", label: "耗时", cls: "tm-stat-time" },
  ];

  function counterText(key, value) {
    const text = str(value);
    return key === "cost_time" && text.length > 15 ? text.slice(0, 14) : text;
  }

  function setCounter(card, key, value) {
    if (!isCount(value) && typeof value !== "string") return;
    card.counters[key].text(counterText(key, value));
  }

  function setBadge(card, key, value) {
    if (!isCount(value)) return;
    const badge = card.badges[key];
    badge.text(str(value));
    badge.toggleClass("text-bg-danger", value > 0).toggleClass("text-bg-secondary", !(value > 0));
  }

  function attachLine(task) {
    const line = h("div", "tm-attach mt-3");
    if (task.has_attach_file !== true) return line.addClass("d-none");
    const name = task.attach_full_name;
    if (typeof name !== "string" || name === "") {
      markExpired(line, "附件下载");
      return line;
    }
    let label = "附件";
    if (Array.from(name).length <= 20) label = name;
    else if (name.includes(".xlsx")) label = "excel";
    else if (name.includes(".txt")) label = "txt";
    line.append(h("span", "text-secondary me-2", "附件:"));
    const link = h("a", "tm-download", label).attr({ href: "#", title: name });
    link.on("click", (ev) => {
      ev.preventDefault();
      download(name, line);
    });
    line.append(link);
    return line;
  }

  function markExpired(line, text) {
    line.empty();
    line.append(h("span", "tm-expired me-2", text));
    line.append(h("span", "badge text-bg-secondary", "已失效"));
  }

  // The file is read as binary with fetch (the DOM library reads text only) and handed to the
  // browser under the attachment's own name.
  function download(name, line) {
    fetchWithToken(httpBase + "/download?file_name=" + encodeURIComponent(name))
      .then((res) => {
        if (res.status !== 200) throw new Error("status " + res.status);
        return res.blob();
      })
      .then((blob) => {
        const url = URL.createObjectURL(blob);
        const a = document.createElement("a");
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
      })
      .catch(() => markExpired(line, "下载excel"));
  }

  // ---------------------------------------------------------------------------------------------
  // Steering. A current run can be paused, resumed and stopped from its card. The card shows the
  // state the service told last: in the answer to a button, a snapshot or a progress message. A
  // stop is final, so once a card shows one, a message saying the run goes on or is paused (one
  // that was under way before the stop) does not take it back.

  const STATES = {
    running: { text: "运行中", cls: "text-bg-success", rank: 0 },
    paused: { text: "已暂停", cls: "text-bg-warning", rank: 0 },
    stopping: { text: "停止中", cls: "text-bg-danger", rank: 1 },
    stopped: { text: "已停止", cls: "text-bg-danger", rank: 2 },
    finished: { text: "已完成", cls: "text-bg-secondary", rank: 2 },
  };
  const STATE_CLASSES = [...new Set(Object.values(STATES).map((s) => s.cls))].join(" ");

  // A state name of the server, or null for anything else (an older service sends none).
  const stateOf = (v) => (typeof v === "string" && Object.prototype.hasOwnProperty.call(STATES, v) ? v : null);

  const STEER = [
    { action: "pause", path: "/pause_task", text: "暂停", cls: "btn-outline-warning" },
    { action: "resume", path: "/resume_task", text: "继续", cls: "btn-outline-success" },
    { action: "stop", path: "/stop_task", text: "停止", cls: "btn-outline-danger" },
  ];

  const stopQuestion = (title) =>
    "确定停止任务「" + str(title) + "」吗？\n尚未执行的子任务将被放弃，停止后不能继续。";

  function setState(card, value) {
    const state = stateOf(value);
    if (!state) return;
    if (card.state && STATES[state].rank < STATES[card.state].rank) return;
    card.state = state;
    const s = STATES[state];
    card.stateBadge.text(s.text).attr("data-state", state).removeClass(STATE_CLASSES).addClass(s.cls);
    // A run that ended as planned needs no word on the finished tab; a stopped one does.
    card.stateBadge.toggleClass("d-none", card.finished && state === "finished");
    if (card.buttons) updateButtons(card);
  }

  function setDropped(card, n) {
    if (!isCount(n)) return;
    card.dropped.text("未执行 " + n).toggleClass("d-none", !(n > 0));
  }

  // Pause shows while the run goes on, resume while it is paused; nothing can be asked of a run
  // that is stopping, nor while the card waits for an answer.
  function updateButtons(card) {
    const state = card.state;
    const free = (state === "running" || state === "paused") && !card.busy;
    const b = card.buttons;
    b.pause.toggleClass("d-none", state === "paused").prop("disabled", !(free && state === "running"));
    b.resume.toggleClass("d-none", state !== "paused").prop("disabled", !(free && state === "paused"));
    b.stop.prop("disabled", !free);
  }

  function steerBar(card, title) {
    const bar = h("div", "tm-steer d-flex flex-wrap align-items-center gap-2 px-3 pt-3");
    card.buttons = {};
    for (const s of STEER) {
      const button = h("button", "btn btn-sm " + s.cls + " tm-" + s.action, s.text)
        .attr({ type: "button", "data-action": s.action });
      button.on("click", () => steer(card, s, title));
      card.buttons[s.action] = button;
      bar.append(button);
    }
    card.steerError = h("span", "tm-steer-error text-danger small").attr("role", "status");
    bar.append(card.steerError);
    return bar;
  }

  function steerFailure(xhr) {
    const text = xhr && xhr.status ? str(xhr.responseText).trim() || str(xhr.statusText) : "";
    return cut(text || "请求失败", 200, "…");
  }

  function steer(card, s, title) {
    if (card.busy) return;
    if (s.action === "stop" && !window.confirm(stopQuestion(title))) return;
    card.busy = true;
    card.steerError.text("");
    updateButtons(card);
    ajax({ url: httpBase + s.path + "?tag=" + encodeURIComponent(card.tag), method: "POST", dataType: "json" })
      .done((data) => {
        // The tab may have been drawn again meanwhile: the answer goes to the card shown now.
        if (isObject(data)) setState(current.cards.get(card.tag) || card, data.state);
      })
      .fail((xhr) => card.steerError.text(steerFailure(xhr)))
      .always(() => {
        card.busy = false;
        updateButtons(card);
      });
  }

  function chevron() {
    return h("span", "tm-run-chevron", "▾").attr("aria-hidden", "true");
  }

  // Builds the card of one run; `charts` collects its chart boxes for the tab.
  function runCard(task, finished, charts) {
    const card = { tag: str(task.tag), counters: {}, badges: {}, charts: {}, lists: {} };
    const bodyId = uid("run");
    const root = h("article", "tm-card tm-run mb-3").attr("data-tag", card.tag);
    card.root = root;

    const header = h("div", "tm-run-header").attr({
      "data-bs-toggle": "collapse", "data-bs-target": "#" + bodyId, "aria-expanded": "true", role: "button",
    });
    header.append(h("span", "tm-run-title", cut(task.title, 30, "...")).attr("title", str(task.title)));
    card.stateBadge = h("span", "badge rounded-pill tm-state");
    card.dropped = h("span", "badge rounded-pill text-bg-light border tm-dropped d-none")
      .attr("title", "停止时放弃的未执行子任务数");
    header.append(card.stateBadge, card.dropped);
    header.append(h("span", "tm-run-time", task.start_time_str));
    header.append(chevron());
    root.append(header);

    const body = h("div", "collapse show").attr("id", bodyId);
    root.append(body);
    card.finished = finished;
    if (!finished) body.append(steerBar(card, task.title));
    setState(card, stateOf(task.state) || (finished ? "finished" : "running"));
    setDropped(card, task.stopped_task_count);

    const overview = h("div", "row g-3 p-3");
    const left = h("div", "col-12 col-lg-5");
    left.append(h("div", "tm-describe mb-2", task.describe));
    const stats = h("div", "row g-2");
    for (const c of COUNTERS) {
      const value = h("div", "tm-stat-value", counterText(c.key, task[c.key] === undefined ? 0 : task[c.key]));
      value.attr("data-field", c.key);
      card.counters[c.key] = value;
      stats.append(h("div", "col-6 col-sm-3 col-lg-6").append(
        h("div", "tm-stat " + c.cls).append(h("div", "tm-stat-label", c.label), value)));
    }
    left.append(stats);
    if (finished) left.append(attachLine(task));
    const right = h("div", "col-12 col-lg-7");
    const storeBox = h("div", "tm-chart").attr("data-chart", "table_result_bar_chart");
    right.append(storeBox);
    overview.append(left, right);
    body.append(overview);
    if (!finished) {
      card.inFlight = h("div", "tm-log").attr("data-inflight", "");
      body.append(h("div", "px-3 pb-3").append(h("div", "tm-help mb-2", "执行中的子任务"), card.inFlight));
      fillInFlight(card, task.in_flight);
    }
    card.charts.store = new ChartBox(storeBox[0]);
    charts.push(card.charts.store);

    for (const s of SECTIONS) {
      const sectionId = uid("sec");
      const section = h("div", "tm-section").attr("data-section", s.key);
      const toggle = h("button", "tm-section-toggle collapsed").attr({
        type: "button", "data-bs-toggle": "collapse", "data-bs-target": "#" + sectionId, "aria-expanded": "false",
      });
      const badge = h("span", "badge rounded-pill text-bg-secondary").attr("data-count", s.count);
      card.badges[s.key] = badge;
      toggle.append(h("span", null, s.title), badge, chevron());
      const content = h("div", "collapse").attr("id", sectionId);
      const inner = h("div", "px-3 pb-3");
      inner.append(h("p", "tm-help mb-2", s.help));
      const row = h("div", "row g-3");
      const list = h("div", "tm-log").attr("data-log", s.key);
      card.lists[s.key] = list;
      if (s.chart) {
        const box = h("div", "tm-chart-sm").attr("data-chart", s.chart);
        row.append(h("div", "col-12 col-lg-7").append(box), h("div", "col-12 col-lg-5").append(list));
        card.charts[s.key] = new ChartBox(box[0]);
        charts.push(card.charts[s.key]);
      } else {
        row.append(h("div", "col-12").append(list));
      }
      inner.append(row);
      content.append(inner);
      section.append(toggle, content);
      body.append(section);
      setBadge(card, s.key, isCount(task[s.count]) ? task[s.count] : 0);
      fillLog(list, s.key, task[s.logs]);
    }
    return card;
  }

  // What a current run has in flight: one line per execution, the longest running first.
  function fillInFlight(card, items) {
    const list = card.inFlight;
    list.empty();
    const shown = (Array.isArray(items) ? items : []).filter(isObject);
    if (shown.length === 0) {
      list.append(h("div", "tm-log-empty", "暂无"));
      return;
    }
    for (const item of shown) {
      const entry = h("div", "tm-log-entry").attr("data-address", str(item.address));
      entry.append(h("span", "tm-log-no", str(item.step_seconds) + "s / " + str(item.seconds) + "s"));
      entry.append(h("span", "tm-log-line", str(item.address)), h("div", "tm-help", item.step));
      list.append(entry);
    }
  }

  // The snapshot's times and executions in flight move on without messages: while the current
  // tab is shown, they are fetched again every few seconds (new runs still come with a reload).
  const REFRESH_MS = 3000;
  function refreshCurrent() {
    if (!current.rendered || !$("#pane-current").is(":visible")) return;
    getJson("/dash_current", (data) => {
      if (!isObject(data)) return;
      for (const task of readTasks(data)) {
        const card = current.cards.get(str(task.tag));
        if (!card || !card.inFlight) continue;
        setCounter(card, "cost_time", task.cost_time);
        fillInFlight(card, task.in_flight);
      }
    });
  }

  function drawCardCharts(card, task) {
    drawChart(card.charts.store, "采集数据统计", task.table_result_bar_chart, PLACEHOLDERS.store);
    for (const s of SECTIONS) {
      if (s.chart) drawSectionChart(card, s, task[s.chart]);
    }
  }

  function drawSectionChart(card, s, data) {
    const placeholder = s.key === "navigate_err" ? PLACEHOLDERS.navigate : PLACEHOLDERS.grid;
    drawChart(card.charts[s.key], s.chartTitle, data, placeholder);
  }

  // Applies the keys of a change object that belong to one section of a card.
  function applySection(card, s, msg) {
    if (s.count in msg) setBadge(card, s.key, msg[s.count]);
    if (s.chart && s.chart in msg) drawSectionChart(card, s, msg[s.chart]);
    if (s.logs in msg) insertWindow(card.lists[s.key], s.key, msg[s.logs], msg[s.offset]);
  }

  // ---------------------------------------------------------------------------------------------
  // Tabs.

  const current = { charts: [], cards: new Map(), summary: {}, rendered: false };
  const finished = { charts: [] };

  function summaryCard(title, key) {
    const box = h("div", "tm-chart").attr("data-chart", key);
    const col = h("div", "col-12 col-lg-4").append(h("div", "tm-card p-2").append(box));
    return { col, box: new ChartBox(box[0]) };
  }

  function emptyNote(text) {
    return h("div", "tm-empty", text);
  }

  function readTasks(data) {
    return (Array.isArray(data.tasks) ? data.tasks : []).filter(isObject);
  }

  function renderCurrent(data) {
    if (!isObject(data)) return;
    current.charts.forEach((c) => c.dispose());
    current.charts = [];
    current.cards = new Map();
    const pane = $("#pane-current").empty();

    const row = h("div", "row g-3 mb-3");
    const progress = summaryCard("任务进度", "current_progress_line_chart");
    const taskCount = summaryCard("子任务数量统计", "current_task_count_bar_chart");
    const costTime = summaryCard("子任务耗时统计", "current_time_cost_line_chart");
    row.append(progress.col, taskCount.col, costTime.col);
    pane.append(row);
    current.summary = { progress: progress.box, taskCount: taskCount.box, costTime: costTime.box };
    current.charts.push(progress.box, taskCount.box, costTime.box);

    const tasks = readTasks(data);
    const cards = [];
    for (const task of tasks) {
      const card = runCard(task, false, current.charts);
      current.cards.set(card.tag, card);
      cards.push([card, task]);
      pane.append(card.root);
    }
    if (tasks.length === 0) pane.append(emptyNote("暂无正在进行的任务"));

    drawProgress(data.current_progress_line_chart, true);
    drawTaskCount(data.current_task_count_bar_chart, true);
    drawCostTime(data.current_time_cost_line_chart);
    for (const [card, task] of cards) drawCardCharts(card, task);
    current.rendered = true;
  }

  function drawProgress(data) {
    drawChart(current.summary.progress, "任务进度", data, PLACEHOLDERS.progress, { percent: true, valueLabels: false });
  }

  function drawTaskCount(data, valueLabels) {
    drawChart(current.summary.taskCount, "子任务数量统计", data, PLACEHOLDERS.taskCount, { valueLabels });
  }

  function drawCostTime(data) {
    drawChart(current.summary.costTime, "子任务耗时统计", data, PLACEHOLDERS.costTime, { yName: "秒" });
  }

  function renderFinished(data) {
    if (!isObject(data)) return;
    finished.charts.forEach((c) => c.dispose());
    finished.charts = [];
    const pane = $("#pane-finished").empty();

    const box = h("div", "tm-chart").attr("data-chart", "finished_task_count_bar_chart");
    pane.append(h("div", "tm-card p-2 mb-3").append(box));
    const summary = new ChartBox(box[0]);
    finished.charts.push(summary);

    const tasks = readTasks(data);
    const cards = [];
    for (const task of tasks) {
      const card = runCard(task, true, finished.charts);
      cards.push([card, task]);
      pane.append(card.root);
    }
    if (tasks.length === 0) pane.append(emptyNote("暂无已完成的任务"));

    drawChart(summary, "子任务数量统计", data.finished_task_count_bar_chart, PLACEHOLDERS.finishedCount);
    for (const [card, task] of cards) drawCardCharts(card, task);
  }

  function getJson(path, done) {
    return ajax({ url: httpBase + path, dataType: "json" })
      .done((data) => done(data))
      .fail(() => {}); // a failed snapshot leaves the tab as it was
  }

  const loadCurrent = () => getJson("/dash_current", renderCurrent);
  const loadFinished = () => getJson("/dash_finish", renderFinished);
  const loadCatalogue = () => getJson("/all_tasks", renderCatalogue);

  // ---------------------------------------------------------------------------------------------
  // Live updates. A message that is not a JSON object, or lacks the keys of its stream (the
  // heartbeat among them), changes nothing.

  function cardOf(msg) {
    return typeof msg.tag === "string" ? current.cards.get(msg.tag) : undefined;
  }

  function onProgress(msg) {
    if ("current_progress_line_chart" in msg) drawProgress(msg.current_progress_line_chart);
    if ("current_task_count_bar_chart" in msg) drawTaskCount(msg.current_task_count_bar_chart, false);
    if (typeof msg.tag !== "string") return;
    const card = current.cards.get(msg.tag);
    if (!card) {
      // A run that started after the page was drawn; before the first snapshot is drawn that
      // snapshot will show it anyway.
      if (current.rendered) reloadPage();
      return;
    }
    setCounter(card, "task_count", msg.task_count);
    setCounter(card, "finish_task_count", msg.finish_task_count);
    setCounter(card, "cost_time", msg.cost_time);
    setState(card, msg.state);
    setDropped(card, msg.stopped_task_count);
  }

  function onCostTime(msg) {
    if ("current_time_cost_line_chart" in msg) drawCostTime(msg.current_time_cost_line_chart);
  }

  function onStoreResult(msg) {
    const card = cardOf(msg);
    if (!card) return;
    if ("table_result_bar_chart" in msg) {
      drawChart(card.charts.store, "采集数据统计", msg.table_result_bar_chart, PLACEHOLDERS.store);
    }
    applySection(card, SECTION.failed_store, msg);
  }

  function onTaskErr(msg) {
    const card = cardOf(msg);
    if (!card) return;
    setCounter(card, "err_task_count", msg.err_task_count);
    setCounter(card, "cost_time", msg.cost_time); // a retry's record brings it up to date
    applySection(card, SECTION.navigate_err, msg);
    applySection(card, SECTION.err, msg);
  }

  const onSection = (key) => (msg) => {
    const card = cardOf(msg);
    if (card) applySection(card, SECTION[key], msg);
  };

  const SECTION = Object.fromEntries(SECTIONS.map((s) => [s.key, s]));

  // A stream whose socket was refused before it opened connects again once the page has a new
  // token; one that opened and closed stays closed.
  const streams = [];

  function listen(path, handler) {
    const stream = { path, handler, ws: null, opened: false, token: "" };
    streams.push(stream);
    connect(stream);
  }

  function reconnectStreams() {
    for (const s of streams) {
      if (s.ws && !s.opened && s.ws.readyState === WebSocket.CLOSED) connect(s);
    }
  }

  function connect(stream) {
    const { path, handler } = stream;
    stream.token = apiToken;
    stream.opened = false;
    const query = apiToken ? "?token=" + encodeURIComponent(apiToken) : "";
    let ws;
    try {
      ws = new WebSocket(wsBase + path + query);
    } catch (e) {
      return; // no live updates for this stream
    }
    stream.ws = ws;
    ws.onopen = () => {
      stream.opened = true;
    };
    ws.onclose = () => {
      if (!stream.opened && stream.token !== apiToken) connect(stream);
    };
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (!isObject(msg)) return;
      handler(msg);
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Catalogue and start forms.

  const FORMS = {
    0: { modal: "#modal-task", form: "#form-task", first: "biz_id", link: "提交Task" },
    1: { modal: "#modal-page-task", form: "#form-page-task", first: "page_start", link: "提交PageTask" },
    2: { modal: "#modal-no-limit-task", form: "#form-no-limit-task", first: "biz_ids", link: "提交不限制页数的PageTask" },
  };

  function taskCard(info) {
    const box = h("div", "tm-task").attr("data-task-id", str(info.task_id));
    const kv = (k, v) => h("div").append(h("span", "tm-k", k), h("span", null, v));
    box.append(h("div", "tm-task-id", "TaskId: " + str(info.task_id)));
    box.append(kv("bizId: ", cut(info.biz_id, 10, "...")).attr("title", str(info.biz_id)));
    box.append(kv("任务描述: ", info.describe));
    box.append(kv("存储方式: ", info.store_as));
    box.append(kv("子节点: ", info.child_tasks));
    const form = FORMS[info.task_type];
    if (form) {
      const link = h("a", "tm-start", form.link).attr("href", "#");
      link.on("click", (ev) => {
        ev.preventDefault();
        openForm(form, info);
      });
      box.append(h("div", "mt-1").append(link));
    }
    return box;
  }

  function renderCatalogue(data) {
    if (!isObject(data)) return;
    const rows = (Array.isArray(data.multi_row_tasks) ? data.multi_row_tasks : []).filter(isObject);
    const maxDepth = Number.isInteger(data.max_depth) && data.max_depth > 0 ? data.max_depth : 1;
    const head = h("tr").append(h("th", null, "任务组"));
    for (let d = 1; d <= maxDepth; d++) head.append(h("th", null, "深度" + d));
    $("#task-table thead").empty().append(head);
    const body = $("#task-table tbody").empty();
    rows.forEach((row, i) => {
      const tr = h("tr").append(h("td", "tm-group", "第" + (i + 1) + "组"));
      const cells = Array.isArray(row.depth_tasks) ? row.depth_tasks : [];
      for (let d = 0; d < maxDepth; d++) {
        const td = h("td");
        const cell = cells[d];
        const tasks = isObject(cell) && Array.isArray(cell.tasks) ? cell.tasks : [];
        for (const info of tasks) if (isObject(info)) td.append(taskCard(info));
        tr.append(td);
      }
      body.append(tr);
    });
  }

  function formField(form, name) {
    return $(form).find("[name='" + name + "']");
  }

  function openForm(form, info) {
    formField(form.form, "task_id").val(str(info.task_id));
    formField(form.form, form.first).val(str(info.biz_id));
    bootstrap.Modal.getOrCreateInstance($(form.modal)[0]).show();
  }

  function showFailure(text) {
    $("#failure-msg").text(str(text));
    bootstrap.Modal.getOrCreateInstance($("#modal-failure")[0]).show();
  }

  // Closes the form, then reloads the page or shows why the start was refused.
  function closeThen(modalSel, next) {
    const el = $(modalSel)[0];
    if (!el.classList.contains("show")) {
      next();
      return;
    }
    $(el).one("hidden.bs.modal", next);
    bootstrap.Modal.getOrCreateInstance(el).hide();
  }

  function onAnswer(modalSel, data) {
    if (!isObject(data) || !("msg" in data)) return;
    const msg = str(data.msg);
    closeThen(modalSel, () => (msg === SUBMITTED ? reloadPage() : showFailure(msg)));
  }

  function onRequestFailed(modalSel, xhr) {
    const text = (xhr && (xhr.responseText || xhr.statusText)) || "请求失败";
    closeThen(modalSel, () => showFailure(text));
  }

  const toInt = (v) => {
    const n = parseInt(str(v), 10);
    return Number.isNaN(n) ? null : n;
  };

  function submitForm(kind, build) {
    const form = FORMS[kind];
    $(form.form).on("submit", (ev) => {
      ev.preventDefault();
      const taskId = str(formField(form.form, "task_id").val());
      if (taskId === "-1") {
        window.alert(NO_TASK_ALERT);
        return;
      }
      const field = (name) => formField(form.form, name).val();
      ajax(Object.assign({ dataType: "json" }, build(taskId, field)))
        .done((data) => onAnswer(form.modal, data))
        .fail((xhr) => onRequestFailed(form.modal, xhr));
    });
  }

  submitForm(0, (taskId, field) => ({
    url: httpBase + "/async_task",
    data: { task_id: taskId, biz_id: str(field("biz_id")) },
  }));

  submitForm(1, (taskId, field) => ({
    url: httpBase + "/async_page_task",
    data: {
      task_id: taskId,
      page_start: str(field("page_start")),
      limit: str(field("limit")),
      pool_size: str(field("pool_size")),
      page_wait_time: str(field("page_wait_time")),
    },
  }));

  submitForm(2, (taskId, field) => ({
    url: httpBase + "/async_no_limt_page_task",
    method: "POST",
    contentType: "application/json",
    data: JSON.stringify({
      task_id: toInt(taskId),
      biz_ids: str(field("biz_ids")).split(/\r?\n/).join(","),
      attach_file_name: str(field("attach_file_name")),
      pool_size: toInt(field("pool_size")),
      page_wait_time: toInt(field("page_wait_time")),
      time_out: toInt(field("time_out")),
    }),
  }));

  // ---------------------------------------------------------------------------------------------
  // Start.

  $("#tab-current").on("click", loadCurrent);
  $("#tab-finished").on("click", loadFinished);
  $("#tab-schedule").on("click", loadCatalogue);

  // The streams open once the first snapshot has answered, so that they carry the token it may
  // have asked for.
  loadCurrent().always(() => {
    listen("/task_progress", onProgress);
    listen("/store_result", onStoreResult);
    listen("/task_err", onTaskErr);
    listen("/field_not_exist", onSection("field_not_exist"));
    listen("/value_check", onSection("value_check"));
    listen("/optimize_err", onSection("optimize_err"));
    listen("/cost_time", onCostTime);
  });
  setInterval(refreshCurrent, REFRESH_MS);
})();
