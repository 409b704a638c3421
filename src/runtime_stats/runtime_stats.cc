/*
 * Measures the process from /proc/self and serves the figures from an HTTP server separate from
 * the main one. Start launches one detached thread that sets up the routes, listens, and then
 * turns into the sampler, which appends a reading to g_samples about once a second. The JSON route
 * takes a fresh reading of its own and adds the stored history, and the script in Page polls that
 * route to redraw its table and charts. The sampler and the request handlers share g_samples, so
 * both hold g_mu while they touch it.
 */
#include "runtime_stats/runtime_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/metrics.h"
#include "global_var/settings.h"
#include "http/access.h"
#include "http/http.h"
#include "utils/clock/clock.h"
#include "utils/context/context.h"

namespace trawlmate::runtime_stats {

namespace {

// A steady clock keeps the uptime right when the wall clock is set. It is taken during static
// initialization, shortly after the process really began.
const auto kProcessStart = std::chrono::steady_clock::now();
// The pause after a reading, not a fixed rate: the time of the reading comes on top. The page
// therefore divides CPU time by the difference of unix_ms instead of assuming one second.
constexpr auto kSamplePeriod = std::chrono::seconds(1);
constexpr size_t kHistory = 300;  // five minutes of samples

std::mutex g_mu;
// Oldest first, at most kHistory entries; guarded by g_mu.
std::deque<Sample> g_samples;

// Returns the number after "key:" in the text of /proc/self/status, or 0 when the key is missing.
// strtoll skips the blanks before the number and stops at the unit, so "VmRSS:   20480 kB" gives
// 20480. A line without a unit, such as Threads, gives its plain count.
int64_t StatusKb(const std::string& status, std::string_view key) {
  size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  return std::strtoll(status.c_str() + pos + key.size() + 1, nullptr, 10);
}

// Converts under the lock, so the sampler may wait for it briefly. Before the first reading the
// result is an empty array, not null, and the page can map over it.
Value History() {
  std::lock_guard lock(g_mu);
  Value list = Value::array();
  for (const auto& s : g_samples) list.push_back(ToValue(s));
  return list;
}

// Never returns. The files are read before the lock is taken and the lock is released before the
// sleep, so requests wait for no more than an append. A failed reading is skipped and leaves a gap
// in the history; the 301st sample pushes out the first.
void SampleForever() {
  for (;;) {
    auto s = ReadSelf();
    if (s.ok()) {
      std::lock_guard lock(g_mu);
      g_samples.push_back(s.value);
      if (g_samples.size() > kHistory) g_samples.pop_front();
    }
    (void)utils::clock::Sleep(utils::Context::Background(), kSamplePeriod);
  }
}

}  // namespace

// Fails only when the status file cannot be opened. If the stat file or the descriptor folder
// cannot be read, their figures stay 0 and the rest is still returned.
Result<Sample> ReadSelf() {
  Sample s;
  s.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::ifstream status_file("/proc/self/status");
  if (!status_file) return Error::Msg("open /proc/self/status: cannot read");
  std::stringstream status;
  status << status_file.rdbuf();
  std::string text = status.str();
  // The kernel gives memory in units of 1024 bytes: 20480 kB becomes 20971520 bytes.
  s.rss_bytes = StatusKb(text, "VmRSS") * 1024;
  s.vm_bytes = StatusKb(text, "VmSize") * 1024;
  s.threads = StatusKb(text, "Threads");

  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at the last ')'.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skips the parenthesis and the blank after it. For "42 (my app) S 1 ..." the rest begins with
    // "S", which is why the count below starts at field 3.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // CPU times come in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Fields 3..: state is field 3; utime is 14 and stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) s.cpu_user_seconds = std::strtod(field.c_str(), nullptr) / ticks;
      if (i == 15) s.cpu_system_seconds = std::strtod(field.c_str(), nullptr) / ticks;
    }
  }

  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".."; the other entries are one per open descriptor.
      if (e->d_name[0] != '.') ++s.open_fds;
    }
    ::closedir(d);
    --s.open_fds;  // the listing's own descriptor
  }
  s.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return s;
}

// The page's script reads these keys by name, so a key renamed here has to be renamed there too.
Value ToValue(const Sample& s) {
  return Value{{"unix_ms", s.unix_ms},
               {"rss_bytes", s.rss_bytes},
               {"vm_bytes", s.vm_bytes},
               {"threads", s.threads},
               {"cpu_user_seconds", s.cpu_user_seconds},
               {"cpu_system_seconds", s.cpu_system_seconds},
               {"open_fds", s.open_fds},
               {"uptime_seconds", s.uptime_seconds}};
}

// Returns at once; a failure to listen shows up later, on the new thread.
void Start(uint16_t port) {
  std::thread([port] {
    http::ServerOptions opts;
    opts.io_threads = 1;
    // Lives as long as the process.
    auto* server = new http::Server(opts);
    // With an API token, the figures ask for it too; the page itself holds none and asks for it.
    if (!global_var::ApiToken.empty()) {
      server->Use(http::RequireToken({.token = global_var::ApiToken, .open_paths = {"/debug/stats"}}));
    }
    server->Get("/debug/stats", [](http::Request&) {
      return http::Response::Data(200, "text/html; charset=utf-8", Page());
    });
    // With an API token set, a scraper has to send it, since this path is not among the open ones.
    server->Get("/metrics", [](http::Request&) {
      return http::Response::Data(200, client::metrics::kContentType,
                                  client::metrics::Global().Serialize());
    });
    server->Get("/debug/stats.json", [](http::Request&) {
      // Read for this request, so it can be newer than the last history entry. When the reading
      // fails, "current" is sent as an empty Value and the history still goes out.
      auto now = ReadSelf();
      auto& metrics = client::metrics::Global();
      Value browsers{
          {"mode", std::string(global_var::BrowserModeName(global_var::DefaultBrowserMode()))},
          {"running", static_cast<int64_t>(metrics.BrowsersRunning().Value())},
          {"contexts_open", static_cast<int64_t>(metrics.BrowserContextsOpen().Value())}};
      Value body{{"current", now.ok() ? ToValue(now.value) : Value()},
                 {"browsers", std::move(browsers)},
                 {"history", History()}};
      return http::Response::Json(200, body);
    });
    // Only this thread ends here, so no samples are collected either.
    if (auto err = server->Listen("0.0.0.0", port)) {
      std::fprintf(stderr, "runtime stats listener stopped: %s\n", err.message().c_str());
      return;
    }
    // Start comes back once the server is running, which frees this thread for the sampling loop.
    server->Start();
    SampleForever();
  }).detach();
}

// Built once and returned by reference, valid until the process ends. The script fetches
// "stats.json" relative to /debug/stats, which gives /debug/stats.json; moving one route means
// moving the other.
const std::string& Page() {
  // The html delimiter is needed because the text itself holds a parenthesis followed by a quote,
  // which would end a plain raw string. In a chart 90 high, the largest value is drawn at y = 2
  // and the smallest at 88, leaving a small margin. CPU percent comes from neighbouring samples:
  // 0.5 CPU seconds over 1 second is 50, and several busy cores can pass 100. That series has one
  // point fewer than the history.
  static const std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>trawlmate runtime statistics</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
td { padding: 4px 14px; border-bottom: 1px solid #ddd; }
td.v { text-align: right; font-family: monospace; }
.chart { display: inline-block; margin: 0 1.5em 1.5em 0; }
.chart h3 { font-size: 0.9em; margin: 0 0 4px 0; }
svg { border: 1px solid #ccc; background: #fafafa; }
</style>
</head>
<body>
<h1>Runtime statistics</h1>
<table id="now"></table>
<div id="charts"></div>
<script>
"use strict";
const charts = [
  ["Resident memory (MB)", s => s.rss_bytes / 1048576],
  ["Virtual memory (MB)", s => s.vm_bytes / 1048576],
  ["Threads", s => s.threads],
  ["CPU % (user + system)", null],
  ["Open file descriptors", s => s.open_fds],
];
function fmt(v) { return Number.isInteger(v) ? String(v) : v.toFixed(2); }
function line(values, w, h) {
  if (values.length < 2) return "";
  const max = Math.max(...values, 1e-9), min = Math.min(...values, 0);
  const step = w / (values.length - 1);
  return values.map((v, i) => (i * step).toFixed(1) + "," +
      (h - (v - min) / (max - min || 1) * (h - 4) - 2).toFixed(1)).join(" ");
}
function cpuSeries(h) {
  const out = [];
  for (let i = 1; i < h.length; i++) {
    const dt = (h[i].unix_ms - h[i - 1].unix_ms) / 1000;
    const dc = h[i].cpu_user_seconds + h[i].cpu_system_seconds -
               h[i - 1].cpu_user_seconds - h[i - 1].cpu_system_seconds;
    out.push(dt > 0 ? dc / dt * 100 : 0);
  }
  return out;
}
// With an API token set on the service, the figures ask for it: asked once, kept for the session.
const TOKEN_KEY = "trawlmate.apiToken";
let timer = 0;
async function refresh() {
  try {
    const token = sessionStorage.getItem(TOKEN_KEY) || "";
    const r = await fetch("stats.json",
        {cache: "no-store", headers: token ? {Authorization: "Bearer " + token} : {}});
    if (r.status === 401) {
      if ((sessionStorage.getItem(TOKEN_KEY) || "") !== token) return;  // already asked meanwhile
      const given = window.prompt("请输入访问令牌 (API token)");
      if (given) sessionStorage.setItem(TOKEN_KEY, given.trim());
      else clearInterval(timer);
      return;
    }
    const d = await r.json();
    const c = d.current || {};
    const rows = [
      ["Resident memory", (c.rss_bytes / 1048576).toFixed(1) + " MB"],
      ["Virtual memory", (c.vm_bytes / 1048576).toFixed(1) + " MB"],
      ["Threads", c.threads],
      ["CPU time user", fmt(c.cpu_user_seconds) + " s"],
      ["CPU time system", fmt(c.cpu_system_seconds) + " s"],
      ["Open file descriptors", c.open_fds],
      ["Uptime", fmt(c.uptime_seconds) + " s"],
      ["Browser mode", d.browsers.mode],
      ["Browsers running", d.browsers.running],
      ["Browser contexts open", d.browsers.contexts_open],
    ];
    const table = document.getElementById("now");
    table.replaceChildren(...rows.map(([k, v]) => {
      const tr = document.createElement("tr");
      const a = document.createElement("td"); a.textContent = k;
      const b = document.createElement("td"); b.className = "v"; b.textContent = v;
      tr.append(a, b);
      return tr;
    }));
    const box = document.getElementById("charts");
    box.replaceChildren(...charts.map(([title, f]) => {
      const values = f ? d.history.map(f) : cpuSeries(d.history);
      const div = document.createElement("div"); div.className = "chart";
      const last = values.length ? fmt(values[values.length - 1]) : "";
      div.innerHTML = "<h3></h3><svg width='320' height='90'><polyline fill='none' " +
          "stroke='#3367d6' stroke-width='1.5'/></svg>";
      div.querySelector("h3").textContent = title + (last ? ": " + last : "");
      div.querySelector("polyline").setAttribute("points", line(values, 320, 90));
      return div;
    }));
  } catch (e) {
    document.title = "trawlmate runtime statistics (offline)";
  }
}
refresh();
timer = setInterval(refresh, 1000);
</script>
</body>
</html>
)html";
  return page;
}

}  // namespace trawlmate::runtime_stats
