#include "utils/pool/worker_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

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
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  out.stack = trace.str();
  return out;
}

std::string DescribeCurrentException() {
  CaughtAbort abort = CurrentAbort();
  return abort.what + "\n" + abort.stack;
}

WorkerPool::WorkerPool(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // Wake an idle worker not yet claimed by an earlier job; else start one if capacity allows.
  if (idle_ > wakeups_) {
    ++wakeups_;
    cv_.notify_one();
  } else if (workers_.size() < capacity_) {
    workers_.emplace_back([this] { Work(); });
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job stopping its own pool
    } else {
      t.join();
    }
  }
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Work() {
  // Workers carry the pool's name (as much as the system keeps), so a thread list shows whose
  // they are.
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || wakeups_ > 0; });
      --idle_;
      if (wakeups_ > 0) --wakeups_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      ReportAbort(name_, DescribeCurrentException());
    }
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
