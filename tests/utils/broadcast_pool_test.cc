/*
 * Drives broadcast pools with in-memory connections and checks which messages arrive, in what
 * order, and who stays registered. A pool takes a builder, which turns a delta into a message or
 * an error, and a writer, which puts that message on one connection. The writer's result decides
 * whether the listener stays. Tests wait for the callback of each delta before they read frames or
 * listener counts, because only then is the delivery known to be over.
 */
#include "utils/broadcast_pool/broadcast_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace trawlmate::utils::broadcast_pool {
namespace {

// A listener: the frames written to it; a broken one fails every write.
struct Conn {
  std::vector<std::string> frames;
  bool broken = false;
};

// The returned error is what makes the pool drop a listener; a broken connection records no frame.
Error Write(Conn& c, const std::string& msg) {
  if (c.broken) return Error::Msg("broken pipe");
  c.frames.push_back(msg);
  return Error();
}

// The per-execution kinds skip an empty message instead of writing it.
Error WriteUnlessEmpty(Conn& c, const std::string& msg) {
  // Success, not an error, because an error would cost the listener its registration.
  if (msg.empty()) return Error();
  return Write(c, msg);
}

using Pool = BroadcastPool<std::string, Conn>;

// A registration of a connection the test itself keeps alive.
std::shared_ptr<Conn> Held(Conn& c) { return std::shared_ptr<Conn>(std::shared_ptr<Conn>(), &c); }

// Sends `deltas` and waits until every afterFunc ran; returns how many ran.
int SendAll(Pool& pool, const std::vector<std::string>& deltas) {
  WaitCounter wg;
  std::atomic<int> after{0};
  for (const auto& d : deltas) {
    // Counted before the send, so that a callback that runs at once cannot call Done ahead of its
    // Add.
    wg.Add();
    pool.SendBroadcastMessage(d, [&] {
      // Raised before Done, so the count is complete when Wait returns.
      ++after;
      wg.Done();
    });
  }
  // The callbacks hold references to wg and after, so this function must not return before the
  // last one has run.
  wg.Wait();
  return after.load();
}

TEST(BroadcastPool, BuildsForEveryDeltaEvenWithoutListeners) {
  std::vector<std::string> built;
  Pool pool(
      "taskCount_broadcast",
      [&](std::string& d) -> Result<std::string> {
        built.push_back(d);
        return "msg:" + d;
      },
      Write);
  EXPECT_EQ(SendAll(pool, {"a", "b"}), 2);
  EXPECT_EQ(built, (std::vector<std::string>{"a", "b"}));
}

TEST(BroadcastPool, ListenersGetEachMessageInSubmissionOrder) {
  Pool pool(
      "costTime_broadcast", [](std::string& d) -> Result<std::string> { return "m" + d; }, Write);
  Conn a, b;
  std::mutex la, lb;
  pool.AddListener(Held(a), &la);
  pool.AddListener(Held(b), &lb);
  pool.AddListener(Held(b), &lb);  // a second add replaces, never duplicates
  std::vector<std::string> deltas;
  for (int i = 0; i < 50; ++i) deltas.push_back(std::to_string(i));
  EXPECT_EQ(SendAll(pool, deltas), 50);
  ASSERT_EQ(a.frames.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.frames[i], "m" + std::to_string(i));
  // Also covers the repeated add: registered twice, b would hold 100 frames instead of 50.
  EXPECT_EQ(b.frames, a.frames);
}

TEST(BroadcastPool, FailedWriteRemovesThatListenerOnly) {
  Pool pool(
      "taskErr_broadcast", [](std::string& d) -> Result<std::string> { return d; }, Write);
  Conn good, broken, later;
  broken.broken = true;
  std::mutex l1, l2, l3;
  pool.AddListener(Held(good), &l1);
  pool.AddListener(Held(broken), &l2);
  pool.AddListener(Held(later), &l3);
  EXPECT_EQ(SendAll(pool, {"x"}), 1);
  EXPECT_EQ(pool.ListenerCount(), 2u);
  // Writes to it would succeed from here on, so its empty frames at the end prove that it was
  // removed and did not merely fail again.
  broken.broken = false;
  EXPECT_EQ(SendAll(pool, {"y"}), 1);
  EXPECT_EQ(good.frames, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(later.frames, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(broken.frames.empty());  // no further broadcasts of this kind
}

TEST(BroadcastPool, AfterFuncRunsOnceWhenTheBuilderFailsOrThrows) {
  std::string abortedPool;
  // The reporter is set outside the pool and refers to a local string, so it is cleared below
  // before that string goes away.
  SetAbortReporter([&](const std::string& p, const std::string&) { abortedPool = p; });
  Pool pool(
      "storeResult_broadcast",
      [](std::string& d) -> Result<std::string> {
        if (d == "err") return Error::Msg("cannot build");
        if (d == "throw") throw std::runtime_error("builder abort");
        return d;
      },
      Write);
  Conn c;
  std::mutex l;
  pool.AddListener(Held(c), &l);
  // All three deltas run their callback, though only "ok" yields a frame: one builder returns an
  // error and one throws, and neither stops the deltas after it.
  EXPECT_EQ(SendAll(pool, {"err", "throw", "ok"}), 3);
  SetAbortReporter(nullptr);
  EXPECT_EQ(c.frames, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(abortedPool, "storeResult_broadcast");
  EXPECT_EQ(pool.ListenerCount(), 1u);
}

TEST(BroadcastPool, EmptyMessageIsSkippedWithoutRemovingTheListener) {
  Pool pool(
      "newTask_broadcast", [](std::string& d) -> Result<std::string> { return d; },
      WriteUnlessEmpty);
  Conn c;
  std::mutex l;
  pool.AddListener(Held(c), &l);
  EXPECT_EQ(SendAll(pool, {"", "z"}), 2);
  EXPECT_EQ(c.frames, (std::vector<std::string>{"z"}));
  EXPECT_EQ(pool.ListenerCount(), 1u);
}

TEST(BroadcastPool, RemovingAnAbsentListenerDoesNothing) {
  Pool pool(
      "valueCheck_broadcast", [](std::string& d) -> Result<std::string> { return d; }, Write);
  Conn a, never;
  std::mutex l;
  pool.AddListener(Held(a), &l);
  pool.RemoveListener(&never);
  EXPECT_EQ(pool.ListenerCount(), 1u);
  pool.RemoveListener(&a);
  // The callback still runs with no listener left, so the wait inside SendAll ends.
  EXPECT_EQ(SendAll(pool, {"q"}), 1);
  EXPECT_TRUE(a.frames.empty());
}

// A dashboard connection may go away (removed and released by its owner) while a broadcast that
// already listed it is writing to another listener; the job still writes to it safely.
TEST(BroadcastPool, ConnectionReleasedDuringABroadcastStaysValidForIt) {
  // Shared by both connections and held by the test, so frames can be counted after a connection
  // is gone.
  auto frames = std::make_shared<std::vector<std::string>>();
  struct Owned {
    std::shared_ptr<std::vector<std::string>> frames;
  };
  using OwnedPool = BroadcastPool<std::string, Owned>;
  std::shared_ptr<Owned> a = std::make_shared<Owned>(Owned{frames});
  std::shared_ptr<Owned> b = std::make_shared<Owned>(Owned{frames});
  Owned* rawA = a.get();
  Owned* rawB = b.get();
  // The writer needs the pool it is passed to, so it goes through this pointer, which is set
  // before the first send.
  OwnedPool* self = nullptr;
  OwnedPool pool(
      "errorTask_broadcast", [](std::string& d) -> Result<std::string> { return d; },
      [&](Owned& c, const std::string& msg) {
        // The first write releases the other connection the way a closing owner does.
        if (a && b) {
          // Runs on the first write only, since the reset leaves one of the two pointers null.
          // Once unregistered and reset, the other connection is kept alive by the running
          // broadcast alone.
          self->RemoveListener(&c == rawA ? rawB : rawA);
          (&c == rawA ? b : a).reset();
        }
        c.frames->push_back(msg);
        return Error();
      });
  self = &pool;
  std::mutex la, lb;
  pool.AddListener(a, &la);
  pool.AddListener(b, &lb);
  WaitCounter wg;
  wg.Add();
  pool.SendBroadcastMessage("m", [&] { wg.Done(); });
  wg.Wait();
  // Two frames mean the released connection was written to as well, although only one listener is
  // still registered.
  EXPECT_EQ(*frames, (std::vector<std::string>{"m", "m"}));
  EXPECT_EQ(pool.ListenerCount(), 1u);
}

}  // namespace
}  // namespace trawlmate::utils::broadcast_pool
