// The finished-runs snapshot with many archived runs: finishes RUNS runs in a result service of
// its own (every other one with a workbook attachment in the workbook folder), serves
// /dash_finish from an HTTP server of its own on loopback, and times REQUESTS requests one after
// the other on one keep-alive connection (request sent to last body byte read). For comparison
// it also times what each request cost before the records were kept in memory: reading and
// decoding every archived record (with its attachment check) and serialising the snapshot,
// without the transfer.
//
// Usage: finish_bench [runs] [requests]   (default 10000 and 50)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global_var/settings.h"
#include "http/http.h"
#include "spider_engine/task_result/impl/service_impl.h"
#include "spider_engine/task_result/model/po/finish_task_cache.h"
#include "spider_engine/task_result/model/vo/chart_line.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/value/value.h"

namespace fs = std::filesystem;
using namespace trawlmate;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One GET on a keep-alive connection; the body's size, or 0 on a failure.
size_t Get(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string head;
  std::vector<char> buf(1 << 16);
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return 0;
    head.append(buf.data(), static_cast<size_t>(n));
  }
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos || head.rfind("HTTP/1.1 200", 0) != 0) return 0;
  size_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  size_t have = head.size() - (end + 4);
  while (have < length) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
  }
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
  int requests = argc > 2 ? std::atoi(argv[2]) : 50;
  if (Error err = global_var::Init()) {
    std::fprintf(stderr, "settings: %s\n", err.message().c_str());
    return 1;
  }
  fs::path root = fs::temp_directory_path() / ("trawlmate-finish-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "archive");
  fs::create_directories(root / "excel");
  global_var::FinisTaskGobDir = (root / "archive").string();
  global_var::StoreExcelDir = (root / "excel").string();

  auto service = spider_engine::task_result::impl::NewServiceImpl();
  auto t0 = Clock::now();
  const int64_t base = 1715771279;
  for (int i = 0; i < runs; ++i) {
    std::string prefix = "t_id_21_p" + std::to_string(i);
    std::string tag = prefix + "_" + std::to_string(base + i);
    if (service->SetTagStart(prefix, tag)) return 1;
    service->RegisterTag(tag, "TaskId 21 > PageStart " + std::to_string(i), "archived run",
                         utils::clock::WallTime(std::chrono::seconds(base + i)));
    if (i % 2 == 0) {
      fs::path file = root / "excel" / ("run_" + std::to_string(i) + ".xlsx");
      std::ofstream(file) << "workbook";
      service->SetAttachResult(tag, file.string());
    }
    service->SetTagFinish(tag);
  }
  std::printf("%d runs finished and archived in %.0f ms\n", runs, Ms(Clock::now() - t0));

  http::Server server;
  auto handler = service->GetHttpHandler(spider_engine::task_result::Http_DashFinish);
  server.Get("/dash_finish", [handler](http::Request& req) { return handler.Handler(req); });
  if (server.Listen("127.0.0.1", 0)) return 1;
  server.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;

  // The first request builds the bytes (and checks every attachment).
  t0 = Clock::now();
  size_t bytes = Get(fd, "/dash_finish");
  double first = Ms(Clock::now() - t0);
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    t0 = Clock::now();
    if (Get(fd, "/dash_finish") != bytes) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    times.push_back(Ms(Clock::now() - t0));
  }
  ::close(fd);
  std::printf("/dash_finish body %.2f MB; first request %.1f ms; next %d: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              static_cast<double>(bytes) / 1e6, first, requests, Quantile(times, 0.5),
              Quantile(times, 0.9), Quantile(times, 1.0));

  // What a request cost when every one read the archive folder (no transfer).
  namespace vo = spider_engine::task_result::model::vo;
  spider_engine::task_result::model::po::FinshTaskCache archive;
  std::vector<double> reads;
  for (int round = 0; round < 5; ++round) {
    t0 = Clock::now();
    std::vector<vo::FinishTaskResult> records;
    vo::Line<int32_t> line{"已执行任务数", vo::kChartTypeBar, {}};
    auto chart = std::make_shared<vo::ChartLine<int32_t>>();
    for (int i = runs - 1; i >= 0; --i) {
      std::string tag = "t_id_21_p" + std::to_string(i) + "_" + std::to_string(base + i);
      auto record = archive.Get(tag);
      if (record.err) continue;
      chart->Labels.push_back(record.value.Title + " > " + record.value.StartTimeStr);
      line.Data.push_back(record.value.TaskCount);
      records.push_back(std::move(record.value));
    }
    chart->Series.push_back(std::move(line));
    ValueMap out;
    out["finished_task_count_bar_chart"] = vo::ToValue(chart);
    out["tasks"] = vo::ListValue(records);
    std::string json = MarshalJson(Value(std::move(out)));
    reads.push_back(Ms(Clock::now() - t0));
  }
  std::printf("reading the archive per request (as before, no transfer): median %.1f ms over 5\n",
              Quantile(reads, 0.5));
  server.Stop();
  fs::remove_all(root);
  return 0;
}
