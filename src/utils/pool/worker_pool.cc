#include "utils/pool/worker_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "utils/errors/throw_trace.h"

namespace trawlmate::utils {

namespace {
std::mutex g_reporter_mu;
AbortReporter g_reporter;
}  // namespace

void SetAbortReporter(AbortReporter reporter) {
  std::lock_guard lock(g_reporter_mu);
  g_reporter = std::move(reporter);
}

void ReportAbort(const std::string& pool, const std::string& what) {
  AbortReporter reporter;
  {
    std::lock_guard lock(g_reporter_mu);
    reporter = g_reporter;
  }
  if (reporter) {
    reporter(pool, what);
  } else {
    std::fprintf(stderr, "[WorkerPool:%s] recovered from panic: %s\n", pool.c_str(), what.c_str());
  }
}

CaughtAbort CurrentAbort() {
  CaughtAbort out;
  try {
    throw;
  } catch (const std::exception& e) {
    out.what = e.what();
  } catch (...) {
    out.what = "unknown exception";
  }
  out.stack = errors::CurrentExceptionStack();
  return out;
}

std::string DescribeCurrentException() {
  CaughtAbort abort = CurrentAbort();
  return abort.what + "\n" + abort.stack;
}

WorkerPool::WorkerPool(std::string name, size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), state_(std::make_shared<State>(std::move(name))) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(job));
  // Wake an idle worker not yet claimed by an earlier job; else start one if capacity allows.
  if (state_->idle > state_->wakeups) {
    ++state_->wakeups;
    state_->cv.notify_one();
  } else if (workers_.size() < capacity_) {
    workers_.emplace_back([state = state_] { Work(state); });
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    workers.swap(workers_);
    state_->cv.notify_all();
  }
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A job stopping its own pool: this worker goes on with the queue once the job returns,
      // holding the state, not the pool.
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

void WorkerPool::Work(const std::shared_ptr<State>& state) {
  State& s = *state;
  // Workers carry the pool's name (as much as the system keeps), so a thread list shows whose
  // they are.
  ::pthread_setname_np(::pthread_self(), s.name.substr(0, 15).c_str());
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty()) {
      if (s.stopping) return;
      ++s.idle;
      s.cv.wait(lock, [&s] { return s.stopping || s.wakeups > 0; });
      --s.idle;
      if (s.wakeups > 0) --s.wakeups;
      continue;
    }
    auto job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      ReportAbort(s.name, DescribeCurrentException());
    }
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

void WaitCounter::Add(long n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitCounter::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

long WaitCounter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace trawlmate::utils
