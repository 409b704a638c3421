// The hand-off of a distributed run on a real Redis: children are queued once however often they
// are offered, an execution acknowledged twice applies its hand-off once, an execution whose
// worker falls silent is taken over after the lease, and what runs pass through Redis comes back
// as it went in.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "client/metrics.h"
#include "client/redis.h"
#include "spider_engine/task/run/redis_run.h"
#include "spider_engine/task/run/wire.h"
#include "support/redis_env.h"

namespace trawlmate::testing {
namespace {

using namespace std::chrono_literals;
using spider_engine::task::run::HandOff;
using spider_engine::task::run::RedisPlace;
using spider_engine::task::run::RedisRun;
namespace wire = spider_engine::task::run::wire;

class RedisRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestRedisUrl().empty()) GTEST_SKIP() << "no Redis fixture";
    place_.redis = std::make_shared<client::redis::Pool>(TestRedisUrl(), 5000ms);
    place_.process = "test:" + std::to_string(std::random_device()());
    place_.lease = 200ms;
    place_.keyTtl = 60s;
    run_ = std::make_unique<RedisRun>(place_, place_.process + "/run");
    ASSERT_FALSE(run_->Create("run", 2, "title"));
  }

  std::unique_ptr<client::redis::Connection> Connect() {
    auto c = client::redis::Connection::Open(TestRedisUrl(), 5000ms);
    EXPECT_TRUE(c.ok()) << c.err.message();
    c.value->SetTimeout(5000ms);
    return std::move(c.value);
  }

  static HandOff::Op Child(const std::string& key, const std::string& entry) {
    return {HandOff::Kind::kChild, key, entry, "begun " + entry};
  }

  RedisPlace place_;
  std::unique_ptr<RedisRun> run_;
};

TEST_F(RedisRunTest, ChildrenAreQueuedOnceAndAnExecutionIsAcknowledgedOnce) {
  auto c = Connect();
  ASSERT_TRUE(run_->Commit({{Child("", "root")}}, "").value);
  auto root = run_->Take(*c, "w1", 10ms);
  ASSERT_TRUE(root.ok() && root.value);
  EXPECT_EQ(root.value->message, "root");
  EXPECT_EQ(root.value->n, 1);

  // Two children, one offered twice, and a report; the root acknowledged with them.
  HandOff h{{Child("2/a", "a"), Child("2/b", "b"), Child("2/a", "a again"),
             {HandOff::Kind::kFinished, "", "root finished", ""}}};
  auto first = run_->Commit(h, root.value->id);
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_TRUE(first.value);
  // A late second attempt of the same execution applies nothing.
  auto second = run_->Commit(h, root.value->id);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value);

  auto counts = run_->Counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.value.added, 3);
  EXPECT_EQ(counts.value.acked, 1);
  EXPECT_EQ(counts.value.begun, 3);
  EXPECT_EQ(counts.value.finished, 1);
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    auto t = run_->Take(*c, "w1", 10ms);
    ASSERT_TRUE(t.ok());
    if (t.value) taken.push_back(t.value->message);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  // The reports: each execution's begun report numbered as its entry, then the root's finish.
  auto deltas = c->Command({"XRANGE", run_->Key("deltas"), "-", "+"});
  ASSERT_TRUE(deltas.ok());
  ASSERT_EQ(deltas.value.elements.size(), 4u);
  EXPECT_EQ(deltas.value.elements[1].elements[1].elements[1].str, "begun a");
  EXPECT_EQ(deltas.value.elements[1].elements[1].elements[3].str, "2");
  EXPECT_EQ(deltas.value.elements[3].elements[1].elements[1].str, "root finished");
}

TEST_F(RedisRunTest, ASilentWorkersExecutionIsTakenOverAfterTheLease) {
  auto c = Connect();
  ASSERT_TRUE(run_->Commit({{Child("", "x")}}, "").value);
  auto mine = run_->Take(*c, "silent", 10ms);
  ASSERT_TRUE(mine.ok() && mine.value);
  // Renewed, it stays with its worker past the lease.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(place_.lease / 2);
    ASSERT_FALSE(run_->Renew("silent", {mine.value->id}));
    auto none = run_->Reclaim(*c, "live");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value);
  }
  std::optional<spider_engine::task::run::Taken> over;
  while (!over) {
    auto r = run_->Reclaim(*c, "live");
    ASSERT_TRUE(r.ok());
    over = r.value;
    if (!over) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(over->id, mine.value->id);
  EXPECT_EQ(over->message, "x");
  EXPECT_EQ(over->n, 1);
  ASSERT_TRUE(run_->Commit({}, over->id).value);
  // The silent worker's own acknowledgement, when it comes, changes nothing.
  EXPECT_FALSE(run_->Commit({{Child("", "late child")}}, mine.value->id).value);
  EXPECT_EQ(run_->Counts().value.added, 1);
}

TEST_F(RedisRunTest, EndingTheRunTakesItOffTheListAndLeavesItsKeysToExpire) {
  ASSERT_FALSE(run_->End(true));
  auto c = Connect();
  auto listed = c->Command({"SISMEMBER", spider_engine::task::run::kRunsKey, run_->id()});
  EXPECT_EQ(listed.value.integer, 0);
  EXPECT_EQ(c->Command({"GET", run_->Key("state")}).value.str, "failed");
  const int64_t ttl = c->Command({"TTL", run_->Key("count")}).value.integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
}

// A back-off started in one process holds the host in every process at its next take; one
// already over holds nothing.
TEST_F(RedisRunTest, AHostsBackOffReachesTheOtherProcessesAtTheirNextTake) {
  auto c = Connect();
  const std::string host = place_.process + ".test:80";  // a host of this test alone
  ASSERT_FALSE(RedisRun::PublishBackOff(*place_.redis, host, 60s));
  ASSERT_FALSE(RedisRun::PublishBackOff(*place_.redis, "over." + host, 0s));
  auto inBackOff = [] {
    auto& m = client::metrics::Global();
    (void)m.Serialize();  // the gauge is read from the gate at each scrape
    return m.HostsInBackOff().Value();
  };
  const double before = inBackOff();
  auto t = run_->Take(*c, "w1", 10ms);
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_FALSE(t.value);
  EXPECT_EQ(inBackOff(), before + 1);
  auto ttl = c->Command({"PTTL", "trawlmate:backoffs"});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl.value.integer, 0);  // the hash goes away once its back-offs are over
}

TEST(RunWire, WhatPassesThroughRedisComesBackAsItWentIn) {
  spider_engine::task::model::SpiderTask task;
  task.TaskId = 3;
  task.BizId = "影片/1001";
  task.Depth = 3;
  task.IndexArr = {1, 4, 2};
  spider_engine::chrome_action::model::conf::CookieConf cookie;
  cookie.Name = "session";
  cookie.Value = "v";
  cookie.Expires = 3600;
  task.ParentCookies = std::make_shared<spider_engine::task::model::CookieList>(
      spider_engine::task::model::CookieList{cookie});
  // Integers, floats and bytes keep their kinds.
  ValueMap values{{"n", 7}, {"f", 7.0}, {"bytes", Value::binary({0, 1, 255})}};
  task.ParentExactFieldResult = std::make_shared<spider_engine::task::model::TableFieldMap>(
      spider_engine::task::model::TableFieldMap{{"film", values}});

  auto back = wire::Unpack(wire::Pack(wire::EncodeTask(task)));
  ASSERT_TRUE(back.ok());
  auto key = wire::DecodeTaskKey(back.value);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value.taskId, 3);
  EXPECT_EQ(key.value.bizId, "影片/1001");
  EXPECT_EQ(key.value.indexArr, task.IndexArr);
  spider_engine::task::model::SpiderTask decoded;
  ASSERT_FALSE(wire::DecodeTaskData(back.value, decoded));
  ASSERT_TRUE(decoded.ParentCookies);
  EXPECT_EQ(*decoded.ParentCookies, *task.ParentCookies);
  ASSERT_TRUE(decoded.ParentExactFieldResult);
  EXPECT_EQ(decoded.ParentExactFieldResult->at("film"), values);
  EXPECT_TRUE(decoded.ParentExactFieldResult->at("film").at("n").is_number_integer());
  EXPECT_FALSE(decoded.ParentExactListToRowResult);

  const Error errs[] = {Error::HttpStatus(404, "[Navigate] 404"),
                        Error::Of(ErrorKind::kDeadline, "late"), Error::Msg("plain")};
  for (const Error& e : errs) EXPECT_EQ(wire::DecodeError(wire::EncodeError(e)), e) << e.message();

  EXPECT_FALSE(wire::Unpack("\xc1").ok());
  EXPECT_FALSE(wire::DecodeTaskKey(Value::object()).ok());
}

}  // namespace
}  // namespace trawlmate::testing
