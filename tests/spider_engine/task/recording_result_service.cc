#include "recording_result_service.h"

#include <fmt/format.h>

#include <stdexcept>

namespace trawlmate::testing {

namespace {
Error NoWrite(int&, const std::string&) { return Error(); }
}  // namespace

template <typename Delta>
std::unique_ptr<RecordingResultService::Pool<Delta>> RecordingResultService::MakePool(
    const std::string& scene, std::function<void(Delta&, Snapshot&)> record) {
  return std::make_unique<Pool<Delta>>(
      scene,
      [this, record](Delta& d) -> Result<std::string> {
        std::lock_guard lock(mu_);
        if (throwOnce_) {
          throwOnce_ = false;
          throw std::runtime_error("builder failed");
        }
        record(d, s_);
        cv_.notify_all();
        return std::string("ok");
      },
      NoWrite);
}

RecordingResultService::RecordingResultService() {
  taskCount_ = MakePool<cd::TaskCountDeltaPtr>("taskCount_broadcast", [](auto& d, Snapshot& s) {
    s.begun += d->CountDelta;
    s.finished += d->FinishCountDelta;
    ++s.taskCountDeltas;
  });
  storeResult_ =
      MakePool<cd::DataStoreResultDeltaPtr>("storeResult_broadcast", [](auto& d, Snapshot& s) {
        ++s.storeResultDeltas;
        if (!d->StoreResult) return;
        for (const auto& [table, r] : d->StoreResult->TableResultMap) {
          TableCounts& t = s.tables[table];
          t.Count += r->Count;
          t.NeedCreate += r->NeedCreateCount;
          t.SuccessCreate += r->SuccessCreateCount;
          t.NeedUpdate += r->NeedUpdateCount;
          t.SuccessUpdate += r->SuccessUpdateCount;
          t.Failed +=
              static_cast<int64_t>(r->FailedCreateFieldArr.size() + r->FailedUpdateFieldArr.size());
        }
      });
  taskErr_ = MakePool<cd::TaskErrDeltaPtr>("taskErr_broadcast", [this](auto& d, Snapshot& s) {
    s.taskErrs.push_back({d->Depth, d->TaskId, d->BizId, d->ErrMsg});
    errs_[d->Tag].push_back({d->TaskId, d->Depth, d->BizId, d->ErrMsg});
  });
  valueCheck_ = MakePool<cd::ValueCheckDeltaPtr>("valueCheck_broadcast", [](auto& d, Snapshot& s) {
    s.valueCheckTags.push_back(d->TaskTag);
    s.valueChecks.push_back(d->ValueCheckMap);
  });
  optimizeErr_ = MakePool<cd::OptimizeErrDeltaPtr>(
      "optimizeErr_broadcast",
      [](auto& d, Snapshot& s) { s.optimizeErrTags.push_back(d->TaskTag); });
  fieldNotExist_ = MakePool<cd::TaskFieldNotExistDeltaPtr>(
      "fieldNotExist_broadcast",
      [](auto& d, Snapshot& s) { s.fieldNotExistTags.push_back(d->TaskTag); });
  costTime_ = MakePool<cd::CostTimeDeltaPtr>("costTime_broadcast",
                                             [](auto&, Snapshot& s) { ++s.costTimeDeltas; });
  newTask_ = MakePool<cd::NewTaskDeltaPtr>("newTask_broadcast", [](auto& d, Snapshot& s) {
    ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType, d->Total};
    r.Json = cd::GetJson(std::move(d));
    s.newTasks.push_back(std::move(r));
  });
  finishTask_ = MakePool<cd::FinishTaskDeltaPtr>("finishTask_broadcast", [](auto& d, Snapshot& s) {
    ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType};
    r.FinishCount = d->FinishCount;
    r.Progress = d->Progress;
    r.Json = cd::GetJson(std::move(d));
    s.finishTasks.push_back(std::move(r));
  });
  errorTask_ = MakePool<cd::ErrorTaskDeltaPtr>("errorTask_broadcast", [](auto& d, Snapshot& s) {
    ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType};
    r.ErrorMsg = d->ErrorMsg;
    r.Json = cd::GetJson(std::move(d));
    s.errorTasks.push_back(std::move(r));
  });
}

RecordingResultService::~RecordingResultService() = default;

Error RecordingResultService::SetTagStart(const std::string& tagPrefix, const std::string& tag) {
  std::lock_guard lock(mu_);
  if (tags_.count(tag)) return Error::Fmt("任务已存在，请不要重复提交，任务tag:[{}]", tag);
  for (const auto& [t, finished] : tags_) {
    if (!finished && t.find(tagPrefix) != std::string::npos) {
      return Error::Fmt("任务已存在，请不要重复提交，任务tagPrefix:[{}]", tagPrefix);
    }
  }
  tags_[tag] = false;
  return Error();
}

void RecordingResultService::RegisterTag(const std::string& tag, const std::string&,
                                         const std::string&, utils::clock::WallTime) {
  std::lock_guard lock(mu_);
  s_.registered.push_back(tag);
}

#define TRAWLMATE_RECEIVE(Method, Type, pool)                                                \
  void RecordingResultService::Method(cd::Type d, spider_engine::task_result::AfterFunc f) { \
    pool->SendBroadcastMessage(std::move(d), std::move(f));                                  \
  }
TRAWLMATE_RECEIVE(ReceiveTaskCountDelta, TaskCountDeltaPtr, taskCount_)
TRAWLMATE_RECEIVE(ReceiveStoreResultDelta, DataStoreResultDeltaPtr, storeResult_)
TRAWLMATE_RECEIVE(ReceiveTaskErrDelta, TaskErrDeltaPtr, taskErr_)
TRAWLMATE_RECEIVE(ReceiveValueCheckDelta, ValueCheckDeltaPtr, valueCheck_)
TRAWLMATE_RECEIVE(ReceiveOptimizeErrDelta, OptimizeErrDeltaPtr, optimizeErr_)
TRAWLMATE_RECEIVE(ReceiveCostTimeDelta, CostTimeDeltaPtr, costTime_)
TRAWLMATE_RECEIVE(ReceiveNewTaskDelta, NewTaskDeltaPtr, newTask_)
TRAWLMATE_RECEIVE(ReceiveFinishTaskDelta, FinishTaskDeltaPtr, finishTask_)
TRAWLMATE_RECEIVE(ReceiveErrorTaskDelta, ErrorTaskDeltaPtr, errorTask_)
#undef TRAWLMATE_RECEIVE

void RecordingResultService::ReceiveFieldNotExistDelta(cd::TaskFieldNotExistDeltaPtr d,
                                                       spider_engine::task_result::AfterFunc f) {
  if (throwOnFieldNotExist_) throw std::runtime_error("result service refused the record");
  fieldNotExist_->SendBroadcastMessage(std::move(d), std::move(f));
}

void RecordingResultService::SetAttachResult(const std::string& tag, const std::string& fileName) {
  std::lock_guard lock(mu_);
  s_.attachments[tag] = fileName;
}

void RecordingResultService::SetTagFinish(const std::string& tag) {
  std::lock_guard lock(mu_);
  tags_[tag] = true;
}

std::vector<utils::errors::SpiderError> RecordingResultService::GetTaskErr(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto out = std::move(errs_[tag]);
  errs_.erase(tag);
  return out;
}

spider_engine::chrome_action::model::result::DataStoreResultPtr
RecordingResultService::GetDataStoreResult(const std::string&) {
  return nullptr;
}

ValueMap RecordingResultService::GetCurrentRootTaskData() { return {}; }
ValueMap RecordingResultService::GetFinishedRootTaskData() { return {}; }

RecordingResultService::Snapshot RecordingResultService::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

bool RecordingResultService::WaitFor(const std::function<bool(const Snapshot&)>& pred,
                                     std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(s_); });
}

}  // namespace trawlmate::testing
