#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/errors/spider_error.h"
#include "utils/retry/retry.h"

namespace trawlmate::utils {
namespace {

using errors::SpiderError;

TEST(SpiderErrorTest, TextForms) {
  SpiderError a{7, 2, "b1", "boom"};
  SpiderError b{8, 1, "b2", "navigate_error:[404], url:[x]"};
  EXPECT_EQ(a.Print(), "taskId:7, bizId:b1, depth:2, error:[boom]");
  EXPECT_EQ(errors::PrintSpiderErrs({a, b}),
            "taskId:7, bizId:b1, depth:2, error:[boom]\n"
            "taskId:8, bizId:b2, depth:1, error:[navigate_error:[404], url:[x]]");
  EXPECT_EQ(errors::PrintSpiderErrs({}), "");
  EXPECT_EQ(a.ToJson(), R"({"task_id":7,"depth":2,"biz_id":"b1","err_msg":"boom"})");
}

TEST(SpiderErrorTest, IsNavigateErr) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"navigate_error:[404]", true, "404"},
      {"navigate_error:[]", true, ""},
      {"x navigate_error:[500] then navigate_error:[404]", true, "500"},
      {"navigate_error without brackets", false, ""},
      {"timeout", false, ""},
  };
  for (const auto& [msg, ok, status] : cases) {
    auto [got_ok, got_status] = SpiderError{1, 1, "", msg}.IsNavigateErr();
    EXPECT_EQ(got_ok, ok) << msg;
    EXPECT_EQ(got_status, status) << msg;
  }
}

TEST(RetryTest, OneAttemptCallsOnceWithoutWaiting) {
  int calls = 0;
  auto start = clock::SteadyNow();
  Error err = retry::Do(Context::Background(), [&] { return Error::Fmt("fail {}", ++calls); }, 1,
                        std::chrono::hours(1));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "fail 1");
  EXPECT_LT(clock::SteadyNow() - start, std::chrono::hours(1));  // no pause after the last attempt
}

TEST(RetryTest, PausesGrowAndTheLastErrorIsReturned) {
  clock::SetTimeScaleForTest(0.05);
  std::vector<clock::SteadyTime> at;
  Error err = retry::Do(
      Context::Background(),
      [&] {
        at.push_back(clock::SteadyNow());
        return Error::Fmt("fail {}", at.size());
      },
      3, clock::Duration(0));
  clock::SetTimeScaleForTest(1);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(err.message(), "fail 3");
  // Default first pause 500 ms, then at least double: 25 ms and 50 ms at this scale.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(25));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(50));
}

TEST(RetryTest, StopsAtFirstSuccess) {
  int calls = 0;
  Error err = retry::Do(Context::Background(),
                        [&] { return ++calls < 2 ? Error::Msg("x") : Error(); }, 10,
                        std::chrono::milliseconds(1));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 2);
}

TEST(RetryTest, EndedContextEndsThePausesAtOnce) {
  // Ten attempts from 5 s pause for over 40 minutes in all; the context's end cuts that short.
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::promise<void> first_call;
  std::thread canceller([&, called = first_call.get_future()]() mutable {
    called.wait();
    ctx->Cancel();
  });
  Error err = retry::Do(
      ctx,
      [&] {
        if (++calls == 1) first_call.set_value();
        return Error::Msg("page not ready");
      },
      10, std::chrono::seconds(5));
  canceller.join();
  // The cancel may land before the first pause begins or during it: one call either way.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(err, ctx->Err());
  EXPECT_EQ(err.message(), "context canceled");

  // A context that has already ended: the operation still runs once, no pause follows.
  calls = 0;
  auto ended = Context::WithTimeout(Context::Background(), clock::Duration(0));
  err = retry::Do(ended, [&] { return Error::Fmt("fail {}", ++calls); }, 10,
                  std::chrono::seconds(5));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(err.message(), "context deadline exceeded");
}

TEST(ClockTest, SleepEndsWhenItsContextEnds) {
  using namespace std::chrono_literals;
  // A whole sleep at a shrunk scale is fine.
  clock::SetTimeScaleForTest(0.001);
  EXPECT_TRUE(clock::Sleep(Context::Background(), 10ms).ok());
  auto live = Context::WithCancel(Context::Background());
  EXPECT_TRUE(clock::Sleep(live, 10ms).ok());
  clock::SetTimeScaleForTest(1);

  struct Case {
    const char* name;
    std::function<ContextPtr()> make;  // the context the sleep waits on
    std::string want;
  };
  const Case cases[] = {
      {"already cancelled",
       [] {
         auto c = Context::WithCancel(Context::Background());
         c->Cancel();
         return c;
       },
       "context canceled"},
      {"deadline passes", [] { return Context::WithTimeout(Context::Background(), 20ms); },
       "context deadline exceeded"},
      {"parent's deadline passes",
       [] { return Context::WithCancel(Context::WithTimeout(Context::Background(), 20ms)); },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock::Sleep(c.make(), 1h).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace trawlmate::utils
