// The one worker pool of the program: a name, at most `capacity` workers (started on demand), and
// an unbounded first-in-first-out queue. Workers carry the pool's name. An exception escaping a
// job (an abort) is caught, reported with the pool's name and a stack trace, and the worker goes
// on with the next job.
// Also the waitable counter used to wait for outstanding work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trawlmate::utils {

// Where pools report caught aborts; the log set-up installs one, the default writes to stderr.
using AbortReporter = std::function<void(const std::string& pool, const std::string& what)>;
void SetAbortReporter(AbortReporter reporter);
void ReportAbort(const std::string& pool, const std::string& what);

// The exception being handled (its text) and the current stack: for use inside a catch block.
struct CaughtAbort {
  std::string what;
  std::string stack;
};
CaughtAbort CurrentAbort();
// The same as one text, the stack on the lines after the exception's text.
std::string DescribeCurrentException();

class WorkerPool {
 public:
  WorkerPool(std::string name, size_t capacity);
  ~WorkerPool();  // Stop()

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; starts a worker when all running ones are busy and the capacity allows.
  // Jobs submitted after Stop() are dropped.
  void Submit(std::function<void()> job);
  // Lets the queued jobs finish, then joins every worker.
  void Stop();

  const std::string& name() const { return name_; }
  size_t capacity() const { return capacity_; }
  size_t Queued() const;

 private:
  void Work();

  const std::string name_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;     // workers waiting for a job
  size_t wakeups_ = 0;  // idle workers already woken for a queued job
  bool stopping_ = false;
};

// A counter of outstanding work that can be waited for until it reaches zero.
class WaitCounter {
 public:
  void Add(long n = 1);
  void Done() { Add(-1); }
  void Wait() const;
  long Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace trawlmate::utils
