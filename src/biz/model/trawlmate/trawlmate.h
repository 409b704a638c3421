// The messages of the crawling API: one record per request and response, with the nested records
// they carry. Field names are the record field names of the messages; the JSON and query keys are
// the lower snake case names written by `ToValue` and read by the binding.
//
// Optional request fields are `std::optional`: `GetX()` gives 0 or "" when absent, `IsSetX()`
// tells whether the request carried it. Every record has a text form, "RecordName({Field:value
// ...})" (an absent optional field prints "<nil>", lists print as [a b], texts unquoted), and a
// JSON form in which every key is present, an empty list is null and an empty text is "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::biz::model::trawlmate {

// Nested records.

struct GenericSaveResult {
  std::string TableName;
  int64_t Count = 0;
  int64_t NeedCreateCount = 0;
  int64_t SuccessCreateCount = 0;
  std::vector<std::string> FailedCreateUniqIds;
  int64_t NeedUpdateCount = 0;
  int64_t SuccessUpdateCount = 0;
  std::vector<std::string> FailedUpdateUniqIds;

  std::string String() const;
  Value ToValue() const;
};

struct BizError {
  std::string BizID;
  int32_t Depth = 0;
  std::vector<std::string> ErrMsgs;

  std::string String() const;
  Value ToValue() const;
};

struct TaskErr {
  int64_t TaskID = 0;
  std::vector<BizError> BizErrs;

  std::string String() const;
  Value ToValue() const;
};

struct TaskInfo {
  int64_t TaskID = 0;
  int32_t TaskType = 0;
  std::string BizID;
  std::string ChildTasks;
  std::string Describe;
  std::string StoreAs;

  std::string String() const;
  Value ToValue() const;
};

struct CellTask {
  std::vector<TaskInfo> Tasks;

  std::string String() const;
  Value ToValue() const;
};

struct RowTask {
  std::vector<CellTask> DepthTasks;

  std::string String() const;
  Value ToValue() const;
};

// Requests.

// GET /task
struct SpiderTaskReq {
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /task_excel
struct SpiderTaskExcelReq {
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /page_task
struct SpiderPageTaskReq {
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  std::optional<int32_t> PoolSize;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /page_task_excel
struct SpiderPageTaskExcelReq {
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  std::optional<int32_t> PoolSize;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /async_task
struct AsyncSpiderTaskReq {
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /async_page_task
struct AsyncSpiderPageTaskReq {
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  std::optional<std::string> AttachFileName;
  std::optional<int32_t> PoolSize;
  std::optional<int32_t> PageWaitTime;

  std::string GetAttachFileName() const { return AttachFileName.value_or(""); }
  bool IsSetAttachFileName() const { return AttachFileName.has_value(); }
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// POST /async_no_limt_page_task
struct AsyncSpiderNoLimitPageTaskReq {
  int64_t TaskID = 0;
  std::string BizIds;
  std::optional<int32_t> PoolSize;
  std::optional<std::string> AttachFileName;
  std::optional<int32_t> PageWaitTime;
  int32_t TimeOut = 0;

  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string GetAttachFileName() const { return AttachFileName.value_or(""); }
  bool IsSetAttachFileName() const { return AttachFileName.has_value(); }
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// POST /async_spider_epub_task
struct AsyncSpiderEpubTaskReq {
  int64_t TaskID = 0;
  std::string BizID;
  std::string AttachFileName;
  std::string FileDir;
  std::optional<std::string> ChromePath;
  std::optional<int32_t> PoolSize;
  std::optional<int32_t> PageWaitTime;
  std::optional<int32_t> TimeOut;

  std::string GetChromePath() const { return ChromePath.value_or(""); }
  bool IsSetChromePath() const { return ChromePath.has_value(); }
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  int32_t GetTimeOut() const { return TimeOut.value_or(0); }
  bool IsSetTimeOut() const { return TimeOut.has_value(); }
  std::string String() const;
  Value ToValue() const;
};

// GET /download
struct DownFileReq {
  std::string FileName;

  std::string String() const;
  Value ToValue() const;
};

// GET /hello
struct HelloReq {
  std::string String() const;
  Value ToValue() const;
};

// GET /all_tasks
struct GetAllTasksReq {
  std::string String() const;
  Value ToValue() const;
};

// Responses.

struct SpiderTaskResp {
  std::vector<GenericSaveResult> Results;
  std::vector<TaskErr> TaskErrs;
  std::string CostTime;

  std::string String() const;
  Value ToValue() const;
};

struct SpiderPageTaskResp {
  std::vector<GenericSaveResult> Results;
  std::vector<TaskErr> TaskErrs;
  std::string CostTime;

  std::string String() const;
  Value ToValue() const;
};

struct SpiderTaskExcelResp {
  std::vector<GenericSaveResult> Results;
  std::vector<TaskErr> TaskErrs;
  std::string CostTime;

  std::string String() const;
  Value ToValue() const;
};

struct SpiderPageTaskExcelResp {
  std::vector<GenericSaveResult> Results;
  std::vector<TaskErr> TaskErrs;
  std::string CostTime;

  std::string String() const;
  Value ToValue() const;
};

struct AsyncSpiderTaskResp {
  std::string Msg;

  std::string String() const;
  Value ToValue() const;
};

struct AsyncSpiderPageTaskResp {
  std::string Msg;

  std::string String() const;
  Value ToValue() const;
};

struct AsyncSpiderNoLimitPageTaskResp {
  std::string Msg;

  std::string String() const;
  Value ToValue() const;
};

struct AsyncSpiderEpubTaskResp {
  std::string Msg;

  std::string String() const;
  Value ToValue() const;
};

struct HelloResp {
  std::string Data;

  std::string String() const;
  Value ToValue() const;
};

struct GetAllTasksResp {
  std::vector<RowTask> MultiRowTasks;
  int32_t MaxDepth = 0;

  std::string String() const;
  Value ToValue() const;
};

// The text form of a record that may be absent: "<nil>" for none.
template <typename Record>
std::string String(const Record* record) {
  return record == nullptr ? std::string("<nil>") : record->String();
}

}  // namespace trawlmate::biz::model::trawlmate
