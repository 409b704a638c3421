/*
 * Runs one crawl across several processes that meet in Redis. The coordinator queues the roots,
 * keeps a heartbeat and, in `Drain`, reads a stream of reports and a stream of rows, replaying
 * both into its own `Outcome`. Members take executions from Redis and run them through `Jobs`;
 * whatever a step produces (children, reports, rows) collects in a thread-local `HandOff` and is
 * committed together with the acknowledgement of the execution. `RemoteOutcome` is the member's
 * side of this: it turns outcome calls into messages, and `apply` turns them back. `Start` must
 * come before work is expected, and `Stop` joins the threads.
 */
#include "spider_engine/task/run/distributed.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/log.h"
#include "client/metrics.h"
#include "spider_engine/task/run/wire.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::task::run {

namespace {

namespace clock = utils::clock;
using chrome_action::model::result::DataStoreResultPtr;

// The step the calling thread runs for a distributed run, and whether it is a paging loop.
thread_local HandOff* t_handOff = nullptr;
// Kept beside the hand-off because `CommitLoopPage` is static and has no frontier to ask for the
// run.
thread_local RedisRun* t_run = nullptr;
// Lets `CommitLoopPage` tell a paging loop, which commits page by page, from a normal execution,
// which commits once at its end.
thread_local bool t_loop = false;

// Marks the calling thread as being inside a step for the lifetime of the object, also when the
// step leaves by an exception. Scopes do not nest: the destructor clears the three variables
// instead of restoring earlier values.
struct StepScope {
  StepScope(HandOff& h, RedisRun& run, bool loop) {
    t_handOff = &h;
    t_run = &run;
    t_loop = loop;
  }
  ~StepScope() {
    t_handOff = nullptr;
    t_run = nullptr;
    t_loop = false;
  }
};

// What a report names of a task: enough for the coordinator's statistics.
Value TaskSummary(const model::SpiderTask& task) {
  // The short keys are a contract with `SummaryTask`; change both together.
  return {{"id", task.TaskId}, {"url", task.OriginUrl}, {"pt", task.PageType}, {"d", task.Depth},
          {"biz", task.BizId}};
}

// The inverse of `TaskSummary`. Fields the summary does not carry stay at their defaults, so the
// result is for reporting, not for execution.
model::SpiderTask SummaryTask(const Value& v) {
  model::SpiderTask t;
  t.TaskId = wire::Get<int64_t>(v, "id");
  t.OriginUrl = wire::Get<std::string>(v, "url");
  t.PageType = wire::Get<int>(v, "pt");
  t.Depth = wire::Get<int32_t>(v, "d");
  t.BizId = wire::Get<std::string>(v, "biz");
  return t;
}

// Packs a loop for another process. Its parent data (cookies, fields, list-to-row) travels inside
// a made-up `SpiderTask`, so tasks and loops share one encoding of it.
Value EncodeLoop(const model::PagingLoop& l) {
  model::SpiderTask seed;
  seed.TaskId = l.taskId;
  seed.BizId = l.bizId;
  seed.Depth = l.depth;
  seed.IndexArr = l.parentIndexArr;
  seed.ParentCookies = l.cookies;
  seed.ParentExactFieldResult = l.fields;
  seed.ParentExactListToRowResult = l.listToRow;
  // The `loop` flag is what `runEntry` looks at to tell a paging loop from a task. The index
  // counter is sent as its value at this moment, or 1 when the loop has none.
  return {{"loop", true},
          {"dyn", l.dynamic},
          {"child", l.child},
          {"first", l.firstPage},
          {"pages", l.pages},
          {"limited", l.limited},
          {"wait", l.pageWaitTime},
          {"timeoutMs", std::chrono::duration_cast<std::chrono::milliseconds>(l.timeout).count()},
          {"index", l.index ? l.index->load() : 1},
          {"seed", wire::EncodeTask(seed)}};
}

// The inverse of `EncodeLoop`. The index counter is a new one in this process: a loop packed when
// its counter stood at 4 goes on from 4 here, without sharing later increments with the process
// that queued it.
model::PagingLoop DecodeLoop(const Value& v) {
  model::PagingLoop l;
  l.dynamic = wire::Get<bool>(v, "dyn");
  l.child = wire::Get<bool>(v, "child");
  l.firstPage = wire::Get<int32_t>(v, "first", 1);
  l.pages = wire::Get<int32_t>(v, "pages");
  l.limited = wire::Get<bool>(v, "limited");
  l.pageWaitTime = wire::Get<int32_t>(v, "wait");
  l.timeout = std::chrono::milliseconds(wire::Get<int64_t>(v, "timeoutMs"));
  l.index = std::make_shared<std::atomic<int>>(wire::Get<int>(v, "index", 1));
  const Value& seed = wire::At(v, "seed");
  // These keys are the ones `wire::EncodeTask` gave the seed, not keys chosen by `EncodeLoop`.
  l.taskId = wire::Get<int64_t>(seed, "id");
  l.bizId = wire::Get<std::string>(seed, "biz");
  l.depth = wire::Get<int32_t>(seed, "d", 1);
  l.parentIndexArr = wire::Get<std::vector<int>>(seed, "idx");
  model::SpiderTask data;
  (void)wire::DecodeTaskData(seed, data);  // a seed that is not a map carries no parent data
  l.cookies = data.ParentCookies;
  l.fields = data.ParentExactFieldResult;
  l.listToRow = data.ParentExactListToRowResult;
  return l;
}

// The run-wide de-dup key of a child: one execution per (definition, biz id).
std::string ChildKey(int64_t taskId, const std::string& bizId) {
  // The separator keeps different pairs apart: without it, definition 1 with biz id "23" and
  // definition 12 with biz id "3" would both give "123".
  return std::to_string(taskId) + "\x1f" + bizId;
}

}  // namespace

// Null outside a step, which is how `Push` and `PushLoop` recognise a root.
HandOff* CurrentHandOff() { return t_handOff; }

// Inside a step the op is only collected, and reaches Redis with the step's commit. Outside a step
// there is nothing to wait for, so it is committed at once as a hand-off of its own, with an empty
// id because no execution is being acknowledged.
void HandOn(RedisRun& run, HandOff::Op op) {
  if (HandOff* h = CurrentHandOff()) {
    h->ops.push_back(std::move(op));
    return;
  }
  HandOff alone;
  alone.ops.push_back(std::move(op));
  if (auto r = run.Commit(alone, ""); r.err) {
    // Outside a step only the coordinator queues (its roots), and its wait then finds Redis gone.
    client::Default().Error("[Distributed] a step could not be handed on",
                            {{"run", run.id()}, {"error", r.err.message()}});
  }
}

// ---- the frontier ----

DistributedFrontier::DistributedFrontier(std::shared_ptr<RedisRun> run)
    : run_(std::move(run)),
      offered_(chrome_action::model::result::NewSubTaskDeqResult()) {}

std::unique_ptr<DistributedFrontier> DistributedFrontier::Member(std::shared_ptr<RedisRun> run,
                                                                 int workers) {
  std::unique_ptr<DistributedFrontier> f(new DistributedFrontier(std::move(run)));
  // One slot per worker, at least one, with room for the lease thread that `Start` appends: 4
  // workers give 4 slots and a capacity of 5, 0 workers give 1 and 2.
  f->threads_.reserve(static_cast<size_t>(std::max(1, workers)) + 1);
  // The threads start with Start, once the jobs are known.
  f->threads_.resize(static_cast<size_t>(std::max(1, workers)));
  return f;
}

// A set `outcome_` is what makes a frontier the coordinator in `Start`, `Stop` and `Drain`. It is
// a plain pointer, so the outcome must outlive the frontier.
std::unique_ptr<DistributedFrontier> DistributedFrontier::Coordinator(std::shared_ptr<RedisRun> run,
                                                                      Outcome& outcome,
                                                                      utils::ContextPtr ctx) {
  std::unique_ptr<DistributedFrontier> f(new DistributedFrontier(std::move(run)));
  f->outcome_ = &outcome;
  f->ctx_ = std::move(ctx);
  return f;
}

// The threads use this object's members, so they must be joined before those go away.
DistributedFrontier::~DistributedFrontier() { Stop(); }

// The jobs are stored before a thread starts, since the workers read `jobs_` without a lock. A
// coordinator starts only its heartbeat and runs no executions itself.
void DistributedFrontier::Start(Jobs jobs) {
  jobs_ = std::move(jobs);
  if (outcome_) {
    // The heartbeat goes on while roots are still being queued (pages fed with pauses between
    // them), not only while the coordinator waits.
    threads_.emplace_back([this] { beat(); });
    return;
  }
  // Fills the empty slots made by `Member` with running threads.
  for (auto& t : threads_) t = std::thread([this] { work(); });
  threads_.emplace_back([this] { keepLeases(); });
}

void DistributedFrontier::Stop() {
  {
    // The flag changes under the mutex the waits use, so a thread that has just tested it cannot
    // go to sleep and miss the notification.
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit `Stop`, ends here.
    if (stopped_.exchange(true)) return;
    cv_.notify_all();
  }
  // A coordinated run that ends before its wait saw it through (cancelled, or the service
  // stopping) is given up, so the other processes stop working for it.
  if (outcome_ && !ended_) (void)run_->End(true);  // if Redis is away, the heartbeat runs out
  // Joined without holding `mu_`, because the threads need that mutex to leave their waits and to
  // finish the entry in hand.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  offered_->Recycle();
}

// Packs the task for whichever member takes it and gives the object back here. The begun report
// travels in the same op as the child. It carries no number, which the coordinator reads later
// from the stream entry.
void DistributedFrontier::Push(model::SpiderTaskPtr task, std::function<void()> after) {
  if (!task) return;
  // Roots (queued by the coordinator) are not de-duplicated, as in a run of one process.
  const bool child = CurrentHandOff() != nullptr;
  Value begun = {{"k", "begun"}, {"t", TaskSummary(*task)}, {"cur", task->BizId}};
  HandOn(*run_, {HandOff::Kind::kChild, child ? ChildKey(task->TaskId, task->BizId) : "",
         wire::Pack(wire::EncodeTask(*task)), wire::Pack(begun)});
  // Only after packing: the task must not be read once it is given back.
  model::recyle(task);
  // Executions wait in Redis, where a waiting one costs next to nothing: no room to wait for.
  if (after) after();
}

// Keys a child loop the same way `Push` keys a child task, and leaves the begun message empty.
void DistributedFrontier::PushLoop(model::PagingLoop loop) {
  const bool child = CurrentHandOff() != nullptr;
  // A loop is counted and reported begun page by page, as it runs.
  HandOn(*run_, {HandOff::Kind::kLoop, child ? ChildKey(loop.taskId, loop.bizId) : "",
         wire::Pack(EncodeLoop(loop)), ""});
}

// Called by `RemoteOutcome::Finished` on the thread that runs the step. It sends what a loop has
// gathered so far, so a long loop does not hold its pages' results until it ends. The empty id
// leaves the loop's own entry unacknowledged; `runEntry` does that at the end.
void DistributedFrontier::CommitLoopPage() {
  if (!t_loop || !t_handOff || t_handOff->empty()) return;
  auto r = t_run->Commit(*t_handOff, "");
  if (r.err) {
    // Kept for the loop's final hand-off, which tries again.
    client::Default().Error("[Distributed] a page's results could not be handed on yet",
                            {{"run", t_run->id()}, {"error", r.err.message()}});
    return;
  }
  // Cleared only after a successful commit, so the next page, or the final hand-off, does not send
  // the same ops again.
  t_handOff->ops.clear();
}

// The loop of one worker thread: ask for admission, make sure of a connection, take an execution,
// ask again, run it. Errors of Redis are logged and tried again after a second; only `Stop` or an
// admission of `kEnd` ends the loop.
void DistributedFrontier::work() {
  const std::string& consumer = run_->place().process;
  // Bounds how long an idle worker stays in a take before it looks at `stopped_` and the admission
  // again.
  constexpr auto kBlock = std::chrono::milliseconds(2000);
  std::optional<client::redis::Pool::Lease> c;
  while (!stopped_) {
    // A paused run takes nothing from the stream; a stopped one takes everything left and drops
    // it, so that nothing stays pending in the group.
    auto admit = [this] { return jobs_.admit ? jobs_.admit() : Admission::kGo; };
    if (admit() == Admission::kEnd) break;
    // The connection is kept from round to round and replaced only when broken. The old lease is
    // released before another is taken.
    if (!c || (*c)->Broken()) {
      c.reset();
      auto taken = run_->place().redis->Take();
      if (taken.err) {
        // A pause of a second before the next try, cut short by `Stop`.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_.load(); });
        continue;
      }
      // The reply timeout has to be longer than the blocking take, here 2 s + 5 s = 7 s; otherwise
      // a quiet stream would look like a failed connection.
      c.emplace(std::move(taken.value));
      (*c)->SetTimeout(kBlock + std::chrono::seconds(5));
    }
    auto t = run_->Take(**c, consumer, kBlock);
    // Silent workers' executions are looked for only when the take brought nothing, so waiting
    // work goes first.
    if (!t.err && !t.value && reclaimDue()) {
      t = run_->Reclaim(**c, consumer);
      if (!t.err && t.value) {
        client::Default().Info("[Distributed] taking over an execution whose worker fell silent",
                               {{"run", run_->id()}, {"id", t.value->id}, {"n", t.value->n}});
      }
    }
    // Covers a failed take and a failed reclaim alike.
    if (t.err) {
      client::Default().Error("[Distributed] cannot take an execution",
                              {{"run", run_->id()}, {"error", t.err.message()}});
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_.load(); });
      continue;
    }
    if (!t.value) continue;
    // Asked again: the run may have been paused or stopped while the take waited.
    const Admission admission = admit();
    if (admission == Admission::kEnd) break;  // left pending, for another worker after the lease
    runEntry(*t.value, admission == Admission::kDrop);
  }
}

// Limits the look to once per quarter of a lease for the whole process, and at most four times a
// second: a lease of 60 s gives 15 s, a lease of 400 ms gives the floor of 250 ms.
bool DistributedFrontier::reclaimDue() {
  // Nothing can be taken over before its lease runs out, so one look per part of a lease, by
  // whichever idle worker comes first, is enough.
  const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max<std::chrono::milliseconds>(run_->place().lease / 4, std::chrono::milliseconds(250)));
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          clock::SteadyNow().time_since_epoch())
                          .count();
  int64_t last = lastReclaim_.load();
  if (now - last < every.count()) return false;
  // Several idle workers may get past the time check together. The exchange succeeds for one of
  // them; the others find `lastReclaim_` changed and get false.
  return lastReclaim_.compare_exchange_strong(last, now);
}

// Runs one taken entry and then commits what it produced with its acknowledgement. An entry that
// cannot be read, or one that is dropped, goes through the same commit, so it is acknowledged and
// does not come back.
void DistributedFrontier::runEntry(const Taken& taken, bool drop) {
  {
    std::lock_guard lock(mu_);
    // Listed before the work starts and removed only after the commit, so `keepLeases` also renews
    // the lease while the commit is being retried.
    inHand_.insert(taken.id);
  }
  // Declared outside the scope below: it has to outlive the step, and the commit runs after the
  // thread has left the step.
  HandOff handOff;
  auto msg = wire::Unpack(taken.message);
  const bool loop = msg.ok() && wire::Get<bool>(msg.value, "loop");
  {
    StepScope scope(handOff, *run_, loop);
    if (!msg.ok()) {
      client::Default().Error("[Distributed] an execution that cannot be read is dropped",
                              {{"run", run_->id()}, {"id", taken.id}, {"error", msg.err.message()}});
    } else if (loop) {
      // A dropped loop has begun no page: nothing to count.
      if (!drop) jobs_.runLoop(DecodeLoop(msg.value));
    } else if (auto key = wire::DecodeTaskKey(msg.value); key.ok()) {
      auto& k = key.value;
      // The last element is the task's own index and the rest is the parent's path: [1, 3, 2]
      // becomes index 2 under [1, 3], the form `newTask` expects.
      const int index = k.indexArr.back();
      k.indexArr.pop_back();
      auto task = jobs_.newTask(k.taskId, k.bizId, k.depth, index, k.indexArr);
      (void)wire::DecodeTaskData(msg.value, *task);  // checked to be a map by DecodeTaskKey
      if (drop) {
        jobs_.dropped(*task, taken.n);
      } else {
        // Counted where it runs; its finish and failure are counted there too.
        client::metrics::Global().TasksBegun().Increment();
        jobs_.execute(*task, taken.n);
      }
      model::recyle(task);
    } else {
      client::Default().Error("[Distributed] an execution that cannot be read is dropped",
                              {{"run", run_->id()}, {"id", taken.id}, {"error", key.err.message()}});
    }
  }
  // Children, reports and rows go out with the acknowledgement, so the counts `Drain` compares do
  // not show a parent as done before its children are added.
  commit(handOff, taken.id);
  std::lock_guard lock(mu_);
  inHand_.erase(taken.id);
}

// Tries about once a second for as long as the lease would last. With a lease of 30 s it gives up
// after the 30th failure, when `attempt` is 29. A false value without an error means that another
// worker got there first, and ends the attempts too.
void DistributedFrontier::commit(const HandOff& handOff, const std::string& ackId) {
  for (int attempt = 0;; ++attempt) {
    auto r = run_->Commit(handOff, ackId);
    if (!r.err) {
      if (!r.value) {
        client::Default().Info("[Distributed] another worker finished this execution first",
                               {{"run", run_->id()}, {"id", ackId}});
      }
      return;
    }
    client::Default().Error("[Distributed] cannot hand on an execution's results",
                            {{"run", run_->id()}, {"id", ackId}, {"error", r.err.message()}});
    // Until the lease runs out the execution is still this worker's to acknowledge; after that,
    // another worker takes it over.
    std::unique_lock lock(mu_);
    // Giving up leaves the entry unacknowledged. `runEntry` then takes it out of `inHand_`, its
    // lease is no longer renewed, and another worker can take it over.
    if (stopped_ || std::chrono::seconds(attempt + 1) >= run_->place().lease) return;
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_.load(); });
  }
}

// Renews three times per lease, so one late or failed renewal does not yet lose the executions in
// hand; the interval does not go below 100 ms.
void DistributedFrontier::keepLeases() {
  const auto every = std::max<std::chrono::milliseconds>(run_->place().lease / 3,
                                                         std::chrono::milliseconds(100));
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, every, [this] { return stopped_.load(); })) {
    // A copy, so that the mutex is free during the call to Redis; workers need it to add and
    // remove their entries.
    std::vector<std::string> ids(inHand_.begin(), inHand_.end());
    lock.unlock();
    if (Error err = run_->Renew(run_->place().process, ids)) {
      client::Default().Error("[Distributed] cannot renew the lease of the executions in hand",
                              {{"run", run_->id()}, {"error", err.message()}});
    }
    lock.lock();
  }
}

// ---- the coordinator's wait ----

Error DistributedFrontier::Drain() {
  // A member has nothing to wait for here; the rest is the coordinator's.
  if (!outcome_) return Error();
  // Reading starts at the beginning of both streams, because roots queued before this call have
  // already left reports there.
  std::string lastDelta = "0-0", lastRows = "0-0";
  // Since when Redis has not answered (zero: it answers).
  clock::SteadyTime lostSince{};
  // Whether the counts are to be read: at first (a run may have nothing queued), and after each
  // mark of an idle moment.
  bool check = true;
  // Set from the counts alone. The loop ends only when a later read of the streams is empty as
  // well.
  bool done = false;
  while (true) {
    // Leaves `ended_` unset, so `Stop` gives the run up for the other processes.
    if (ctx_->Done()) return ctx_->Err();
    Error err;
    if (check) {
      // Read before the streams: what the counts cover is in the streams by then.
      auto n = run_->Counts();
      if (n.err) {
        err = n.err;
      } else {
        // With 12 added and 11 acknowledged one execution is still open; with 12 and 12 none is,
        // since children are handed on no later than their parent's acknowledgement. The counts
        // are then left alone until an idle mark asks for them again.
        done = n.value.added == n.value.acked;
        check = false;
      }
    }
    if (!err) {
      auto c = run_->place().redis->Take();
      if (c.err) {
        err = c.err;
      } else {
        // Longer than the blocking read below, so a quiet stream is not mistaken for a lost
        // connection.
        c.value->SetTimeout(kHeartbeatEvery + std::chrono::seconds(5));
        // Once done, the read only has to confirm that nothing is left. It waits 1 ms and not 0,
        // because `BLOCK 0` waits without limit in Redis.
        const std::string block = done ? "1" : std::to_string(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               kHeartbeatEvery)
                                               .count());
        // One command reads on in both streams, after the last id seen in each, with up to 500
        // entries per stream.
        auto r = c.value->Command({"XREAD", "COUNT", "500", "BLOCK", block, "STREAMS",
                                   run_->Key("deltas"), run_->Key("rows"), lastDelta, lastRows});
        if (r.err) {
          err = r.err;
        } else {
          auto entries = ReadEntries(r.value);
          // Done once the counts showed every execution acknowledged and the streams are read to
          // their end.
          if (done && entries.empty()) break;
          for (const StreamEntry& e : entries) {
            // The position moves on before the entry is applied, so a report that cannot be read
            // is skipped and not read again.
            if (e.stream == run_->Key("deltas")) {
              lastDelta = e.id;
            } else {
              lastRows = e.id;
            }
            if (!e.Field("idle").empty()) {
              check = true;
            } else {
              apply(e);
            }
          }
        }
      }
    }
    if (err) {
      // Only the first failure of a row sets the time, and a round without an error clears it, so
      // the grace measures one unbroken outage.
      if (lostSince == clock::SteadyTime{}) lostSince = clock::SteadyNow();
      if (clock::SteadyNow() - lostSince >= clock::Scaled(kRedisLossGrace)) {
        failRun(err);
        return err;
      }
      // Half a second between tries, cut short when the context ends.
      if (Error waited = ctx_->Wait(clock::Scaled(std::chrono::milliseconds(500)))) return waited;
      continue;
    }
    lostSince = {};
  }
  // Marked first, so the heartbeat thread is told to stop before the run is taken off the list,
  // and a later `Stop` does not give up a completed run.
  markEnded();
  if (Error err = run_->End(false)) {
    client::Default().Error("[Distributed] cannot take the run off the list",
                            {{"run", run_->id()}, {"error", err.message()}});
  }
  return Error();
}

// Wakes the heartbeat thread, and tells `Stop` that the run was seen through or has already been
// given up.
void DistributedFrontier::markEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Waits first, then beats, so the first beat comes one interval after `Start`. The mutex is
// released during the call, so `Stop` and `markEnded` need not wait for Redis.
void DistributedFrontier::beat() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kHeartbeatEvery, [this] { return stopped_ || ended_; })) {
    lock.unlock();
    if (Error err = run_->Beat(kHeartbeatTtl)) {
      client::Default().Error("[Distributed] cannot beat the run's heartbeat",
                              {{"run", run_->id()}, {"error", err.message()}});
    }
    lock.lock();
  }
}

// Turns one stream entry back into the outcome call it was made from. The kinds and keys must
// match those written by `Push` and `RemoteOutcome`; a kind not listed here is passed over.
void DistributedFrontier::apply(const StreamEntry& entry) {
  auto msg = wire::Unpack(entry.Field("m"));
  if (!msg.ok()) {
    client::Default().Error("[Distributed] a report that cannot be read is skipped",
                            {{"run", run_->id()}, {"id", entry.id}});
    return;
  }
  const Value& m = msg.value;
  if (entry.stream == run_->Key("rows")) {
    auto rows = wire::DecodeRows(m);
    if (rows.ok()) outcome_->Rows(std::move(rows.value));
    return;
  }
  const std::string kind = wire::Get<std::string>(m, "k");
  const std::string biz = wire::Get<std::string>(m, "biz");
  const std::string cur = wire::Get<std::string>(m, "cur");
  const Value& t = wire::At(m, "t");
  const Value& e = wire::At(m, "err");
  if (kind == "begun") {
    // The number is a field of the entry itself, because the message was packed before the number
    // was known.
    const int32_t n = static_cast<int32_t>(std::strtol(entry.Field("n").c_str(), nullptr, 10));
    // Keeps the highest number seen, so a report that arrives late cannot lower the count: 5
    // followed by 4 leaves 5.
    begun_ = std::max(begun_.load(), n);
    const model::SpiderTask task = SummaryTask(t);
    outcome_->Begun(task, n, task.BizId, cur);
  } else if (kind == "finished") {
    // Finishes are numbered in the order they are read here. The third finish with 12 begun
    // reports 25 %. The total can still grow as children are added, so progress may fall between
    // two reports.
    const int32_t f = ++finished_;
    const int32_t total = begun_.load();
    const double progress = total == 0 ? 0 : static_cast<double>(f) / total * 100;
    outcome_->Finished(SummaryTask(t), f, progress,
                       std::chrono::milliseconds(wire::Get<int64_t>(m, "ms")), biz, cur);
  } else if (kind == "failed") {
    outcome_->Failed(SummaryTask(t), wire::Get<std::string>(m, "errBiz"), biz, cur,
                     wire::DecodeError(e));
  } else if (kind == "taskerr") {
    outcome_->TaskError(wire::Get<int32_t>(m, "d"), wire::Get<int64_t>(m, "id"), biz,
                        wire::DecodeError(e));
  } else if (kind == "retried") {
    outcome_->Retried(wire::Get<int32_t>(m, "d"), wire::Get<int64_t>(m, "id"), biz,
                      wire::Get<int>(m, "retry"), wire::Get<int>(m, "retries"),
                      wire::DecodeError(e));
  } else if (kind == "notice") {
    outcome_->Noticed(wire::Get<int32_t>(m, "d"), wire::Get<int64_t>(m, "id"), biz,
                      wire::Get<std::string>(m, "text"));
  } else if (kind == "extracted") {
    MutilRowResult parts;
    parts.fieldNotExistMap = wire::Get<decltype(parts.fieldNotExistMap)>(m, "fne");
    parts.valueCheckMap = wire::Get<decltype(parts.valueCheckMap)>(m, "vc");
    parts.optimizeErrMap = wire::Get<decltype(parts.optimizeErrMap)>(m, "oe");
    outcome_->Extracted(wire::Get<int64_t>(m, "id"), biz, wire::Get<int32_t>(m, "d"), parts);
  } else if (kind == "stored") {
    outcome_->Stored(wire::DecodeStoreResult(wire::At(m, "r")));
  } else if (kind == "stopped") {
    // The number is 0 because a member's stopped report does not carry one.
    outcome_->Dropped(SummaryTask(t), 0);
  }
}

// Ends the run after Redis has been away for the whole grace period, counting what is still open
// as failed.
void DistributedFrontier::failRun(const Error& err) {
  // Based on the reports read so far: 40 begun and 37 finished give 3. The lower bound of 0 keeps
  // the metric from being incremented by a negative amount.
  const int32_t unfinished = std::max(0, begun_.load() - finished_.load());
  client::metrics::Global().TasksFailed().Increment(unfinished);
  // Depth 0 and task id 0 because the error belongs to no single task; the run's id stands in the
  // place of the biz id.
  outcome_->TaskError(0, 0, run_->id(),
                      Error::Of(err.kind(),
                                fmt::format("[Distributed] the run lost Redis; {} execution(s) "
                                            "begun and not finished are counted failed: {}",
                                            unfinished, err.message())));
  // Best effort: Redis may be back for the last word.
  markEnded();
  (void)run_->End(true);  // the keys expire on their own otherwise
}

// ---- the member's outcome ----

RemoteOutcome::RemoteOutcome(std::shared_ptr<RedisRun> run,
                             chrome_action::component::data_store::MysqlSource mysql,
                             FindDefinition findDefinition)
    : run_(std::move(run)), findDefinition_(std::move(findDefinition)), stores_(std::move(mysql)) {}

// Goes through `HandOn`, so a report made during a step leaves with that step's commit.
void RemoteOutcome::add(HandOff::Kind kind, const Value& message) {
  HandOn(*run_, {kind, "", wire::Pack(message), ""});
}

// The number passed in is ignored; the coordinator takes it from the stream entry. The summary's
// biz id is replaced by `bizId`, since that is where `apply` reads it from.
void RemoteOutcome::Begun(const model::SpiderTask& task, int32_t, const std::string& bizId,
                          const std::string& currentBizId) {
  Value t = TaskSummary(task);
  t["biz"] = bizId;
  add(HandOff::Kind::kBegun, {{"k", "begun"}, {"t", t}, {"cur", currentBizId}});
}

// Ignores the number and the progress, which the coordinator works out over the whole run, and
// sends the time taken in milliseconds.
void RemoteOutcome::Finished(const model::SpiderTask& task, int32_t, double,
                             utils::clock::Duration elapsed, const std::string& bizId,
                             const std::string& currentBizId) {
  add(HandOff::Kind::kFinished,
      {{"k", "finished"},
       {"t", TaskSummary(task)},
       {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
       {"biz", bizId},
       {"cur", currentBizId}});
  // After the report is added, so that a page's finish leaves together with the page's other
  // results.
  DistributedFrontier::CommitLoopPage();
}

void RemoteOutcome::Failed(const model::SpiderTask& task, const std::string& errBizId,
                           const std::string& bizId, const std::string& currentBizId,
                           const Error& err) {
  add(HandOff::Kind::kReport, {{"k", "failed"},
                               {"t", TaskSummary(task)},
                               {"errBiz", errBizId},
                               {"biz", bizId},
                               {"cur", currentBizId},
                               {"err", wire::EncodeError(err)}});
}

void RemoteOutcome::TaskError(int32_t depth, int64_t taskId, const std::string& bizId,
                              const Error& err) {
  add(HandOff::Kind::kReport, {{"k", "taskerr"},
                               {"d", depth},
                               {"id", taskId},
                               {"biz", bizId},
                               {"err", wire::EncodeError(err)}});
}

void RemoteOutcome::Retried(int32_t depth, int64_t taskId, const std::string& bizId, int retry,
                            int retries, const Error& err) {
  add(HandOff::Kind::kReport, {{"k", "retried"},
                               {"d", depth},
                               {"id", taskId},
                               {"biz", bizId},
                               {"retry", retry},
                               {"retries", retries},
                               {"err", wire::EncodeError(err)}});
}

void RemoteOutcome::Noticed(int32_t depth, int64_t taskId, const std::string& bizId,
                            const std::string& text) {
  add(HandOff::Kind::kReport,
      {{"k", "notice"}, {"d", depth}, {"id", taskId}, {"biz", bizId}, {"text", text}});
}

void RemoteOutcome::Extracted(int64_t taskId, const std::string& bizId, int32_t depth,
                              MutilRowResult& parts) {
  // An extraction that missed nothing costs no message.
  if (parts.fieldNotExistMap.empty() && parts.valueCheckMap.empty() &&
      parts.optimizeErrMap.empty()) {
    return;
  }
  // The maps are moved out of `parts`, so the caller must not count on their contents afterwards.
  add(HandOff::Kind::kReport, {{"k", "extracted"},
                               {"id", taskId},
                               {"biz", bizId},
                               {"d", depth},
                               {"fne", std::move(parts.fieldNotExistMap)},
                               {"vc", std::move(parts.valueCheckMap)},
                               {"oe", std::move(parts.optimizeErrMap)}});
}

void RemoteOutcome::Dropped(const model::SpiderTask& task, int32_t) {
  add(HandOff::Kind::kReport, {{"k", "stopped"}, {"t", TaskSummary(task)}});
}

void RemoteOutcome::Stored(DataStoreResultPtr result) {
  if (!result) return;
  add(HandOff::Kind::kReport, {{"k", "stored"}, {"r", wire::EncodeStoreResult(*result)}});
}

// Rows take one of two ways: a definition with a MySQL store is written from this process, and the
// others, including one whose definition is not found, are sent to the coordinator.
void RemoteOutcome::Rows(DataStoreParamPtr rows) {
  if (!rows) return;
  auto definition = findDefinition_(rows->TaskId);
  if (!definition.ok() || !IsMysqlStore(definition.value->GetTaskConf())) {
    // The coordinator holds the run's workbook and books.
    add(HandOff::Kind::kRows, wire::EncodeRows(*rows));
    return;
  }
  // One store at a time per process, because the workers share `uniqValues_` and `stores_`.
  std::lock_guard lock(storeMu_);
  // `uniqValues_` is kept from call to call until `Recycle`, and belongs to this process alone.
  rows->DeqTableRow(uniqValues_);
  if (!rows->RowsWithoutUniq.empty()) {
    // Rows that cannot be stored are counted where the run's statistics are.
    auto counted = chrome_action::model::param::NewDataStoreParam(
        rows->TaskId, rows->BizId, rows->Depth, {}, rows->TableUniqFieldMap, rows->IndexArr);
    counted->RowsWithoutUniq = rows->RowsWithoutUniq;
    add(HandOff::Kind::kRows, wire::EncodeRows(*counted));
  }
  // Also true when there are no tables, so the store is not called without a row to write.
  if (std::all_of(rows->TableRow.begin(), rows->TableRow.end(),
                  [](const auto& table) { return table.second.empty(); })) {
    return;
  }
  Result<DataStoreResultPtr> r;
  // An exception becomes an error here, so a store that throws is reported like one that fails,
  // and the step goes on to its commit.
  try {
    r = definition.value->DataStore(rows->TableRow, rows->IndexArr, &stores_);
  } catch (...) {
    r = Error::Msg(utils::DescribeCurrentException());
  }
  if (r.err) {
    client::Default().Error(fmt::format("[TaskPool.doGroupStore] DataStore error:[{}]",
                                        r.err.message()),
                            {{"taskId", rows->TaskId}, {"depth", rows->Depth}, {"bizIds", rows->BizId}});
    TaskError(rows->Depth, rows->TaskId, rows->BizId, r.err);
  }
  // Checked apart from the error, so a result that comes along with an error is still reported.
  if (r.value) Stored(std::move(r.value));
}

// Takes the store mutex, so a store in progress ends before its connections and values are
// dropped.
void RemoteOutcome::Recycle() {
  std::lock_guard lock(storeMu_);
  uniqValues_.clear();
  stores_.Recycle();
}

}  // namespace trawlmate::spider_engine::task::run
