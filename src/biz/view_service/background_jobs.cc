#include "biz/view_service/background_jobs.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/pool/worker_pool.h"

namespace trawlmate::biz::view_service {

namespace {

struct Jobs {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

// Never destroyed: a job may still be ending while the process exits.
Jobs& State() {
  static Jobs* jobs = new Jobs;
  return *jobs;
}

}  // namespace

void StartJob(const std::string& name, std::function<void()> job) {
  Jobs& jobs = State();
  {
    std::lock_guard lock(jobs.mu);
    ++jobs.running;
  }
  auto body = std::make_shared<std::function<void()>>(std::move(job));
  auto run = [name, body] {
    try {
      (*body)();
    } catch (...) {
      utils::ReportAbort(name, utils::DescribeCurrentException());
    }
    *body = nullptr;  // what the job holds goes before it counts as ended
    Jobs& jobs = State();
    std::lock_guard lock(jobs.mu);
    --jobs.running;
    jobs.cv.notify_all();
  };
  try {
    std::thread([name, run] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      run();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job runs here rather than leave its run unfinished for ever.
    run();
  }
}

size_t RunningJobs() {
  Jobs& jobs = State();
  std::lock_guard lock(jobs.mu);
  return jobs.running;
}

Error WaitJobs(const utils::ContextPtr& ctx) {
  Jobs& jobs = State();
  uint64_t id = ctx->OnDone([&jobs] {
    std::lock_guard lock(jobs.mu);
    jobs.cv.notify_all();
  });
  Error err;
  {
    std::unique_lock lock(jobs.mu);
    jobs.cv.wait(lock, [&] { return jobs.running == 0 || ctx->Done(); });
    if (jobs.running != 0) err = ctx->Err();
  }
  ctx->RemoveOnDone(id);
  return err;
}

}  // namespace trawlmate::biz::view_service
