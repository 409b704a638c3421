/*
 * Covers the path of a failure through the program: its text forms, the kind it carries through
 * rewrapping and joining, the end of contexts, and the retries and sleeps that stop when a context
 * ends. Code decides on the kind of an error, so the tests check that it survives each change of
 * text. The timing tests share a global time scale, which each of them must set back to 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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
  // The separator goes between entries only, so there is no newline after the last one and an
  // empty list prints as nothing.
  EXPECT_EQ(errors::PrintSpiderErrs({a, b}),
            "taskId:7, bizId:b1, depth:2, error:[boom]\n"
            "taskId:8, bizId:b2, depth:1, error:[navigate_error:[404], url:[x]]");
  EXPECT_EQ(errors::PrintSpiderErrs({}), "");
  // The comparison is on raw text, so the order of the keys counts too.
  EXPECT_EQ(a.ToJson(), R"({"task_id":7,"depth":2,"biz_id":"b1","err_msg":"boom"})");
}

TEST(SpiderErrorTest, IsNavigateErr) {
  // The first bracketed status wins, so the third message gives 500 and not 404. Empty brackets
  // still count as a navigation error with an empty status, and the name without brackets does
  // not.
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

TEST(ErrorKindTest, KindIsSetWhereMadeAndKeptByRewrap) {
  EXPECT_EQ(Error().kind(), ErrorKind::kOther);
  EXPECT_EQ(Error::Msg("x").kind(), ErrorKind::kOther);
  EXPECT_EQ(Error::Fmt("x {}", 1).kind(), ErrorKind::kOther);
  EXPECT_FALSE(Error().Is(ErrorKind::kOther));  // a fine error is of no kind at all

  Error e = Error::HttpStatus(404, "navigate_error:[404], url:[u]");
  EXPECT_TRUE(e.Is(ErrorKind::kHttpStatus));
  EXPECT_EQ(e.http_status(), 404);
  // The new text replaces the old one entirely, so the caller has to include the old message to
  // keep it. Kind and status carry over by themselves.
  Error re = e.Rewrap("[step] " + e.message());
  EXPECT_TRUE(re.Is(ErrorKind::kHttpStatus));
  EXPECT_EQ(re.http_status(), 404);
  EXPECT_EQ(re.message(), "[step] navigate_error:[404], url:[u]");
  // Rewrapping a fine error must not turn success into failure.
  EXPECT_TRUE(Error().Rewrap("text").ok());
  EXPECT_EQ(Error::Of(ErrorKind::kAbort, "a").Rewrap("b").kind(), ErrorKind::kAbort);
}

TEST(ErrorKindTest, EqualityIncludesTheKind) {
  EXPECT_EQ(Error(), Error());
  EXPECT_EQ(Error::Msg("x"), Error::Msg("x"));
  EXPECT_EQ(Error::HttpStatus(404, "x"), Error::HttpStatus(404, "x"));
  EXPECT_NE(Error::Msg("x"), Error::Of(ErrorKind::kAbort, "x"));
  EXPECT_NE(Error::HttpStatus(404, "x"), Error::HttpStatus(500, "x"));
  // An error with an empty message is still an error, so success can't be judged by the text.
  EXPECT_NE(Error::Msg(""), Error());
}

TEST(ErrorKindTest, JoinedErrorsKeepTheFirstKindToDecideOn) {
  struct Case {
    std::vector<Error> parts;
    ErrorKind kind;
    std::string text;
  };
  // The general kind gives way to the first specific one, even when that comes later: kOther then
  // kHttpStatus gives kHttpStatus. Between two specific kinds the earlier wins. A fine error in
  // the middle adds no blank line to the text.
  const Case cases[] = {
      {{Error::Msg("a"), Error(), Error::Msg("b")}, ErrorKind::kOther, "a\nb"},
      {{Error::Msg("a"), Error::HttpStatus(404, "b")}, ErrorKind::kHttpStatus, "a\nb"},
      {{Error::Of(ErrorKind::kDeadline, "a"), Error::Of(ErrorKind::kAbort, "b")},
       ErrorKind::kDeadline, "a\nb"},
  };
  for (const auto& c : cases) {
    Error joined = JoinErrors(c.parts);
    EXPECT_EQ(joined.kind(), c.kind) << joined.message();
    EXPECT_EQ(joined.message(), c.text);
  }
  // The status must travel with the kind, or a joined HTTP error would have nothing to decide on.
  EXPECT_EQ(JoinErrors({Error::Msg("a"), Error::HttpStatus(404, "b")}).http_status(), 404);
  EXPECT_TRUE(JoinErrors({Error(), Error()}).ok());
}

TEST(ErrorKindTest, EndedContextsTellCancelledFromDeadline) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(cancelled->Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(cancelled->Err().message(), kContextCanceled);

  // The deadline is the present moment, so it has passed by the time the error is read.
  auto expired = Context::WithDeadline(Context::Background(), clock::SteadyNow());
  EXPECT_TRUE(expired->Err().Is(ErrorKind::kDeadline));
  EXPECT_EQ(expired->Err().message(), kDeadlineExceeded);

  // A child ends with its parent's reason.
  auto parent = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  auto child = Context::WithCancel(parent);
  // Waiting on the promise lets the check hold whether the callback runs inside Cancel or later on
  // another thread.
  std::promise<void> ended;
  child->OnDone([&] { ended.set_value(); });
  parent->Cancel();
  ended.get_future().wait();
  EXPECT_TRUE(child->Err().Is(ErrorKind::kCancelled));

  auto late = Context::WithDeadline(Context::Background(), clock::SteadyNow());
  // Made after its parent's deadline has passed, the child must still report the deadline as its
  // reason.
  auto late_child = Context::WithCancel(late);
  EXPECT_TRUE(late->Err().Is(ErrorKind::kDeadline));
  EXPECT_TRUE(late_child->Err().Is(ErrorKind::kDeadline));
}

TEST(RetryTest, OneAttemptCallsOnceWithoutWaiting) {
  int calls = 0;
  auto start = clock::SteadyNow();
  // The message carries the call count, so the text also shows which attempt it came from.
  Error err = retry::Do(Context::Background(), [&] { return Error::Fmt("fail {}", ++calls); }, 1,
                        std::chrono::hours(1));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "fail 1");
  EXPECT_LT(clock::SteadyNow() - start, std::chrono::hours(1));  // no pause after the last attempt
}

TEST(RetryTest, PausesGrowAndTheLastErrorIsReturned) {
  // At this scale the default pause of 500 ms lasts 500 * 0.05 = 25 ms, which keeps the test
  // short.
  clock::SetTimeScaleForTest(0.05);
  std::vector<clock::SteadyTime> at;
  Error err = retry::Do(
      Context::Background(),
      [&] {
        at.push_back(clock::SteadyNow());
        return Error::Fmt("fail {}", at.size());
      },
      3, clock::Duration(0));
  // Restored before the ASSERT below, which leaves the test on failure and would otherwise pass
  // the small scale on to later tests.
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
  // The error of the first attempt is forgotten once the second succeeds, and the other eight
  // attempts are not used.
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 2);
}

TEST(RetryTest, EndedContextEndsThePausesAtOnce) {
  // Ten attempts from 5 s pause for over 40 minutes in all; the context's end cuts that short.
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // Holds the cancel back until the operation has run once, so the expected count of one doesn't
  // depend on thread timing.
  std::promise<void> first_call;
  std::thread canceller([&, called = first_call.get_future()]() mutable {
    called.wait();
    ctx->Cancel();
  });
  Error err = retry::Do(
      ctx,
      [&] {
        // A promise can be set only once; a second set_value would throw, hence the check for the
        // first call.
        if (++calls == 1) first_call.set_value();
        return Error::Msg("page not ready");
      },
      10, std::chrono::seconds(5));
  canceller.join();
  // The cancel may land before the first pause begins or during it: one call either way.
  EXPECT_EQ(calls.load(), 1);
  // When the context ends the retries, its own error is returned in place of the last "page not
  // ready", so the caller sees why they stopped.
  EXPECT_EQ(err, ctx->Err());
  EXPECT_EQ(err.message(), "context canceled");

  // A context that has already ended: the operation still runs once, no pause follows.
  calls = 0;
  // A timeout of zero has already run out when the first attempt starts.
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
  // The cases below rely on real time, both for their 20 ms deadlines and for an hour that must
  // not pass.
  clock::SetTimeScaleForTest(1);

  struct Case {
    const char* name;
    // A function and not a ready context, because the 20 ms would otherwise start running while
    // the table is built and could be over before the sleep begins.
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
    // The sleep asks for a full hour, so returning promptly with the expected text shows that the
    // context ended it.
    EXPECT_EQ(clock::Sleep(c.make(), 1h).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace trawlmate::utils
