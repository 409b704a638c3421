// The statistics consumers: the shared progress, task-count and cost-time charts of the current
// runs, and the per-run counts, logs and charts of store results, task errors, missing fields,
// value-check hits and optimizer errors.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "global_var/settings.h"
#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/model/po/cost_time_stats.h"
#include "spider_engine/task_result/model/po/run_lookup.h"
#include "spider_engine/task_result/model/po/task_count_stats.h"
#include "spider_engine/task_result/model/po/view_stats.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/clock/clock.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::po {
namespace {

using chrome_action::model::result::NewDataStoreResult;
using chrome_action::model::result::NewTableStoreResult;
using chrome_action::model::result::TableStoreResult;
using vo::SingleTaskVO;

// 2024-05-15 19:07:59 in Asia/Shanghai.
const utils::clock::WallTime kStart{std::chrono::seconds(1715771279)};

// Bad JSON is reported as a non-fatal failure with the text in the message, and the parser's value
// is returned all the same, so the calling check still runs and may fail a second time.
Value Json(std::string_view text) {
  auto parsed = ParseJson(text, false);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

// Compared as documents, after the value went through its own JSON text.
void ExpectJson(const Value& got, std::string_view want, const std::string& what = "") {
  // Both sides end up as parsed documents, so spacing and key order in the expected text do not
  // matter, while the order inside arrays does. The raw text of the result goes into the failure
  // message.
  EXPECT_EQ(Json(MarshalJson(got)), Json(want)) << what << "\n got: " << MarshalJson(got);
}

// The runs the shared charts see: registered views, of which the finished ones are not current.
class FakeRuns : public RunLookup {
 public:
  // Registers a run under its tag and hands back its view for later checks. Starting the same tag
  // again puts a new view in the slot, so a reference from the earlier call must not be used after
  // that.
  SingleTaskVO& Start(const std::string& tag, const std::string& title,
                      utils::clock::WallTime start = kStart) {
    auto& view = views_[tag];
    view = vo::NewSingleTaskVO(tag, title, "", start);
    return *view;
  }
  // Only marks the tag. The view stays registered, so View, Title and StartTimeStr go on answering
  // for a finished run. The charts are not told: a test has to call FinishTagRecycle itself.
  void Finish(const std::string& tag) { finished_.insert(tag); }
  // Throws std::out_of_range for a tag that was not started.
  SingleTaskVO& View(const std::string& tag) { return *views_.at(tag); }

  // Walks the ordered map backwards, which gives the tags in descending text order. The series
  // order in the expected charts rests on this: "7_b2_1715771279" comes before "7_b1_1715771280"
  // whatever their start times.
  std::vector<std::string> CurrentTags() const override {
    std::vector<std::string> tags;
    for (auto it = views_.rbegin(); it != views_.rend(); ++it)
      if (!finished_.count(it->first)) tags.push_back(it->first);
    return tags;
  }
  // An unknown tag gives an empty title instead of an exception, and StartTimeStr below treats it
  // the same way.
  std::string Title(const std::string& tag) const override {
    auto it = views_.find(tag);
    return it == views_.end() ? "" : it->second->Title;
  }
  std::string StartTimeStr(const std::string& tag) const override {
    auto it = views_.find(tag);
    return it == views_.end() ? "" : it->second->StartTimeStr;
  }

 private:
  std::map<std::string, vo::SingleTaskVOPtr> views_;
  std::set<std::string> finished_;
};

// GoogleTest builds a new fixture for each test, so the runs and both charts start empty every
// time. The global settings are shared by the whole process and need the set-up and clean-up
// below.
class StatsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on settings that did
  // not load.
  void SetUp() override { ASSERT_TRUE(global_var::Init().ok()); }
  // Runs after a failed test body too, so a test that switched logging off cannot leave it off for
  // the tests that follow.
  void TearDown() override { global_var::ShowLog = true; }

  // Feeds one delta to the task-count charts. Both numbers are increments, not totals: submitting
  // 1 and then 2 leaves the view at 3. The tag must have been started, because the view is looked
  // up here.
  void Count(const std::string& tag, int32_t submitted, int32_t finished) {
    taskCount.ConsumeTaskCountDelta(
        *spider_engine::channel_delta::NewTaskCountDelta(tag, submitted, finished), runs.View(tag),
        runs);
  }
  // The two numbers are easy to mix up: `seconds` is the cost to plot, `second` is the moment of
  // the delta counted from kStart. Cost(tag, 7, 5) plots the value 7 at 19:08:04.
  void Cost(const std::string& tag, int32_t seconds, int second) {
    costTime.ConsumeTimeCostDelta(*spider_engine::channel_delta::NewCostTimeDelta(
                                      tag, seconds, kStart + std::chrono::seconds(second)),
                                  runs);
  }

  // Shared by both helpers, so the two kinds of chart see the same set of current runs.
  FakeRuns runs;
  TaskCountStats taskCount;
  CostTimeStats costTime;
};

// Follows one run through submit, submit and finish, checking the view and both charts after the
// deltas, and then shows that recycling the tag makes its totals start over.
TEST_F(StatsTest, TaskCountDeltasSetTheViewAndDrawTheRunsProgress) {
  // Before the first delta there is no chart at all, which reads as null and not as an object with
  // empty lists.
  EXPECT_EQ(taskCount.ProgressChartValue(), Value(nullptr));
  EXPECT_EQ(taskCount.TaskCountChartValue(), Value(nullptr));
  SingleTaskVO& view = runs.Start("7_b1_1715771279", "图书");

  Count("7_b1_1715771279", 1, 0);
  ExpectJson(taskCount.TaskCountChartValue(),
             R"({"labels":["图书 > 2024-05-15 19:07:59"],"series":[
                 {"name":"已提交任务数","type":"bar","data":[1]},
                 {"name":"已执行任务数","type":"bar","data":[0]}]})");
  Value progress = taskCount.ProgressChartValue();
  // Just the number of labels is checked, since this delta carries no time of its own that the
  // test could predict.
  ASSERT_EQ(progress["labels"].size(), 1u);  // the clock's time of day
  ExpectJson(progress["series"],
             R"([{"name":"图书 > 2024-05-15 19:07:59","type":"line","data":[0]}])");
  EXPECT_EQ(view.TaskCount, 1);
  EXPECT_EQ(view.FinishTaskCount, 0);
  // The cost depends on the current time, so the test can ask no more than that the text parses as
  // a duration.
  EXPECT_TRUE(utils::clock::ParseDuration(view.CostTime).ok()) << view.CostTime;

  Count("7_b1_1715771279", 2, 0);
  Count("7_b1_1715771279", 0, 1);
  EXPECT_EQ(view.TaskCount, 3);
  EXPECT_EQ(view.FinishTaskCount, 1);
  progress = taskCount.ProgressChartValue();
  EXPECT_EQ(progress["labels"].size(), 3u);
  // Compared as text on purpose, because the written form of the number matters. The three points
  // are 0 of 1, 0 of 3 and 1 of 3 finished; the last is 33.333336 in single precision, where
  // double precision would write more digits.
  EXPECT_EQ(MarshalJson(progress["series"][0]["data"]), "[0,0,33.333336]");
  ExpectJson(taskCount.TaskCountChartValue()["series"],
             R"([{"name":"已提交任务数","type":"bar","data":[3]},
                 {"name":"已执行任务数","type":"bar","data":[1]}])");

  // A finished run's counts go; the charts wait for the next delta.
  Value before = taskCount.TaskCountChartValue();
  // The run is recycled but not marked finished in `runs`, so it can take another delta. That
  // delta starts from zero: the view shows 1 submitted, not 3 + 1 = 4, and the finished count is
  // back to 0.
  taskCount.FinishTagRecycle("7_b1_1715771279");
  EXPECT_EQ(taskCount.TaskCountChartValue(), before);
  Count("7_b1_1715771279", 1, 0);
  EXPECT_EQ(view.TaskCount, 1);
  EXPECT_EQ(view.FinishTaskCount, 0);
}

// Covers the edge of the 30-label window with two runs, one that has a value for each label and
// one that joined late.
TEST_F(StatsTest, ProgressChartKeepsThirtyLabelsAndDropsShortLinesOfOtherRuns) {
  // The run that starts first has the greater tag, so series order by tag and series order by
  // start time would differ here.
  const std::string first = "7_b2_1715771279", second = "7_b1_1715771280";
  runs.Start(first, "first");
  // Each delta adds one label, so this stops one short of the limit.
  for (int i = 0; i < 29; ++i) Count(first, 1, 0);
  // Starting a run adds no label and no point. Its line begins with the next delta, whichever run
  // that delta belongs to.
  runs.Start(second, "second", kStart + std::chrono::seconds(1));
  Count(first, 1, 0);
  Value progress = taskCount.ProgressChartValue();
  // Fatal checks on the sizes come first, because the lines after them index into the series.
  ASSERT_EQ(progress["labels"].size(), 30u);
  ASSERT_EQ(progress["series"].size(), 2u);  // descending tags: the first run, then the second
  EXPECT_EQ(progress["series"][0]["data"].size(), 30u);
  // The second run sent no delta of its own, yet it has a point for the one label added since it
  // started. The line is not padded: 1 value stands against 30 labels.
  EXPECT_EQ(progress["series"][1]["data"].size(), 1u);

  // The 31st label pushes the oldest out; the second run's line of 2 values goes with it.
  Count(first, 1, 0);
  // The first run has now sent 29 + 1 + 1 = 31 deltas. Its line is cut to 30 values along with the
  // labels, while its submitted count keeps the full 31 in the other chart.
  progress = taskCount.ProgressChartValue();
  EXPECT_EQ(progress["labels"].size(), 30u);
  ASSERT_EQ(progress["series"].size(), 1u);
  EXPECT_EQ(progress["series"][0]["name"], "first > 2024-05-15 19:07:59");
  EXPECT_EQ(progress["series"][0]["data"].size(), 30u);
  // The task-count chart still shows both current runs.
  ExpectJson(taskCount.TaskCountChartValue(),
             R"({"labels":["first > 2024-05-15 19:07:59","second > 2024-05-15 19:08:00"],
                 "series":[{"name":"已提交任务数","type":"bar","data":[31,0]},
                           {"name":"已执行任务数","type":"bar","data":[0,0]}]})");
}

// The cost chart has one value per label on each line, unlike the progress chart: a late run is
// filled up with zeros on the left, and a run without a new delta repeats its last cost.
TEST_F(StatsTest, CostTimeLinesOfLaterRunsStartWithZeros) {
  EXPECT_EQ(costTime.ChartValue(), Value(nullptr));
  // Recycling a tag that was never seen, before any chart exists, must neither fail nor bring an
  // empty chart into being.
  costTime.FinishTagRecycle("nothing yet");
  EXPECT_EQ(costTime.ChartValue(), Value(nullptr));

  const std::string first = "7_b1_1715771279", second = "7_b2_1715771280";
  runs.Start(first, "first");
  // Costs 1 to 5 at seconds 0 to 4. As they all differ, a value in the wrong place shows up in the
  // comparison.
  for (int i = 0; i < 5; ++i) Cost(first, i + 1, i);
  runs.Start(second, "second", kStart + std::chrono::seconds(1));
  // Adds the sixth label. The second run gets five zeros and then 7, and the first run, silent at
  // this moment, gets its last cost 5 once more.
  Cost(second, 7, 5);
  ExpectJson(costTime.ChartValue(),
             R"({"labels":["19:07:59","19:08:00","19:08:01","19:08:02","19:08:03","19:08:04"],
                 "series":[
                   {"name":"second > 2024-05-15 19:08:00","type":"line","data":[0,0,0,0,0,7]},
                   {"name":"first > 2024-05-15 19:07:59","type":"line","data":[1,2,3,4,5,5]}]})");

  // Marked finished before the recycle, so the tag has already left the current runs when the
  // chart is asked to drop it.
  runs.Finish(first);
  costTime.FinishTagRecycle(first);
  // No new delta is needed here, unlike in the task-count charts: the recycle itself takes the
  // line away. All six labels stay, including those from before the second run started.
  ExpectJson(costTime.ChartValue(),
             R"({"labels":["19:07:59","19:08:00","19:08:01","19:08:02","19:08:03","19:08:04"],
                 "series":[
                   {"name":"second > 2024-05-15 19:08:00","type":"line","data":[0,0,0,0,0,7]}]})");
}

// A run that finishes while a cost delta is being folded in: the finish (another thread, as the
// result service does it) comes while the chart reads the current runs. Whichever goes first,
// the finished run has no line and no cost left afterwards.
TEST_F(StatsTest, ARunFinishingDuringACostDeltaLeavesNoLine) {
  const std::string first = "7_b1_1715771279", second = "7_b2_1715771280";
  runs.Start(first, "first");
  runs.Start(second, "second", kStart + std::chrono::seconds(1));
  // Gives both runs a cost and a line, so there is something of the finishing run to leave behind.
  Cost(first, 3, 0);
  Cost(second, 4, 1);

  // The lookup of the finishing run's start time finishes it on another thread, and goes on once
  // that finish is done or is held up waiting (for the chart's lock).
  class FinishingRuns : public RunLookup {
   public:
    // Keeps references to the runs and the chart, so both must outlive this object.
    FinishingRuns(FakeRuns& runs, CostTimeStats& chart, std::string tag)
        : runs_(runs), chart_(chart), tag_(std::move(tag)) {}
    // Joining does two jobs: destroying a joinable std::thread would end the program, and the wait
    // makes sure the recycle has returned before the test reads the chart. If the lookup never
    // came, there is no thread to join.
    ~FinishingRuns() override {
      if (finisher_.joinable()) finisher_.join();
    }
    std::vector<std::string> CurrentTags() const override { return runs_.CurrentTags(); }
    std::string Title(const std::string& tag) const override { return runs_.Title(tag); }
    // The hook for the race. The text is fetched before the other thread starts, so the chart gets
    // the answer from before the finish and has to cope with a run that ends right after it was
    // looked up.
    std::string StartTimeStr(const std::string& tag) const override {
      std::string text = runs_.StartTimeStr(tag);
      // A started thread stays joinable until it is joined, even after its function has returned.
      // That makes this check a "started already" flag, and repeated lookups cause one finish
      // only.
      if (tag != tag_ || finisher_.joinable()) return text;
      finisher_ = std::thread([this] {
        // The path under /proc needs the kernel's thread id, which std::thread does not offer. It
        // is stored first, so the waiting thread can watch this one from the start.
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        // Comes before the recycle, and so before this thread can block on the chart: by the time
        // the lookup goes on, the tag is no longer current.
        runs_.Finish(tag_);
        chart_.FinishTagRecycle(tag_);
        // Set last, so seeing it true means the recycle is complete.
        done_ = true;
      });
      while (!done_ && !BlockedInKernel(tid_)) std::this_thread::yield();
      // Reached in one of two ways. Either the finish went through, or its thread sleeps on a lock
      // that the calling chart holds. Waiting for the finish alone would deadlock in the second
      // case, as the lock is not released until this lookup returns.
      return text;
    }

   private:
    // True when the thread `tid` sleeps: its only wait is for the chart's lock.
    static bool BlockedInKernel(pid_t tid) {
      // The new thread has not stored its id yet, so there is nothing to look at and the caller
      // keeps polling.
      if (tid == 0) return false;
      // If the thread has already ended, the file cannot be opened and the text stays empty. The
      // result is then false, and `done_` is what ends the caller's loop.
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // The thread's name stands in parentheses and may itself hold spaces or a closing bracket,
      // so the last one is searched for. The state letter follows after one space: in "812
      // (stats_test) S 1" it is two places past the bracket, and S means sleeping.
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }
    FakeRuns& runs_;
    CostTimeStats& chart_;
    std::string tag_;
    // Mutable, like the two fields below, because the lookup that starts the thread is a const
    // override.
    mutable std::thread finisher_;
    // Atomic because one thread writes it while the other polls it; the same holds for `done_`.
    mutable std::atomic<pid_t> tid_{0};
    mutable std::atomic<bool> done_{false};
  };

  {
    // Lives in a block of its own so that its destructor, and with it the join, runs before the
    // chart is read below.
    FinishingRuns racing(runs, costTime, first);
    // The delta belongs to the very run that finishes, so its cost is being added in the same call
    // that the finish interrupts.
    costTime.ConsumeTimeCostDelta(
        *spider_engine::channel_delta::NewCostTimeDelta(first, 5, kStart + std::chrono::seconds(2)),
        racing);
  }
  Value chart = costTime.ChartValue();
  ASSERT_EQ(chart["series"].size(), 1u) << MarshalJson(chart);
  EXPECT_EQ(chart["series"][0]["name"], "second > 2024-05-15 19:08:00");
  // The next delta draws only the runs that are still current.
  Cost(second, 6, 3);
  chart = costTime.ChartValue();
  ASSERT_EQ(chart["series"].size(), 1u) << MarshalJson(chart);
  EXPECT_EQ(chart["series"][0]["name"], "second > 2024-05-15 19:08:00");
}

// Runs each message through the consumer and checks which of two separate sets of counters, logs
// and charts it lands in.
TEST_F(StatsTest, TaskErrorsAreNavigationErrorsOnlyInTheBracketForm) {
  struct Case {
    std::string msg;
    std::string wantType;  // "" for an ordinary error
  };
  // The type is the text from the first "navigate_error:[" up to the next closing bracket: "[a]b]"
  // gives "a", and of two markers the first wins, giving "404". Without an opening or a closing
  // bracket the message is an ordinary error.
  std::vector<Case> cases = {
      {"[x] navigate_error:[T], url:[u]", "T"},
      {"navigate_error:[404] then navigate_error:[500]", "404"},
      {"navigate_error:[a]b]", "a"},
      {"navigate_error without its brackets", ""},
      {"navigate_error:[unclosed", ""},
      {"timeout", ""},
  };
  for (const auto& c : cases) {
    // A new view for each case, so every counter is expected to be exactly 0 or 1.
    SingleTaskVO view;
    auto [navigation, err] = ConsumeTaskErrDelta(
        *spider_engine::channel_delta::NewTaskErrDelta("tag", 2, 5, "b1", c.msg), view);
    bool wantNavigation = !c.wantType.empty();
    // The returned flag tells the kinds apart; the error record next to it is filled in the same
    // way for both.
    EXPECT_EQ(navigation, wantNavigation) << c.msg;
    EXPECT_EQ(err.TaskId, 5);
    EXPECT_EQ(err.Depth, 2);
    EXPECT_EQ(err.BizId, "b1");
    EXPECT_EQ(err.ErrMsg, c.msg);
    // The total goes up for either kind, while the two counters after it split that total between
    // them.
    EXPECT_EQ(view.ErrorTaskCount, 1) << c.msg;
    EXPECT_EQ(view.NavigateErrCount, wantNavigation ? 1 : 0) << c.msg;
    EXPECT_EQ(view.ErrCount, wantNavigation ? 0 : 1) << c.msg;
    if (wantNavigation) {
      EXPECT_EQ(view.NavigateErrLogs,
                std::vector<std::string>{"错误码:" + c.wantType + ", taskId:5, bizId:b1, 深度:2"});
      EXPECT_TRUE(view.ErrLogs.empty());
      ExpectJson(vo::ToValue(view.NavigateErrBarChart),
                 R"({"labels":["错误码数量"],"series":[{"name":")" + c.wantType +
                     R"(","type":"bar","data":[1]}]})",
                 c.msg);
    } else {
      EXPECT_TRUE(view.NavigateErrLogs.empty());
      ASSERT_EQ(view.ErrLogs.size(), 1u);
      EXPECT_EQ(view.ErrLogs[0].ErrMsg, c.msg);
      // An ordinary error must not even create an empty navigation chart.
      EXPECT_FALSE(view.NavigateErrBarChart) << c.msg;
    }
  }
}

TEST_F(StatsTest, NavigationChartHasOneBarPerTypeInDescendingOrder) {
  SingleTaskVO view;
  // "404" comes twice and ends as one bar of height 2. The order is that of text, descending:
  // "ERR_NAME" is first because letters sort after digits in ASCII.
  for (const char* type : {"404", "500", "404", "ERR_NAME"})
    ConsumeTaskErrDelta(*spider_engine::channel_delta::NewTaskErrDelta(
                            "tag", 0, 1, "b", std::string("navigate_error:[") + type + "]"),
                        view);
  // Raises the error total to 5 without adding a bar.
  ConsumeTaskErrDelta(*spider_engine::channel_delta::NewTaskErrDelta("tag", 0, 1, "b", "other"),
                      view);
  ExpectJson(vo::ToValue(view.NavigateErrBarChart),
             R"({"labels":["错误码数量"],"series":[
                 {"name":"ERR_NAME","type":"bar","data":[1]},
                 {"name":"500","type":"bar","data":[1]},
                 {"name":"404","type":"bar","data":[2]}]})");
  EXPECT_EQ(view.ErrorTaskCount, 5);
  EXPECT_EQ(view.NavigateErrCount, 4);
  EXPECT_EQ(view.ErrCount, 1);
}

// A retry record joins the error log as it is (a navigation error too), counts as no error, and
// brings the run's cost time up to now.
TEST_F(StatsTest, RetryRecordIsLoggedNotCounted) {
  // The second text has the bracket form that would make a plain task error a navigation error,
  // which shows that a retry is not classified by its message.
  for (const char* err : {"exception \"TypeError\"", "navigate_error:[500], url:[u]"}) {
    SingleTaskVO view;
    // The start lies 90 seconds back while the stored cost is a stale 12µs, so a cost of 90
    // seconds or more can only come from working it out again.
    view.StartTime = utils::clock::Now() - std::chrono::seconds(90);
    view.CostTime = "12µs";
    auto [navigation, spiderErr] = ConsumeTaskErrDelta(
        *spider_engine::channel_delta::NewTaskRetryDelta("tag", 2, 5, "b1", 3, 9, err), view);
    EXPECT_FALSE(navigation) << err;
    // The attempt 3, the limit 9 and the task id 5 are put in front of the error text, and the log
    // entry holds the same message.
    EXPECT_EQ(spiderErr.ErrMsg, std::string("retry 3/9 of task 5 : ") + err);
    ASSERT_EQ(view.ErrLogs.size(), 1u) << err;
    EXPECT_EQ(view.ErrLogs[0].ErrMsg, spiderErr.ErrMsg);
    EXPECT_EQ(view.ErrLogs[0].BizId, "b1");
    EXPECT_EQ(view.ErrorTaskCount, 0) << err;
    EXPECT_EQ(view.ErrCount, 0) << err;
    EXPECT_EQ(view.NavigateErrCount, 0) << err;
    EXPECT_TRUE(view.NavigateErrLogs.empty()) << err;
    auto cost = utils::clock::ParseDuration(view.CostTime);
    ASSERT_TRUE(cost.ok()) << view.CostTime;
    EXPECT_GE(cost.value, std::chrono::seconds(90)) << view.CostTime;
  }
}

TEST_F(StatsTest, CountsPerKindOfDelta) {
  namespace cd = spider_engine::channel_delta;
  // `consume` applies one delta to a view and `count` picks the counter to read, so one loop can
  // serve consumers with different arguments.
  struct Case {
    std::string name;
    std::function<void(SingleTaskVO&)> consume;
    std::function<int32_t(const SingleTaskVO&)> count;
    int32_t want;
  };
  // The unit differs from kind to kind. Three fields in two tables count 2, three fields under one
  // label count 3, and five errors of two optimizers count 1.
  std::vector<Case> cases = {
      {"missing fields: one per table",
       [](SingleTaskVO& v) {
         ConsumeFieldNotExist(
             *cd::NewTaskFieldNotExistDelta("tag", "t", 7, {{"a", {"f1", "f2"}}, {"b", {"f3"}}}),
             v);
       },
       [](const SingleTaskVO& v) { return v.FieldNotExistCount; }, 2},
      {"value checks: one per field label",
       [](SingleTaskVO& v) {
         ConsumeValueCheck(
             *cd::NewValueCheckDelta("tag", "t", 7, {{"key_word", {"f1", "f2", "f3"}}}), v);
       },
       [](const SingleTaskVO& v) { return v.ValueCheckCount; }, 3},
      {"optimizer errors: one per delta",
       [](SingleTaskVO& v) {
         ConsumeOptimizeErr(
             *cd::NewOptimizeErrDelta("tag", "t", 7,
                                      {{"regex", {{"f1", "e"}, {"f2", "e"}, {"f3", "e"}}},
                                       {"prefix", {{"f4", "e"}, {"f5", "e"}}}}),
             v);
       },
       [](const SingleTaskVO& v) { return v.OptimizeErrCount; }, 1},
      {"optimizer errors: an empty map still counts",
       [](SingleTaskVO& v) { ConsumeOptimizeErr(*cd::NewOptimizeErrDelta("tag", "t", 7, {}), v); },
       [](const SingleTaskVO& v) { return v.OptimizeErrCount; }, 1},
  };
  for (const auto& c : cases) {
    SingleTaskVO view;
    c.consume(view);
    EXPECT_EQ(c.count(view), c.want) << c.name;
  }
}

// Checks how counts keyed by a pair become a grid: one label per outer key, one series per field,
// and zeros in the columns the field does not belong to.
TEST_F(StatsTest, GridChartsHaveDescendingLabelsAndOneBarPerField) {
  namespace cd = spider_engine::channel_delta;
  SingleTaskVO view;
  ConsumeFieldNotExist(*cd::NewTaskFieldNotExistDelta("tag", "taskId:7, bizId:x, depth:1", 7,
                                                      {{"a", {"f1"}}, {"b", {"f2", "f3"}}}),
                       view);
  // Another task text but the same task id 7, table and field, so the bar for "a" and "f1" grows
  // to 2. The log still gets an entry of its own.
  ConsumeFieldNotExist(
      *cd::NewTaskFieldNotExistDelta("tag", "taskId:7, bizId:y, depth:1", 7, {{"a", {"f1"}}}),
      view);
  ExpectJson(vo::ToValue(view.FieldNotExistBarChart),
             R"({"labels":["taskId_7:b","taskId_7:a"],"series":[
                 {"name":"f2","type":"bar","data":[1,0]},
                 {"name":"f3","type":"bar","data":[1,0]},
                 {"name":"f1","type":"bar","data":[0,2]}]})");
  ExpectJson(vo::ListValue(view.FieldNotExistLogs),
             R"([{"task_tag":"taskId:7, bizId:x, depth:1","table_fields":[
                   {"table":"表:a, 不存在字段:","fields":"f1"},
                   {"table":"表:b, 不存在字段:","fields":"f2, f3"}]},
                 {"task_tag":"taskId:7, bizId:y, depth:1","table_fields":[
                   {"table":"表:a, 不存在字段:","fields":"f1"}]}])");

  // A delta with nothing in it is logged but draws nothing.
  ConsumeValueCheck(*cd::NewValueCheckDelta("tag", "t", 7, {}), view);
  EXPECT_EQ(view.ValueCheckLogs.size(), 1u);
  EXPECT_FALSE(view.ValueCheckBarChart);
  // The label "taskId_9:key_word" is made from the numeric id, not from the text "t", which
  // appears in the log alone.
  ConsumeValueCheck(*cd::NewValueCheckDelta("tag", "t", 9, {{"key_word", {"f1"}}}), view);
  ExpectJson(
      vo::ToValue(view.ValueCheckBarChart),
      R"({"labels":["taskId_9:key_word"],"series":[{"name":"f1","type":"bar","data":[1]}]})");

  // Optimizer bars are keyed by the optimizer alone.
  ConsumeOptimizeErr(*cd::NewOptimizeErrDelta("tag", "t", 7,
                                              {{"regex", {{"f1", "no match"}}},
                                               {"prefix", {{"f1", "empty"}, {"f2", "empty"}}}}),
                     view);
  // "f1" failed in both optimizers and gives two series with the same name, each with its 1 in a
  // different column. They are not merged into one.
  ExpectJson(vo::ToValue(view.OptimizeErrBarChart),
             R"({"labels":["regex","prefix"],"series":[
                 {"name":"f1","type":"bar","data":[1,0]},
                 {"name":"f1","type":"bar","data":[0,1]},
                 {"name":"f2","type":"bar","data":[0,1]}]})");
  // The log lists the optimizers in ascending order, "prefix" before "regex", the reverse of the
  // chart's labels.
  ExpectJson(vo::ListValue(view.OptimizeErrLogs),
             R"([{"task_tag":"t","tag_fields":[
                   {"tag_field":"加工器[prefix]_字段[f1]","msg":"empty"},
                   {"tag_field":"加工器[prefix]_字段[f2]","msg":"empty"},
                   {"tag_field":"加工器[regex]_字段[f1]","msg":"no match"}]}])");
}

// Builds a store result from plain table values. In order they are: total, to be created, created,
// ids that failed to be created, to be updated, updated, and ids that failed to be updated.
chrome_action::model::result::DataStoreResultPtr StoreResult(
    const std::map<std::string, TableStoreResult>& tables) {
  auto result = NewDataStoreResult();
  for (const auto& [name, table] : tables) {
    auto t = NewTableStoreResult();
    // Adds the values to a new table result, so the caller's map stays as it was.
    t->Add(table);
    result->TableResultMap[name] = std::move(t);
  }
  return result;
}

TEST_F(StatsTest, StoreResultsMergeAndLogEveryFailedIdSoFar) {
  namespace cd = spider_engine::channel_delta;
  SingleTaskVO view;
  auto first =
      StoreResult({{"book", {3, 3, 2, {"id1"}, 0, 0, {}}}, {"author", {1, 1, 1, {}, 0, 0, {}}}});
  // Taken before the pointer is moved into the delta, to show below that the view holds this very
  // object and not a copy.
  auto* adopted = first.get();
  ConsumeStoreResultDelta(*cd::NewDataStoreResultDelta("tag", std::move(first)), view);
  EXPECT_EQ(view.DataStoreResult.get(), adopted);
  // Merges into the adopted result table by table. For "book" the total becomes 3 + 2 = 5 and the
  // created count stays at 2, while "author", absent from this delta, keeps its values.
  ConsumeStoreResultDelta(
      *cd::NewDataStoreResultDelta("tag", StoreResult({{"book", {2, 0, 0, {}, 2, 1, {"id2"}}}})),
      view);

  ExpectJson(
      vo::ToValue(view.TableResultBarChart),
      R"({"labels":["总条数","需要新增的条数","成功新增的条数","需要更新的条数","更新成功的条数"],
                 "series":[{"name":"author","type":"bar","data":[1,1,1,0,0]},
                           {"name":"book","type":"bar","data":[5,3,2,2,1]}]})");
  // Two ids failed, and the count is 2 although the log names "id1" twice: each entry repeats all
  // the failed ids of its table up to then. "author" has no failed id and gets no entry.
  EXPECT_EQ(view.FailedStoreCount, 2);
  ExpectJson(vo::ListValue(view.FailedStoreIdLogs),
             R"([{"table_name":"book","failed_create_ids":"id1, ","failed_update_ids":""},
                 {"table_name":"book","failed_create_ids":"id1, ","failed_update_ids":"id2, "}])");

  // A failed store reports no result and changes nothing.
  Value before = vo::ToValue(view);
  ConsumeStoreResultDelta(*cd::NewDataStoreResultDelta("tag", nullptr), view);
  // Comparing the whole JSON covers the counts, logs and charts together. The merged result is not
  // part of that JSON, so it is checked separately.
  EXPECT_EQ(vo::ToValue(view), before);
  EXPECT_EQ(view.DataStoreResult->TableResultMap.at("book")->Count, 5);
}

// One delta of each kind with logging off. The logs must stay empty while everything that is
// counted goes on as usual.
TEST_F(StatsTest, WithoutShowLogCountsGoOnAndNoLogIsKept) {
  namespace cd = spider_engine::channel_delta;
  global_var::ShowLog = false;  // TearDown switches it back on
  SingleTaskVO view;
  ConsumeTaskErrDelta(*cd::NewTaskErrDelta("tag", 0, 1, "b", "navigate_error:[404]"), view);
  ConsumeTaskErrDelta(*cd::NewTaskErrDelta("tag", 0, 1, "b", "timeout"), view);
  ConsumeFieldNotExist(*cd::NewTaskFieldNotExistDelta("tag", "t", 1, {{"a", {"f"}}}), view);
  ConsumeValueCheck(*cd::NewValueCheckDelta("tag", "t", 1, {{"k", {"f"}}}), view);
  ConsumeOptimizeErr(*cd::NewOptimizeErrDelta("tag", "t", 1, {{"regex", {{"f", "e"}}}}), view);

  EXPECT_EQ(view.NavigateErrCount, 1);
  EXPECT_EQ(view.ErrCount, 1);
  EXPECT_EQ(view.ErrorTaskCount, 2);
  EXPECT_EQ(view.FieldNotExistCount, 1);
  EXPECT_EQ(view.ValueCheckCount, 1);
  EXPECT_EQ(view.OptimizeErrCount, 1);
  EXPECT_TRUE(view.NavigateErrLogs.empty());
  EXPECT_TRUE(view.ErrLogs.empty());
  EXPECT_TRUE(view.FieldNotExistLogs.empty());
  EXPECT_TRUE(view.ValueCheckLogs.empty());
  EXPECT_TRUE(view.OptimizeErrLogs.empty());
  // The charts are there although no log was kept, so they cannot depend on the log lists.
  EXPECT_TRUE(view.NavigateErrBarChart && view.FieldNotExistBarChart && view.ValueCheckBarChart &&
              view.OptimizeErrBarChart);
}

}  // namespace
}  // namespace trawlmate::spider_engine::task_result::model::po
