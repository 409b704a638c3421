// What coordinating a run through Redis costs per execution, with no browser in the way: this
// process is both the coordinator and a member of a run whose executions do only what a film
// crawl's executions hand on (a list page 4 children, a detail page 2 children and a row, a
// download page a row; every one a finished report), so every CPU second it spends is the
// coordination's. Prints our CPU, Redis's CPU and the Redis round trips per execution.
// Usage: handoff_bench <redis url> <redis pid> <list pages> <workers> [rounds]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/cpu_usage.h"
#include "client/redis.h"
#include "spider_engine/task/run/distributed.h"
#include "spider_engine/task/run/wire.h"
#include "utils/clock/clock.h"

namespace trawlmate {
namespace {

namespace run = spider_engine::task::run;
namespace model = spider_engine::task::model;
using namespace std::chrono_literals;

// The coordinator's outcome, counting what it is given.
class CountingOutcome : public run::Outcome {
 public:
  void Begun(const model::SpiderTask&, int32_t, const std::string&, const std::string&) override {
    ++begun;
  }
  void Finished(const model::SpiderTask&, int32_t, double, utils::clock::Duration,
                const std::string&, const std::string&) override {
    ++finished;
  }
  void Failed(const model::SpiderTask&, const std::string&, const std::string&, const std::string&,
              const Error&) override {}
  void TaskError(int32_t, int64_t, const std::string&, const Error&) override { ++errors; }
  void Retried(int32_t, int64_t, const std::string&, int, int, const Error&) override {}
  void Extracted(int64_t, const std::string&, int32_t, run::MutilRowResult&) override {}
  void Stored(spider_engine::chrome_action::model::result::DataStoreResultPtr) override {}
  // A null batch is not counted, so the printed rows figure is the number of batches that really
  // arrived.
  void Rows(run::DataStoreParamPtr rows) override {
    if (rows) ++rowBatches;
  }
  void KeepExtractedRows() override {}
  std::unique_ptr<dal::excel::Service> TakeExtractedRows() override { return nullptr; }
  void Complete(const utils::ContextPtr&) override {}
  // Returns a reference, so the empty string has to be a member that lives as long as this object.
  const std::string& AttachFullName() const override { return none; }
  void Recycle() override {}

  // Atomic, so the counts hold whichever thread reports an outcome. Main prints begun next to
  // finished, which shows whether the two agree.
  std::atomic<int> begun{0}, finished{0}, errors{0}, rowBatches{0};
  std::string none;
};

// Busy CPU seconds of process `pid` (user and system), from /proc.
double ProcessCpuSeconds(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field of stat is the command name in parentheses, which may itself contain spaces
  // and parentheses. Looking for the last one finds the true end of the name. A missing process
  // gives an empty text, no match, and a result of 0.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word read is field 3 in the
  // numbering of the proc manual. The loop counter starts at 3 to keep that numbering, in which
  // utime is field 14 and stime field 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel reports these times in clock ticks. At 100 ticks per second, 250 ticks make 2.5 s,
  // and differences smaller than 10 ms cannot be seen.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A row as a detail page extracts it: a dozen short fields.
ValueMap FilmRow(int64_t id) {
  // Twelve fields in all: film_id and the eleven named below. The non-ASCII text makes the values
  // multi-byte, so their size in bytes is larger than their length in characters.
  ValueMap row;
  row["film_id"] = std::to_string(id);
  for (const char* f : {"title", "director", "actors", "region", "language", "year", "genre",
                        "score", "length", "poster", "summary"}) {
    row[f] = std::string(f) + " of film " + std::to_string(id) + " 影片的一段文字";
  }
  return row;
}

}  // namespace
}  // namespace trawlmate

int main(int argc, char** argv) {
  using namespace trawlmate;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <redis url> <redis pid> <list pages> <workers> [rounds]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string redisPid = argv[2];
  const int listPages = std::atoi(argv[3]);
  const int workers = std::atoi(argv[4]);
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  run::RedisPlace place;
  place.redis = std::make_shared<client::redis::Pool>(url, 5000ms);
  place.process = "bench:" + std::to_string(getpid());
  place.lease = 60s;
  place.keyTtl = 600s;

  for (int r = 0; r < rounds; ++r) {
    // The process id and the round number make the run name distinct, for example
    // bench:1234/round0, so one round does not meet the state of another in Redis.
    auto redisRun = std::make_shared<run::RedisRun>(place, place.process + "/round" + std::to_string(r));
    if (Error err = redisRun->Create("bench", workers, "bench")) {
      std::fprintf(stderr, "redis: %s\n", err.message().c_str());
      return 1;
    }
    // Declared before the coordinator that reports to it, so it is destroyed after it.
    CountingOutcome counted;
    auto ctx = utils::Context::WithCancel(utils::Context::Background());
    auto coordinator = run::DistributedFrontier::Coordinator(redisRun, counted, ctx);
    // The coordinator gets no callbacks; the ones that build and execute tasks are given to the
    // member below.
    coordinator->Start({});
    auto member = run::DistributedFrontier::Member(redisRun, workers);
    // This benchmark has no task definitions, so the lookup answers with an error for every task
    // id.
    run::RemoteOutcome remote(redisRun, nullptr, [](int64_t) {
      return Result<spider_engine::chrome_action::ServicePtr>(Error::Msg("no definition"));
    });
    // The callbacks are held by the member itself, so they use a plain pointer to it and take no
    // ownership.
    run::DistributedFrontier* m = member.get();
    member->Start({
        [](int64_t taskId, std::string bizId, int32_t depth, int index,
           const std::vector<int>& parent) {
          // Rebuilds a task from its parts. Its index path is the parent's path with its own index
          // added: parent {2} and index 3 give {2, 3}.
          auto t = utils::pool::Take<model::SpiderTask>();
          t->TaskId = taskId;
          t->BizId = std::move(bizId);
          t->Depth = depth;
          t->IndexArr = parent;
          t->IndexArr.push_back(index);
          return t;
        },
        [m, &remote](model::SpiderTask& task, int32_t) {
          const int64_t id = std::strtoll(task.BizId.c_str(), nullptr, 10);
          // Fixes the shape of the tree: one list page leads to 4 detail pages and 8 download
          // pages, 13 executions in all, so 10 list pages should print executions=130.
          const int children = task.Depth == 1 ? 4 : task.Depth == 2 ? 2 : 0;
          // One map is shared by all children of this task. It is filled before the first push and
          // must not change afterwards, because the children point to the same object.
          auto fields = std::make_shared<model::TableFieldMap>();
          if (task.Depth == 2) (*fields)["film_info"] = FilmRow(id);
          for (int c = 0; c < children; ++c) {
            auto child = utils::pool::Take<model::SpiderTask>();
            child->TaskId = task.TaskId + 1;
            // With fewer than ten children per task, appending a digit keeps the ids distinct
            // within a depth: list page 3 gives 30 to 33, and 30 gives 300 and 301.
            child->BizId = std::to_string(id * 10 + c);
            child->Depth = task.Depth + 1;
            child->IndexArr = task.IndexArr;
            child->IndexArr.push_back(c + 1);
            child->ParentExactFieldResult = fields;
            m->Push(std::move(child), nullptr);
          }
          // Detail and download pages each hand on one batch of one row, list pages none, which
          // makes 12 batches per list page.
          if (task.Depth > 1) {
            auto rows = spider_engine::chrome_action::model::param::NewDataStoreParam(
                task.TaskId, task.BizId, task.Depth, {{"film_info", {FilmRow(id)}}},
                {{"film_info", "film_id"}}, task.IndexArr);
            remote.Rows(std::move(rows));
          }
          // Reported last, after the children and the rows have been handed on, so the report
          // closes an execution that has nothing more to send. The 1 ms duration is a fixed
          // figure, as no page is loaded.
          remote.Finished(task, 0, 0, 1ms, task.BizId, task.BizId);
        },
        [](const model::PagingLoop&) {},
        [](const model::SpiderTask&, int32_t) {},
    });

    // Baselines are read once both sides have started, so creating the run and starting them is
    // not charged to the executions.
    const double own0 = bench::OwnCpuSeconds();
    const double redis0 = ProcessCpuSeconds(redisPid);
    const uint64_t trips0 = client::redis::RoundTrips();
    const auto t0 = utils::clock::SteadyNow();
    for (int p = 1; p <= listPages; ++p) {
      auto root = utils::pool::Take<model::SpiderTask>();
      root->TaskId = 1;
      root->BizId = std::to_string(p);
      root->Depth = 1;
      root->IndexArr = {p};
      coordinator->Push(std::move(root), nullptr);
    }
    // The end readings follow Drain directly and come before both Stop calls, which keeps shutdown
    // out of the figures. An error from Drain does not end the program; its text is printed at the
    // end of the round's first line.
    Error drained = coordinator->Drain();
    const double wall = std::chrono::duration<double>(utils::clock::SteadyNow() - t0).count();
    const double own = bench::OwnCpuSeconds() - own0;
    const double redisCpu = ProcessCpuSeconds(redisPid) - redis0;
    const uint64_t trips = client::redis::RoundTrips() - trips0;
    member->Stop();
    coordinator->Stop();
    const int n = counted.finished.load();
    std::printf(
        "handoff round=%d workers=%d executions=%d begun=%d rows=%d %s\n"
        "  executions/s %.0f  our CPU/execution %.3f ms  Redis CPU/execution %.3f ms  "
        "round trips/execution %.2f\n",
        r + 1, workers, n, counted.begun.load(), counted.rowBatches.load(),
        drained ? drained.message().c_str() : "", n / wall, own * 1000 / n, redisCpu * 1000 / n,
        static_cast<double>(trips) / n);
    std::fflush(stdout);
  }
  return 0;
}
