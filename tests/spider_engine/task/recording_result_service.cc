/*
 * Stands in front of a real result service, passing calls on to it while gathering copies of what
 * they carry in one snapshot. Each Receive method copies the fields it wants into a note and hands
 * the record over with a callback made by Noted; the note enters the snapshot when the real
 * service runs that callback. RegisterTag and SetAttachResult write to the snapshot directly, and
 * the read methods for tags and dashboards go straight to the real service. One mutex guards the
 * snapshot, and a condition variable wakes WaitFor when something is added.
 */
#include "recording_result_service.h"

#include <stdexcept>

#include "spider_engine/task_result/impl/service_impl.h"
#include "utils/scope/on_exit.h"

namespace trawlmate::testing {

namespace tr = spider_engine::task_result;

// A null argument makes the recorder wrap a new service implementation.
RecordingResultService::RecordingResultService(std::shared_ptr<tr::Service> real)
    : real_(real ? std::move(real) : tr::impl::NewServiceImpl()) {}

RecordingResultService::~RecordingResultService() = default;

// Wraps the caller's callback so that the note is applied first. The result captures this, so the
// recorder must still exist when the real service calls it.
tr::AfterFunc RecordingResultService::Noted(std::function<void(Snapshot&)> note,
                                            tr::AfterFunc afterFunc) {
  return [this, note = std::move(note), afterFunc = std::move(afterFunc)] {
    // Declared before the lock and therefore destroyed after it: afterFunc runs with the mutex
    // free, may call Get, and already finds the note there. It also runs when the body throws, so
    // a caller counting on its callback still gets it.
    utils::OnExit then{[&] {
      if (afterFunc) afterFunc();
    }};
    std::lock_guard lock(mu_);
    if (throwOnce_) {
      // Cleared before the throw, so exactly one callback fails. That record's note is lost from
      // the snapshot; later ones are taken as usual.
      throwOnce_ = false;
      throw std::runtime_error("builder failed");
    }
    note(s_);
    cv_.notify_all();
  };
}

// The notes are taken on the caller's thread, before the real service takes the record over.

void RecordingResultService::ReceiveTaskCountDelta(cd::TaskCountDeltaPtr d, tr::AfterFunc f) {
  // A delta may carry a start, a finish or both. The pairs (1, 0) and (0, 1) leave begun 1,
  // finished 1 and taskCountDeltas 2, the balance that EngineRun::Finish checks.
  auto note = [begun = d->CountDelta, finished = d->FinishCountDelta](Snapshot& s) {
    s.begun += begun;
    s.finished += finished;
    ++s.taskCountDeltas;
  };
  // Noted does not touch d, so it makes no difference which of the two arguments is evaluated
  // first.
  real_->ReceiveTaskCountDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveStoreResultDelta(cd::DataStoreResultDeltaPtr d,
                                                     tr::AfterFunc f) {
  std::map<std::string, TableCounts> tables;
  // A delta without a store result adds no table counts but still raises storeResultDeltas.
  if (d->StoreResult) {
    for (const auto& [table, r] : d->StoreResult->TableResultMap) {
      tables[table] = {r->Count,
                       r->NeedCreateCount,
                       r->SuccessCreateCount,
                       r->NeedUpdateCount,
                       r->SuccessUpdateCount,
                       static_cast<int64_t>(r->FailedCreateFieldArr.size() +
                                            r->FailedUpdateFieldArr.size())};
    }
  }
  auto note = [tables = std::move(tables)](Snapshot& s) {
    ++s.storeResultDeltas;
    for (const auto& [table, r] : tables) {
      // The first delta for a table creates its entry and later ones add to it: SuccessCreate 12
      // and then 8 ends at 20.
      TableCounts& t = s.tables[table];
      t.Count += r.Count;
      t.NeedCreate += r.NeedCreate;
      t.SuccessCreate += r.SuccessCreate;
      t.NeedUpdate += r.NeedUpdate;
      t.SuccessUpdate += r.SuccessUpdate;
      t.Failed += r.Failed;
    }
  };
  real_->ReceiveStoreResultDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveTaskErrDelta(cd::TaskErrDeltaPtr d, tr::AfterFunc f) {
  // Retry picks the list, so the size of taskErrs leaves out the records that were marked as
  // retries.
  auto note = [r = TaskErrRecord{d->Depth, d->TaskId, d->BizId, d->ErrMsg},
               retry = d->Retry](Snapshot& s) { (retry ? s.retries : s.taskErrs).push_back(r); };
  real_->ReceiveTaskErrDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveValueCheckDelta(cd::ValueCheckDeltaPtr d, tr::AfterFunc f) {
  // Tag and map are added under the same lock, so equal indexes in valueCheckTags and
  // valueCheckMaps belong to one record.
  auto note = [tag = d->TaskTag, m = d->ValueCheckMap](Snapshot& s) {
    s.valueCheckTags.push_back(tag);
    s.valueChecks.push_back(m);
  };
  real_->ReceiveValueCheckDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveOptimizeErrDelta(cd::OptimizeErrDeltaPtr d, tr::AfterFunc f) {
  auto note = [tag = d->TaskTag](Snapshot& s) { s.optimizeErrTags.push_back(tag); };
  real_->ReceiveOptimizeErrDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveFieldNotExistDelta(cd::TaskFieldNotExistDeltaPtr d,
                                                       tr::AfterFunc f) {
  // Throws on the caller's thread before anything is handed over: the real service never sees the
  // record and f is not called. The one-time failure in Noted differs, as it comes inside the
  // callback and still runs f.
  if (throwOnFieldNotExist_) throw std::runtime_error("result service refused the record");
  auto note = [tag = d->TaskTag](Snapshot& s) { s.fieldNotExistTags.push_back(tag); };
  real_->ReceiveFieldNotExistDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveCostTimeDelta(cd::CostTimeDeltaPtr d, tr::AfterFunc f) {
  // Only the number of records is kept; EngineRun::Finish expects one per finished execution.
  real_->ReceiveCostTimeDelta(std::move(d),
                              Noted([](Snapshot& s) { ++s.costTimeDeltas; }, std::move(f)));
}

// The per-execution records give themselves back when written, so the JSON is taken from a copy.

void RecordingResultService::ReceiveNewTaskDelta(cd::NewTaskDeltaPtr d, tr::AfterFunc f) {
  ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType, d->Total};
  // The twin is built field by field, so a field added to the record must be passed here too, or
  // the JSON will differ from what the real service writes.
  r.Json = cd::GetJson(
      cd::NewNewTaskDelta(d->TaskId, d->Url, d->BizId, d->CurrentBizId, d->PageType, d->Total));
  auto note = [r = std::move(r)](Snapshot& s) { s.newTasks.push_back(r); };
  real_->ReceiveNewTaskDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveFinishTaskDelta(cd::FinishTaskDeltaPtr d, tr::AfterFunc f) {
  ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType};
  // EngineRun::Finish uses this count to find the last execution's record, since the list follows
  // the order in which callbacks ran.
  r.FinishCount = d->FinishCount;
  r.Progress = d->Progress;
  r.Json = cd::GetJson(cd::NewFinishTaskDelta(d->TaskId, d->Url, d->BizId, d->CostSecond,
                                              d->CurrentBizId, d->PageType, d->Progress,
                                              d->FinishCount));
  auto note = [r = std::move(r)](Snapshot& s) { s.finishTasks.push_back(r); };
  real_->ReceiveFinishTaskDelta(std::move(d), Noted(note, std::move(f)));
}

void RecordingResultService::ReceiveErrorTaskDelta(cd::ErrorTaskDeltaPtr d, tr::AfterFunc f) {
  ExecutionRecord r{d->TaskId, d->BizId, d->CurrentBizId, "", d->PageType};
  r.ErrorMsg = d->ErrorMsg;
  r.Json = cd::GetJson(cd::NewErrorTaskDelta(d->TaskId, d->Url, d->BizId, d->CurrentBizId,
                                             d->PageType, d->ErrorMsg));
  auto note = [r = std::move(r)](Snapshot& s) { s.errorTasks.push_back(r); };
  real_->ReceiveErrorTaskDelta(std::move(d), Noted(note, std::move(f)));
}

// Nothing is noted here; a refusal by the real service reaches the caller as the returned error.
Error RecordingResultService::SetTagStart(const std::string& tagPrefix, const std::string& tag) {
  return real_->SetTagStart(tagPrefix, tag);
}

void RecordingResultService::RegisterTag(const std::string& tag, const std::string& title,
                                         const std::string& describe,
                                         utils::clock::WallTime startTime) {
  {
    // The inner block frees the mutex before the real service is called. The note comes first, so
    // a WaitFor on registered can return before the real service knows the tag.
    std::lock_guard lock(mu_);
    s_.registered.push_back(tag);
    cv_.notify_all();
  }
  real_->RegisterTag(tag, title, describe, startTime);
}

void RecordingResultService::SetAttachResult(const std::string& tag, const std::string& fileName) {
  {
    std::lock_guard lock(mu_);
    // A second file name for the same tag replaces the first. As in RegisterTag, the entry is
    // visible before the real service has it.
    s_.attachments[tag] = fileName;
    cv_.notify_all();
  }
  real_->SetAttachResult(tag, fileName);
}

void RecordingResultService::SetTagFinish(const std::string& tag) { real_->SetTagFinish(tag); }

std::vector<utils::errors::SpiderError> RecordingResultService::GetTaskErr(const std::string& tag) {
  return real_->GetTaskErr(tag);
}

spider_engine::chrome_action::model::result::DataStoreResultPtr
RecordingResultService::GetDataStoreResult(const std::string& tag) {
  return real_->GetDataStoreResult(tag);
}

ValueMap RecordingResultService::GetCurrentRootTaskData() {
  return real_->GetCurrentRootTaskData();
}

ValueMap RecordingResultService::GetFinishedRootTaskData() {
  return real_->GetFinishedRootTaskData();
}

tr::model::resp_handler::HttpHandler RecordingResultService::GetHttpHandler(
    const std::string& bizScene) {
  return real_->GetHttpHandler(bizScene);
}

std::shared_ptr<tr::model::resp_handler::WebSocketHandler>
RecordingResultService::GetWebSocketHandler(const std::string& bizScene) {
  return real_->GetWebSocketHandler(bizScene);
}

// Returns a copy that later callbacks cannot change. Records whose callback has not run yet are
// missing from it, which is why EngineRun::Finish waits for the pool first.
RecordingResultService::Snapshot RecordingResultService::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

bool RecordingResultService::WaitFor(const std::function<bool(const Snapshot&)>& pred,
                                     std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  // Returns at once if pred already holds, and false if it still fails when limit runs out. The
  // limit is real time, unaffected by the test time scale. pred runs with the mutex held, so it
  // should read only the snapshot it is given.
  return cv_.wait_for(lock, limit, [&] { return pred(s_); });
}

}  // namespace trawlmate::testing
