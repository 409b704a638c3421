// Pages per second of the run engine: the demo film tree (list pages, their detail pages, their
// download pages) crawled by one run with N workers into MariaDB, the deltas handled by a small
// counting result service on the real broadcast pools. Reports pages per second, our own CPU per
// page (this process: engine, DevTools client, stores; browsers excluded), the store worker's
// CPU time, the whole machine's CPU per page (browsers, database, demo site and anything else
// running) and this process's tree's CPU per page (this process and its browsers).
// Usage: engine_bench <workers> <rounds> [list pages]   (MYSQL_DSN names the database; demo site on
// 18088). List pages 1..n (default 1) go in as one paged submission of the list task, as a run
// with a page range does: 13 pages per list page.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/support/cpu_usage.h"
#include "dal/specific_table/service.h"
#include "global_var/settings.h"
#include "spider_engine/browser/cdp_stats.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task/model/task_pool.h"
#include "spider_engine/task_result/service.h"
#include "utils/broadcast_pool/broadcast_pool.h"
#include "utils/context/context.h"

using namespace trawlmate;
using namespace trawlmate::spider_engine;
namespace cd = spider_engine::channel_delta;

namespace {

using bench::ChildrenCpuSeconds;
using bench::MachineCpuSeconds;
using bench::OwnCpuSeconds;

// CPU seconds of the threads of this process whose name starts with `prefix` (schedstat: ns).
double ThreadCpuSeconds(const std::string& prefix) {
  // Adds up the CPU time of matching threads that exist at the moment of the call. A thread that
  // has already ended has no entry under /proc/self/task and adds nothing, so callers must read
  // this while the threads they want are still alive.
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Searching from position 0 only makes this a starts-with test. Linux keeps at most 15
    // characters of a thread name, so a longer prefix would match no thread.
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream sched(e.path() / "schedstat");
    // The first number in schedstat is the time spent on the CPU. If the thread ends between the
    // two reads, the extraction fails, ns stays 0 and the thread adds nothing.
    unsigned long long ns = 0;
    sched >> ns;
    total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Takes every delta on a broadcast pool of its kind (no listeners), builds the per-execution
// texts, counts pages and store results.
class CountingResults : public task_result::Service {
 public:
  // Atomic because the pools' text builders increment them while main owns the object and reads
  // them after the run. They are declared before the pools, so they are destroyed after them and a
  // builder that captured `this` never outlives its counter.
  std::atomic<int> finished{0}, failed{0}, stored{0};

  Error SetTagStart(const std::string&, const std::string&) override { return Error(); }
  void RegisterTag(const std::string&, const std::string&, const std::string&, utils::clock::WallTime) override {}
  void ReceiveTaskCountDelta(cd::TaskCountDeltaPtr d, task_result::AfterFunc f) override {
    count_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveStoreResultDelta(cd::DataStoreResultDeltaPtr d, task_result::AfterFunc f) override {
    store_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveTaskErrDelta(cd::TaskErrDeltaPtr d, task_result::AfterFunc f) override {
    // The message has to be printed before the next line, which moves the delta into the pool and
    // leaves `d` empty.
    std::fprintf(stderr, "task error: %s\n", d->ErrMsg.c_str());
    err_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveValueCheckDelta(cd::ValueCheckDeltaPtr d, task_result::AfterFunc f) override {
    valueCheck_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveOptimizeErrDelta(cd::OptimizeErrDeltaPtr d, task_result::AfterFunc f) override {
    optimizeErr_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveFieldNotExistDelta(cd::TaskFieldNotExistDeltaPtr d, task_result::AfterFunc f) override {
    fieldNotExist_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveCostTimeDelta(cd::CostTimeDeltaPtr d, task_result::AfterFunc f) override {
    cost_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveNewTaskDelta(cd::NewTaskDeltaPtr d, task_result::AfterFunc f) override {
    newTask_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveFinishTaskDelta(cd::FinishTaskDeltaPtr d, task_result::AfterFunc f) override {
    finishTask_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void ReceiveErrorTaskDelta(cd::ErrorTaskDeltaPtr d, task_result::AfterFunc f) override {
    errorTask_.SendBroadcastMessage(std::move(d), std::move(f));
  }
  void SetAttachResult(const std::string&, const std::string&) override {}
  void SetTagFinish(const std::string&) override {}
  std::vector<utils::errors::SpiderError> GetTaskErr(const std::string&) override { return {}; }
  chrome_action::model::result::DataStoreResultPtr GetDataStoreResult(const std::string&) override {
    return nullptr;
  }
  ValueMap GetCurrentRootTaskData() override { return {}; }
  ValueMap GetFinishedRootTaskData() override { return {}; }
  task_result::model::resp_handler::HttpHandler GetHttpHandler(const std::string&) override {
    return {};
  }
  std::shared_ptr<task_result::model::resp_handler::WebSocketHandler> GetWebSocketHandler(
      const std::string&) override {
    return nullptr;
  }

 private:
  template <typename D>
  using Pool = utils::broadcast_pool::BroadcastPool<D, int>;
  // Write function given to each pool: it ignores its int target and reports success, so no
  // network cost enters the measurement.
  static Error NoWrite(int&, const std::string&) { return Error(); }
  // Builds a constant text without serializing the delta. Only the new, finished and failed task
  // pools below pay for real JSON, so the cost per page includes that work for those three kinds
  // alone.
  template <typename D>
  static Result<std::string> Ok(D&) {
    return std::string("{}");
  }

  Pool<cd::TaskCountDeltaPtr> count_{"taskCount_broadcast", Ok<cd::TaskCountDeltaPtr>, NoWrite};
  Pool<cd::DataStoreResultDeltaPtr> store_{"storeResult_broadcast",
                                           [this](cd::DataStoreResultDeltaPtr&) -> Result<std::string> {
                                             // Counts one per store result delta, whatever number
                                             // of rows the delta stands for; this is the "stored
                                             // entries" figure that the store worker's CPU time is
                                             // divided by.
                                             ++stored;
                                             return std::string("{}");
                                           },
                                           NoWrite};
  Pool<cd::TaskErrDeltaPtr> err_{"taskErr_broadcast", Ok<cd::TaskErrDeltaPtr>, NoWrite};
  Pool<cd::ValueCheckDeltaPtr> valueCheck_{"valueCheck_broadcast", Ok<cd::ValueCheckDeltaPtr>, NoWrite};
  Pool<cd::OptimizeErrDeltaPtr> optimizeErr_{"optimizeErr_broadcast", Ok<cd::OptimizeErrDeltaPtr>, NoWrite};
  Pool<cd::TaskFieldNotExistDeltaPtr> fieldNotExist_{"fieldNotExist_broadcast",
                                                     Ok<cd::TaskFieldNotExistDeltaPtr>, NoWrite};
  Pool<cd::CostTimeDeltaPtr> cost_{"costTime_broadcast", Ok<cd::CostTimeDeltaPtr>, NoWrite};
  Pool<cd::NewTaskDeltaPtr> newTask_{"newTask_broadcast",
                                     [](cd::NewTaskDeltaPtr& d) -> Result<std::string> {
                                       // The delta is moved into GetJson, so nothing may use `d`
                                       // after this call.
                                       return cd::GetJson(std::move(d));
                                     },
                                     NoWrite};
  Pool<cd::FinishTaskDeltaPtr> finishTask_{"finishTask_broadcast",
                                           [this](cd::FinishTaskDeltaPtr& d) -> Result<std::string> {
                                             // One finished execution counts as one page; every
                                             // per-page figure main prints is divided by this
                                             // counter.
                                             ++finished;
                                             return cd::GetJson(std::move(d));
                                           },
                                           NoWrite};
  Pool<cd::ErrorTaskDeltaPtr> errorTask_{"errorTask_broadcast",
                                         [this](cd::ErrorTaskDeltaPtr& d) -> Result<std::string> {
                                           // Failures are kept apart from finished pages: they do
                                           // not enter the per-page divisor, but main adds them up
                                           // over the rounds to choose the exit code.
                                           ++failed;
                                           return cd::GetJson(std::move(d));
                                         },
                                         NoWrite};
};

}  // namespace

// Exit codes: 2 for bad arguments, 1 when the definitions cannot be loaded or a task failed in
// some round, 0 otherwise. The rounds run one after another in this process, each with its own
// pool, tag and counters.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <workers> <rounds> [list pages]\n", argv[0]);
    return 2;
  }
  const int workers = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const int listPages = argc > 3 ? std::atoi(argv[3]) : 1;
  // atoi gives 0 for text that is not a number, so this check rejects such arguments as well as
  // zero and negative values.
  if (workers < 1 || rounds < 1 || listPages < 1) {
    std::fprintf(stderr, "workers, rounds and list pages must be at least 1\n");
    return 2;
  }
  // A Linux child subreaper becomes the parent of descendants whose own parent has exited, which
  // lets this process wait for browser processes left behind that way. It is called before any run
  // starts.
  browser::BecomeChildSubreaper();
  global_var::BizScene = "docker";
  // An unset variable becomes an empty string, because building a std::string from a null pointer
  // is undefined.
  global_var::MsqlDsn = std::getenv("MYSQL_DSN") ? std::getenv("MYSQL_DSN") : "";
  // Loaded once and shared by all rounds, so the cost of building the registry stays outside every
  // measurement.
  auto definitions = chrome_action::NewRegistry();
  if (definitions.err) {
    std::fprintf(stderr, "definitions: %s\n", definitions.err.message().c_str());
    return 1;
  }
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    // A fresh service per round starts the counters at zero. This function keeps its own shared
    // pointer, so the counts can still be read after the pool has been recycled.
    auto results = std::make_shared<CountingResults>();
    const std::string tag = "bench" + std::to_string(r);
    task::Engine engine;
    engine.Results = results;
    engine.Definitions = definitions.value;
    // The engine gets a function that returns the store service, not the service itself.
    engine.Mysql = [] { return dal::specific_table::GetService(); };
    auto pool = task::model::TaskPool::NewTaskPool(engine, utils::Context::Background(),
                                                   {tag, workers, tag, "", "bench"});
    // The baselines are taken after the pool is built and before the page task is submitted, so
    // pool construction is left out. The sources are running totals for the process or the
    // machine, which is why each figure is a difference of two readings.
    const double own0 = OwnCpuSeconds();
    const double system0 = bench::Seconds(bench::Usage(RUSAGE_SELF).ru_stime);
    const uint64_t commands0 = spider_engine::browser::CommandsSent();
    const double children0 = ChildrenCpuSeconds();
    const double machine0 = MachineCpuSeconds();
    const auto t0 = utils::clock::SteadyNow();
    // Submits list pages 1 to listPages in one call. At 13 pages per list page, an argument of 3
    // should end with pages=39.
    pool->SubmitPageTask(1, 1, listPages, 0);
    pool->Wait();
    // The wall clock stops as soon as the run is done, while the CPU totals are read after
    // Recycle. Shutting the pool down therefore counts towards CPU per page but not towards pages
    // per second.
    const double wall = std::chrono::duration<double>(utils::clock::SteadyNow() - t0).count();
    // Must come before Recycle, since only living threads can be read. No baseline is subtracted,
    // so the value covers the whole life of the threads found.
    const double storeCpu = ThreadCpuSeconds("datastore:");
    pool->Recycle();
    const double own = OwnCpuSeconds() - own0;
    const double system = bench::Seconds(bench::Usage(RUSAGE_SELF).ru_stime) - system0;
    const uint64_t commands = spider_engine::browser::CommandsSent() - commands0;
    const double machine = MachineCpuSeconds() - machine0;
    // `own` is already a difference, so only the children's total needs its starting value taken
    // off.
    const double tree = own + ChildrenCpuSeconds() - children0;
    const int pages = results->finished.load();
    failures += results->failed.load();
    // Seconds times 1000 over pages gives milliseconds per page: 2.6 s of our CPU over 130 pages
    // prints 20.00 ms. The divisions are done in double, so a round without pages prints inf or
    // nan and does not trap. The store figure is guarded separately and prints 0 when nothing was
    // stored.
    std::printf(
        "engine  round=%d workers=%d pages=%d failed=%d stored entries=%d\n"
        "  pages/s %.2f  our CPU/page %.2f ms (system %.2f)  commands/page %.1f  store worker CPU %.1f ms (%.2f ms/entry)"
        "  machine CPU/page %.0f ms  process tree CPU/page %.0f ms\n",
        r + 1, workers, pages, results->failed.load(), results->stored.load(), pages / wall, own * 1000 / pages,
        system * 1000 / pages, static_cast<double>(commands) / pages,
        storeCpu * 1000, results->stored.load() ? storeCpu * 1000 / results->stored.load() : 0.0,
        machine * 1000 / pages, tree * 1000 / pages);
    // Makes each round visible as it ends, even when stdout is a pipe or a file and therefore
    // fully buffered.
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
