// The distributed runs of this process. With a Redis to meet in, every run this process accepts
// is coordinated here and listed in Redis, and this process works for every listed run (its own
// and those of other processes) with the run's number of workers, in tabs of its own. A run whose
// coordinator's heartbeat is gone is marked failed and taken off the list by whichever process
// sees it first.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "spider_engine/task/engine.h"
#include "spider_engine/task/run/redis_run.h"
#include "spider_engine/task/run/steering.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::model {
class TaskPool;
}

namespace trawlmate::spider_engine::task::cluster {

// How often the list of runs is read, and every how many reads the runs' heartbeats are looked at
// (at once when the list changed).
inline constexpr auto kPollEvery = std::chrono::milliseconds(1000);
inline constexpr int kHeartbeatLookEvery = 3;

class Cluster {
 public:
  struct Options {
    std::string url;  // redis://...
    std::chrono::milliseconds lease{};
    std::chrono::seconds keyTtl{};
  };
  // Connects (the start fails with a clear message when Redis does not answer) and begins to
  // work for the listed runs, made from `engine`.
  static Result<std::shared_ptr<Cluster>> Start(Engine engine, Options options);
  ~Cluster();  // Stop()

  // Lists a new run coordinated here, named after `tag`, and joins it at once.
  Result<std::shared_ptr<run::RedisRun>> NewRun(const std::string& tag, int workers,
                                                const std::string& title);
  // Records a steering request for the shared run `id` in Redis, where every process of the run
  // reads it within kPollEvery; the request in force afterwards (a stop stays a stop).
  Result<std::pair<run::Steer, utils::clock::Duration>> Steer(const std::string& id,
                                                              run::Steer steer,
                                                              utils::clock::Duration grace);
  // Ends this process's work for every run. Safe to call twice.
  void Stop();

  const run::RedisPlace& place() const { return place_; }
  // The runs this process works for.
  size_t Members() const;

 private:
  Cluster() = default;
  void poll();
  // Works for the run `id` (read from its meta); nothing when it is already joined or gone.
  void join(const std::string& id, const std::string& tag, int workers);
  // Applies the steering recorded for each run worked for to this process's part of it.
  void followSteering(client::redis::Connection& c);

  Engine engine_;
  run::RedisPlace place_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::map<std::string, std::unique_ptr<model::TaskPool>> members_;
  std::thread poller_;
};

}  // namespace trawlmate::spider_engine::task::cluster
