// The one worker pool of the program: a name, at most `capacity` workers (started on demand), and
// an unbounded first-in-first-out queue. Workers carry the pool's name. An exception escaping a
// job (an abort) is caught, reported with the pool's name and the stack trace of the place that
// threw it, and the worker goes on with the next job. A job may stop or destroy its own pool.
// Also the waitable counter used to wait for outstanding work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trawlmate::utils {

// Where pools report caught aborts; the log set-up installs one, the default writes to stderr.
using AbortReporter = std::function<void(const std::string& pool, const std::string& what)>;
void SetAbortReporter(AbortReporter reporter);
void ReportAbort(const std::string& pool, const std::string& what);

// The exception being handled (its text) and the stack at the throw (see
// utils/errors/throw_trace.h): for use inside a catch block. Every place that catches aborts
// describes them with it.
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
  // Lets the queued jobs finish, then joins every worker. Called from a job of this pool, it
  // joins the other workers and leaves its own to finish the queue after the job returns; the
  // pool may then be destroyed at once, since workers keep only the shared state below.
  void Stop();

  const std::string& name() const { return state_->name; }
  size_t capacity() const { return capacity_; }
  size_t Queued() const;

 private:
  // What the workers use; each worker holds it, so it outlives a pool destroyed by a job.
  struct State {
    explicit State(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    size_t idle = 0;     // workers waiting for a job
    size_t wakeups = 0;  // idle workers already woken for a queued job
    bool stopping = false;
  };
  static void Work(const std::shared_ptr<State>& state);

  const size_t capacity_;
  const std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;  // under state_->mu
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
