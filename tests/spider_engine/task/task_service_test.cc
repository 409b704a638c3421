// The task services without a browser: the names of a run, the refusal of an unknown
// definition, and the admission that keeps two runs of the same prefix apart.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_env.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task/impl/service_impl.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task::impl {
namespace {

using testing::NowSeconds;
using testing::RecordingResultService;

TEST(RunNames, Formats) {
  const int64_t n = 1715771279;
  struct Case {
    RunNames got, want;
  } cases[] = {
      {TaskRunNames(7, "http://a.b/c:d", n),
       {"t_id_7_http://a.b/c:d", "t_id_7_http://a.b/c:d_1715771279",
        "TaskId 7 > BizId http://a.b/c:d", "TaskId:7_BizId:http___a_b_c_d_1715771279"}},
      {PageRunNames(52, 1, 5, n),
       {"pt_id_52_1_5", "pt_id_52_1_5_1715771279", "TaskId 52 > 首页 1 > 共访问页 5",
        "TaskId:52_firstPage:1_total:5_1715771279"}},
      {NoLimitPageRunNames(41, "http://a.b/book/1/", n),
       {"nlpt_id_41_bizId_http://a.b/book/1/", "nlpt_id_41_bizId_http://a.b/book/1/_1715771279",
        "TaskId 41 > http://a.b/book/1/", "TaskId:41_1715771279"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.TagPrefix, c.want.TagPrefix);
    EXPECT_EQ(c.got.Tag, c.want.Tag);
    EXPECT_EQ(c.got.Title, c.want.Title);
    EXPECT_EQ(c.got.AttachFileName, c.want.AttachFileName);
  }
}

class TaskServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto def = [](int id) {
      return R"({"task_id":)" + std::to_string(id) +
             R"(,"task_type":1,"url":"http://127.0.0.1:1/$biz_id","describe":"d)" +
             std::to_string(id) +
             R"(","user_actions":[{"exact":"field","field_name":"id","sel_key":"1",)"
             R"("table_name":"t"}]})";
    };
    auto definitions = chrome_action::NewRegistryFrom({{"7.json", def(7)}, {"52.json", def(52)}});
    ASSERT_FALSE(definitions.err) << definitions.err.message();
    definitions_ = std::move(definitions.value);
  }
  // An engine of these definitions reporting to `results`.
  Engine EngineOf(std::shared_ptr<task_result::Service> results) const {
    Engine engine;
    engine.Results = std::move(results);
    engine.Definitions = definitions_;
    return engine;
  }
  chrome_action::RegistryPtr definitions_;
  std::shared_ptr<RecordingResultService> results_ = std::make_shared<RecordingResultService>();
  utils::ContextPtr ctx_ = utils::Context::Background();
};

// The run's tag and its default attachment name carry the second the factory was called in.
TEST_F(TaskServices, NamesCarryTheStartSecond) {
  struct Case {
    int32_t firstPage;
    std::string attach;  // given by the caller
    std::string prefix, title;
    std::string want;  // "%d" is the start second
  } cases[] = {
      {1, "", "pt_id_52_1_5", "TaskId 52 > 首页 1 > 共访问页 5",
       "TaskId:52_firstPage:1_total:5_%d"},
      {2, "my_book", "pt_id_52_2_5", "TaskId 52 > 首页 2 > 共访问页 5", "my_book"},
  };
  for (const auto& c : cases) {
    const int64_t before = NowSeconds();
    auto svc = NewPageTaskService(EngineOf(results_), ctx_, 52, c.firstPage, 5, 2, c.attach);
    const int64_t after = NowSeconds();
    ASSERT_TRUE(svc.ok()) << svc.err.message();
    EXPECT_EQ(svc.value->TagPrefix, c.prefix);
    ASSERT_EQ(svc.value->Tag.rfind(c.prefix + "_", 0), 0u) << svc.value->Tag;
    const int64_t n = std::stoll(svc.value->Tag.substr(c.prefix.size() + 1));
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);
    std::string want = c.want;
    if (auto at = want.find("%d"); at != std::string::npos) want.replace(at, 2, std::to_string(n));
    EXPECT_EQ(svc.value->Pool->attachFileName(), want);
    EXPECT_EQ(svc.value->Pool->title(), c.title);
    auto [resp, errs] = svc.value->GetResult();
    EXPECT_EQ(resp.DataStoreResult, nullptr);
    EXPECT_TRUE(errs.empty());
    EXPECT_EQ(svc.value->Pool, nullptr);
  }
}

TEST_F(TaskServices, UnknownDefinitionRegistersNothing) {
  auto svc = NewTaskService(EngineOf(results_), ctx_, 99, "x", 2);
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.err.message(), "chromeActionService not exist, taskId:[99]");
  EXPECT_TRUE(results_->Get().registered.empty());
  // Not admitted either: the same prefix is still free.
  EXPECT_FALSE(results_->SetTagStart("t_id_99_x", "t_id_99_x_1"));
}

TEST_F(TaskServices, SecondRunOfTheSamePrefixIsRefusedWhileTheFirstIsCurrent) {
  auto first = NewTaskService(EngineOf(results_), ctx_, 7, "a", 2);
  ASSERT_TRUE(first.ok()) << first.err.message();
  // A later second: the tags differ, only the prefix is shared.
  testing::AfterSecond(testing::StartSecond(first.value->Tag));
  auto second = NewTaskService(EngineOf(results_), ctx_, 7, "a", 2);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err.message(), "任务已存在，请不要重复提交，任务tagPrefix:[t_id_7_a]");
  // The refused run made no pool: only the first registered.
  EXPECT_EQ(results_->Get().registered, std::vector<std::string>{first.value->Tag});
  first.value->GetResult();
}

TEST_F(TaskServices, ADroppedServiceFreesItsPrefix) {
  std::string tag;
  {
    auto dropped = NewTaskService(EngineOf(results_), ctx_, 7, "b", 2);
    ASSERT_TRUE(dropped.ok()) << dropped.err.message();
    tag = dropped.value->Tag;
  }
  testing::AfterSecond(testing::StartSecond(tag));
  auto next = NewTaskService(EngineOf(results_), ctx_, 7, "b", 2);
  ASSERT_TRUE(next.ok()) << next.err.message();
  next.value->GetResult();
}

// A result service that breaks down at one chosen call, as a run meets a fault it did not expect
// (a thread that cannot be made, memory running out), and that keeps the completion of every
// progress report until the test lets it go: reports still on their way when the run is gone.
class FaultyResults : public RecordingResultService {
 public:
  enum class Fault { kNone, kRegister, kAttach };
  explicit FaultyResults(Fault fault) : fault_(fault) {}

  void RegisterTag(const std::string& tag, const std::string& title, const std::string& describe,
                   utils::clock::WallTime startTime) override {
    if (fault_ == Fault::kRegister) throw std::runtime_error("injected");
    RecordingResultService::RegisterTag(tag, title, describe, startTime);
  }
  void SetAttachResult(const std::string& tag, const std::string& fileName) override {
    if (fault_ == Fault::kAttach) throw std::runtime_error("injected");
    RecordingResultService::SetAttachResult(tag, fileName);
  }
  void ReceiveTaskCountDelta(testing::cd::TaskCountDeltaPtr,
                             task_result::AfterFunc f) override {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(f));
  }
  void Heal() { fault_ = Fault::kNone; }
  // Reports the held records handled.
  void Release() {
    std::vector<task_result::AfterFunc> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& f : held) f();
  }

 private:
  std::atomic<Fault> fault_;
  std::mutex mu_;
  std::vector<task_result::AfterFunc> held_;
};

// A run that throws between its admission and the end of its wait is still finished: the same
// start is admitted again, and the reports it left behind complete harmlessly afterwards.
TEST_F(TaskServices, ARunThatThrowsIsFinishedAndItsReportsOutliveIt) {
  using Fault = FaultyResults::Fault;
  struct Case {
    const char* where;
    Fault fault;
  } cases[] = {
      {"while the run is made", Fault::kRegister},
      {"while the run is waited for", Fault::kAttach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto results = std::make_shared<FaultyResults>(c.fault);
    const int64_t started = NowSeconds();
    auto run = [&] {
      auto svc = NewTaskService(EngineOf(results), ctx_, 7, "f", 2);
      ASSERT_TRUE(svc.ok()) << svc.err.message();
      // A report whose completion comes after the run broke down.
      auto task = svc.value->Pool->NewTask(7, "f", 1, 1, {});
      svc.value->Pool->outcome().Begun(*task, 1, "f", "f");
      svc.value->GetResult();
    };
    EXPECT_THROW(run(), std::runtime_error);
    results->Release();

    results->Heal();
    testing::AfterSecond(started);
    auto again = NewTaskService(EngineOf(results), ctx_, 7, "f", 2);
    ASSERT_TRUE(again.ok()) << again.err.message();
    again.value->GetResult();
    results->Release();
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::task::impl
