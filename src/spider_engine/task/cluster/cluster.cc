/*
 * Shares runs between processes through Redis. Start proves the connection and launches the poller
 * thread; NewRun lists a run and joins it directly, while poll finds the runs of other processes,
 * joins those with a heartbeat and ends the members that are no longer live. Steering travels as a
 * short text: Steer records it and followSteering reads it back on the poller thread. The caller's
 * threads and the poller share members_ and stopped_ under mu_, which the poller releases while it
 * sends Redis commands or waits for a pool to end.
 */
#include "spider_engine/task/cluster/cluster.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "client/log.h"
#include "client/redis.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "spider_engine/task/model/task_pool.h"

namespace trawlmate::spider_engine::task::cluster {

namespace {

using client::redis::Reply;

// This process's name among the workers: host, process id and a random part, so a restarted
// process with the same id is another worker.
std::string ProcessName() {
  // The zeroed buffer and the length one short of its size keep the name terminated even when the
  // host name is cut off. If the call fails the host part is empty, and the process id and random
  // part still tell workers apart.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  return fmt::format("{}:{}:{:08x}", host, ::getpid(), random());
}

// The steering text recorded in Redis: "running", "paused" or "stopping <grace ms>".
std::string SteerText(run::Steer steer, utils::clock::Duration grace) {
  // The text must stay readable by ParseSteer, here and in the other processes. Only a stop
  // carries its grace: 30 seconds become "stopping 30000", while a pause or resume drops the
  // value.
  switch (steer) {
    case run::Steer::kStop:
      return fmt::format("stopping {}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    case run::Steer::kPause:
      return "paused";
    case run::Steer::kResume:
      break;
  }
  return "running";
}

// The request of a steering text; none for text that is none of them.
std::optional<std::pair<run::Steer, utils::clock::Duration>> ParseSteer(const std::string& text) {
  if (text == "running") return std::pair{run::Steer::kResume, utils::clock::Duration::zero()};
  if (text == "paused") return std::pair{run::Steer::kPause, utils::clock::Duration::zero()};
  // With position 0, rfind tests for a prefix only. The 9 below is the length of "stopping " with
  // its blank, so the two must change together.
  if (text.rfind("stopping ", 0) != 0) return std::nullopt;
  int64_t ms = 0;
  try {
    // A missing number, as in "stopping ", or one too large for the type throws, and the text then
    // counts as no request instead of as a stop with a made-up grace.
    ms = std::stoll(text.substr(9));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The text comes from Redis, so its grace is held between zero and kMaxStopGrace: "stopping -5"
  // becomes a stop with no grace.
  const auto grace = std::clamp<utils::clock::Duration>(std::chrono::milliseconds(ms),
                                                        utils::clock::Duration::zero(),
                                                        run::kMaxStopGrace);
  return std::pair{run::Steer::kStop, grace};
}

}  // namespace

Result<std::shared_ptr<Cluster>> Cluster::Start(Engine engine, Options options) {
  std::shared_ptr<Cluster> c(new Cluster());
  // Member runs are never distributed again.
  engine.Cluster = nullptr;
  c->engine_ = std::move(engine);
  c->place_.redis =
      std::make_shared<client::redis::Pool>(options.url, std::chrono::milliseconds(5000));
  c->place_.process = ProcessName();
  c->place_.lease = options.lease;
  c->place_.keyTtl = options.keyTtl;
  {
    // PING makes a dead or refusing Redis fail the start here, before the callback and the poller
    // exist. The block ends the hold on the connection once the test is done.
    auto lease = c->place_.redis->Take();
    if (lease.err) return lease.err;
    if (auto pong = lease.value->Command({"PING"}); pong.err) return pong.err;
  }
  // A host in back-off here is held by every process of the cluster.
  chrome_action::component::user_action::OnHostBackOff(
      [redis = c->place_.redis](const std::string& host, utils::clock::Duration wait) {
        // The callback holds its own share of the Redis pool and no pointer to the Cluster. A
        // failed publish is logged and goes no further, since the callback has no caller to hand
        // the error to.
        if (Error err = run::RedisRun::PublishBackOff(*redis, host, wait)) {
          client::Default().Error("[Distributed] a host's back-off could not be shared",
                                  {{"host", host}, {"error", err.message()}});
        }
      });
  client::Default().Info("[Distributed] this process works for the runs listed in Redis",
                         {{"redis", client::redis::RedactedUrl(options.url)},
                          {"worker", c->place_.process}});
  // The thread gets a raw pointer because a shared one would keep the Cluster alive for as long as
  // the thread runs, and the destructor that stops it would not be reached. Stop joins the thread
  // before the members go away.
  c->poller_ = std::thread([raw = c.get()] { raw->poll(); });
  return c;
}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  std::map<std::string, std::unique_ptr<model::TaskPool>> members;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
    // Taking the members out under the lock leaves the map empty for good, because join refuses
    // new ones once stopped_ is set. The pools can then be ended below without holding mu_.
    members.swap(members_);
  }
  // The poller needs mu_ to notice the stop, so it is joined with the lock released. Pools it had
  // already moved to its own list are recycled by it before it ends.
  if (poller_.joinable()) poller_.join();
  for (auto& [id, pool] : members) pool->Recycle();
  chrome_action::component::user_action::OnHostBackOff(nullptr);
}

size_t Cluster::Members() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

Result<std::shared_ptr<run::RedisRun>> Cluster::NewRun(const std::string& tag, int workers,
                                                       const std::string& title) {
  // The process name in front keeps ids apart when two processes use the same tag. This handle
  // goes to the coordinating side; join makes a second one for the worker side.
  auto run = std::make_shared<run::RedisRun>(place_, place_.process + "/" + tag);
  // The run is created in Redis before it is joined, so a failed listing leaves no member behind.
  // The error keeps its kind and gains only a prefix.
  if (Error err = run->Create(tag, workers, title)) {
    return Error::Of(err.kind(), "[Distributed] the run cannot be listed in Redis: " + err.message());
  }
  join(run->id(), tag, workers);
  return run;
}

Result<std::pair<run::Steer, utils::clock::Duration>> Cluster::Steer(
    const std::string& id, run::Steer steer, utils::clock::Duration grace) {
  run::RedisRun r(place_, id);
  auto recorded = r.Steer(SteerText(steer, grace));
  if (recorded.err) return recorded.err;
  auto parsed = ParseSteer(recorded.value);
  // A recorded text that cannot be parsed falls back to the request just made.
  if (!parsed) return std::pair{steer, grace};
  return *parsed;
}

void Cluster::followSteering(client::redis::Connection& c) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Only the ids are copied, so the Redis round trip runs without mu_ and a member may be
    // removed meanwhile without leaving a dangling pool here.
    for (const auto& [id, pool] : members_) ids.push_back(id);
  }
  if (ids.empty() || !engine_.Controls) return;
  std::vector<std::vector<std::string>> commands;
  for (const std::string& id : ids) {
    commands.push_back({"GET", run::RedisRun(place_, id).Key("steer")});
  }
  auto replies = c.Pipeline(commands);
  // Replies are matched to ids by position, so a short answer is dropped whole; the next poll asks
  // again.
  if (replies.err || replies.value.size() != ids.size()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A run without recorded steering yields an empty text, which parses to nothing and leaves the
    // run as it is. A recorded request is applied again on every poll, so Apply has to accept
    // repeats.
    auto request = ParseSteer(replies.value[i].str);
    if (!request) continue;
    for (const auto& e : engine_.Controls->FindShared(ids[i])) {
      e.control->Apply(request->first, request->second);
    }
  }
}

void Cluster::join(const std::string& id, const std::string& tag, int workers) {
  // The lock is held from the check until the pool is in the map, so NewRun's caller and the
  // poller cannot both make a pool for one id. Callers must not hold mu_ already.
  std::lock_guard lock(mu_);
  if (stopped_ || members_.count(id)) return;
  model::TaskPool::Options o;
  o.tag = tag;
  o.workers = workers;
  o.title = tag;
  o.distributed = std::make_shared<run::RedisRun>(place_, id);
  o.member = true;
  members_[id] = model::TaskPool::NewTaskPool(engine_, utils::Context::Background(), std::move(o));
  client::Default().Info("[Distributed] working for a run", {{"run", id}, {"workers", workers}});
}

void Cluster::poll() {
  std::set<std::string> known;
  int reads = 0;
  std::unique_lock lock(mu_);
  // The lock is held whenever the loop condition is evaluated, which is why each early continue
  // below locks again first. A timeout runs the body; a stop ends the loop without waiting out the
  // interval.
  while (!cv_.wait_for(lock, kPollEvery, [this] { return stopped_; })) {
    lock.unlock();
    std::vector<std::unique_ptr<model::TaskPool>> left;
    auto c = place_.redis->Take();
    auto listed = c.err ? Result<Reply>(c.err) : c.value->Command({"SMEMBERS", run::kRunsKey});
    // A failed read is no evidence that a run is over, so the members are left working and `known`
    // stays unchanged.
    if (listed.err) {
      client::Default().Error("[Distributed] cannot read the list of runs",
                              {{"error", listed.err.message()}});
      lock.lock();
      continue;
    }
    // Every second, so that a stop or pause asked of any process reaches this one within it.
    followSteering(*c.value);
    std::vector<std::string> ids;
    for (const Reply& r : listed.value.elements) ids.push_back(r.str);
    std::set<std::string> listedIds(ids.begin(), ids.end());
    // The sets make the order of SMEMBERS irrelevant. A changed list goes on at once and does not
    // advance `reads`; an unchanged one goes on at every third count, about every three seconds.
    if (listedIds == known && ++reads % kHeartbeatLookEvery != 0) {
      lock.lock();
      continue;
    }
    known = std::move(listedIds);
    // Each run's heartbeat and meta, in one round trip.
    std::vector<std::vector<std::string>> commands;
    for (const std::string& id : ids) {
      run::RedisRun r(place_, id);
      commands.push_back({"EXISTS", r.Key("alive")});
      commands.push_back({"HMGET", r.Key("meta"), "tag", "workers"});
    }
    // With no runs listed the empty result still leads to the sweep below, which then ends every
    // remaining member.
    auto replies = commands.empty() ? Result<std::vector<Reply>>(std::vector<Reply>{})
                                    : c.value->Pipeline(commands);
    if (replies.err || replies.value.size() != commands.size()) {
      lock.lock();
      continue;
    }
    std::set<std::string> live;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Each run has two replies in the order sent: run 0 has 0 and 1, run 1 has 2 and 3.
      const Reply& alive = replies.value[2 * i];
      const Reply& meta = replies.value[2 * i + 1];
      if (alive.integer == 0) {
        run::RedisRun gone(place_, ids[i]);
        // The message is logged only where End succeeds. Either way the id stays out of `live`, so
        // this process stops working for the run.
        if (Error err = gone.End(true)) continue;
        client::Default().Error("[Distributed] a run's coordinator is gone: the run is marked failed",
                                {{"run", ids[i]}});
        continue;
      }
      // HMGET answers with nil for an absent field, so a nil tag means there is no usable meta and
      // the run is not counted as live.
      if (meta.elements.size() != 2 || meta.elements[0].nil()) continue;
      live.insert(ids[i]);
      // A missing or unreadable count leaves one worker; the clamp below turns 0 into 1 and 5000
      // into 1000.
      int workers = 1;
      try {
        workers = std::stoi(meta.elements[1].str);
      } catch (const std::exception&) {
      }
      join(ids[i], meta.elements[0].str, std::clamp(workers, 1, 1000));
    }
    lock.lock();
    for (auto it = members_.begin(); it != members_.end();) {
      if (live.count(it->first)) {
        ++it;
        continue;
      }
      client::Default().Info("[Distributed] the run is over here", {{"run", it->first}});
      // The pool is moved out before its entry is erased, so erasing under the lock does not
      // destroy it there.
      left.push_back(std::move(it->second));
      it = members_.erase(it);
    }
    lock.unlock();
    // Ending a member waits for its workers, outside the lock.
    for (auto& pool : left) pool->Recycle();
    left.clear();
    lock.lock();
  }
}

}  // namespace trawlmate::spider_engine::task::cluster
