// A distributed run in Redis. Its keys live under "trawlmate:run:{<id>}:" (the braces keep them
// in one slot of a Redis Cluster, as the hand-off script needs):
//   work     the stream of executions, read by the consumer group "workers";
//   deltas   the stream of reports the coordinator applies, and marks ("idle") where every
//            execution queued so far had been acknowledged;
//   rows     the stream of rows for the coordinator's attachment stores;
//   offered  the set of children already handed on (the run-wide de-dup record);
//   count    a hash: begun, finished, added (entries in work), acked (entries acknowledged);
//   meta     a hash: tag, workers, coordinator, title;
//   alive    the coordinator's heartbeat (expires when it stops renewing it);
//   state    "failed" once the run is given up;
//   steer    how an operator steers the run: "running", "paused" or "stopping <grace ms>" (a
//            stop is never overwritten).
// "trawlmate:runs" is the set of runs in progress, which every process joins as a worker.
//
// What an execution hands on (children, reports, rows) is applied in one script together with its
// acknowledgement: a child is in the stream exactly when it is in the offered set, and an
// execution whose acknowledgement finds it already acknowledged (a late second attempt) applies
// nothing. Execution is at least once; children stay unique and rows are stored idempotently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/redis.h"
#include "utils/clock/clock.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task::run {

inline constexpr const char* kRunsKey = "trawlmate:runs";
inline constexpr const char* kWorkersGroup = "workers";

// Where this process's distributed runs meet.
struct RedisPlace {
  std::shared_ptr<client::redis::Pool> redis;
  std::string process;  // this process's name among the workers
  // How long an execution's worker may go unheard before another takes the execution over.
  std::chrono::milliseconds lease{};
  std::chrono::seconds keyTtl{};  // how long a run's keys outlive its last change
};

// What one step of a worker hands on, in the order it happened.
struct HandOff {
  enum class Kind : char {
    kChild = 'c',     // an execution to queue: de-dup key (empty: none), entry, begun report
    kLoop = 'l',      // a paging loop to queue: de-dup key, entry (its pages report themselves)
    kBegun = 'b',     // a report of an execution begun outside the stream (a loop's page)
    kFinished = 'f',  // a report of an execution finished
    kReport = 'd',    // any other report
    kRows = 'r',      // rows for the coordinator's stores
  };
  struct Op {
    Kind kind;
    std::string key;
    std::string payload;
    std::string begun;
  };
  std::vector<Op> ops;

  bool empty() const { return ops.empty(); }
};

// An execution taken from the stream.
struct Taken {
  std::string id;
  std::string message;  // the packed execution
  int32_t n = 0;        // its number in the run
};

// The counts of a run.
struct RunCounts {
  int64_t begun = 0;
  int64_t finished = 0;
  int64_t added = 0;
  int64_t acked = 0;
};

class RedisRun {
 public:
  RedisRun(RedisPlace place, std::string id);

  const std::string& id() const { return id_; }
  const RedisPlace& place() const { return place_; }
  // "trawlmate:run:{<id>}:<part>".
  std::string Key(const char* part) const;

  // Creates the run's stream, group and meta, lists it among the runs and beats once.
  Error Create(const std::string& tag, int workers, const std::string& title);
  // Renews the coordinator's heartbeat for `ttl`.
  Error Beat(std::chrono::milliseconds ttl);
  // Takes the run off the list; `failed` also records it as given up. Every key expires after
  // the key lifetime.
  Error End(bool failed);

  // Applies `handOff` and, when `ackId` is given, acknowledges that execution in the same step;
  // false when the execution had been acknowledged already (nothing was applied).
  Result<bool> Commit(const HandOff& handOff, const std::string& ackId);

  // Tells every process of the cluster that `host` is in back-off for `wait` from now: they hold
  // it at their next take (see Take).
  static Error PublishBackOff(client::redis::Pool& redis, const std::string& host,
                              utils::clock::Duration wait);

  // The next new execution for `consumer` (blocking up to `block`); none when there is none.
  // The hosts in back-off anywhere in the cluster are held in this process first, in the same
  // round trip.
  Result<std::optional<Taken>> Take(client::redis::Connection& c, const std::string& consumer,
                                    std::chrono::milliseconds block);
  // An execution whose worker has been silent for the lease, now `consumer`'s; none when none.
  Result<std::optional<Taken>> Reclaim(client::redis::Connection& c, const std::string& consumer);
  // Tells the others `consumer` still works on `ids`.
  Error Renew(const std::string& consumer, const std::vector<std::string>& ids);

  Result<RunCounts> Counts();

  // Records a steering state ("running", "paused" or "stopping <grace ms>") for every process of
  // the run; a stop already recorded stays. The state recorded afterwards.
  Result<std::string> Steer(const std::string& state);

 private:
  RedisPlace place_;
  std::string id_;
  std::string prefix_;
};

// The entries of a stream read reply ([[stream, [[id, [field, value, ...]], ...]], ...]) as
// (stream, id, fields) in order.
struct StreamEntry {
  std::string stream;
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of `field` (empty when absent).
  std::string Field(const char* field) const;
};
std::vector<StreamEntry> ReadEntries(const client::redis::Reply& reply);

}  // namespace trawlmate::spider_engine::task::run
