// The messages of the crawling API: one record per request and response, with the nested records
// they carry. Field names are the record field names of the messages; the JSON and query keys are
// the lower snake case names. Each record's `kFields` table (see record.h) gives both, and its
// text form, JSON form and binding all come from it.
//
// Optional request fields are `std::optional`: `GetX()` gives 0 or "" when absent, `IsSetX()`
// tells whether the request carried it. Every record has a text form, "RecordName({Field:value
// ...})" (an absent optional field prints "<nil>", lists print as [a b], texts unquoted), and a
// JSON form in which every key is present, an empty list is null and an empty text is "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "biz/model/trawlmate/record.h"
#include "utils/value/value.h"

namespace trawlmate::biz::model::trawlmate {

// Nested records.

struct GenericSaveResult {
  // One entry of RunResp::Results, about one table. Nothing here ties the counts to each other or
  // to the lengths of the two id lists, so whoever fills the record has to keep them in step.
  std::string TableName;
  // The "= 0" matters: without it a number in a default-initialized local record would hold an
  // indeterminate value. Texts and lists start out empty on their own.
  int64_t Count = 0;
  int64_t NeedCreateCount = 0;
  int64_t SuccessCreateCount = 0;
  std::vector<std::string> FailedCreateUniqIds;
  int64_t NeedUpdateCount = 0;
  int64_t SuccessUpdateCount = 0;
  std::vector<std::string> FailedUpdateUniqIds;

  // The member pointers need the members to be declared above this table, because the class is not
  // yet complete here. The tuple type is deduced from the entries, so adding one needs no other
  // change to the declaration. Being constexpr, the table is implicitly inline and needs no
  // definition in a source file. A new member needs an entry here as well as its declaration.
  static constexpr std::tuple kFields{
      Field{"TableName", "table_name", &GenericSaveResult::TableName},
      Field{"Count", "count", &GenericSaveResult::Count},
      Field{"NeedCreateCount", "need_create_count", &GenericSaveResult::NeedCreateCount},
      Field{"SuccessCreateCount", "success_create_count", &GenericSaveResult::SuccessCreateCount},
      Field{"FailedCreateUniqIds", "failed_create_uniq_ids",
            &GenericSaveResult::FailedCreateUniqIds},
      Field{"NeedUpdateCount", "need_update_count", &GenericSaveResult::NeedUpdateCount},
      Field{"SuccessUpdateCount", "success_update_count", &GenericSaveResult::SuccessUpdateCount},
      Field{"FailedUpdateUniqIds", "failed_update_uniq_ids",
            &GenericSaveResult::FailedUpdateUniqIds},
  };
  // The record name is a literal, so renaming the struct leaves the text form as it was until this
  // string is changed too.
  std::string String() const { return TextForm("GenericSaveResult", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// The messages collected for one BizID at one Depth. It reaches clients inside TaskErr::BizErrs.
struct BizError {
  std::string BizID;
  int32_t Depth = 0;
  // Several messages can stand under the same BizID and Depth; their order is kept.
  std::vector<std::string> ErrMsgs;

  static constexpr std::tuple kFields{
      Field{"BizID", "biz_id", &BizError::BizID},
      Field{"Depth", "depth", &BizError::Depth},
      Field{"ErrMsgs", "err_msgs", &BizError::ErrMsgs},
  };
  std::string String() const { return TextForm("BizError", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// Groups the errors of one task, so TaskID is stored once here and not in each BizError.
struct TaskErr {
  int64_t TaskID = 0;
  std::vector<BizError> BizErrs;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &TaskErr::TaskID},
      Field{"BizErrs", "biz_errs", &TaskErr::BizErrs},
  };
  std::string String() const { return TextForm("TaskErr", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// The innermost record of the task listing: GetAllTasksResp holds rows, a row holds cells, and a
// cell holds these.
struct TaskInfo {
  int64_t TaskID = 0;
  // A plain number, with no enum here to limit its values.
  int32_t TaskType = 0;
  std::string BizID;
  // One text, not a list of ids, so any structure inside it has to be read by the code that uses
  // it.
  std::string ChildTasks;
  std::string Describe;
  std::string StoreAs;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &TaskInfo::TaskID},
      Field{"TaskType", "task_type", &TaskInfo::TaskType},
      Field{"BizID", "biz_id", &TaskInfo::BizID},
      Field{"ChildTasks", "child_tasks", &TaskInfo::ChildTasks},
      Field{"Describe", "describe", &TaskInfo::Describe},
      Field{"StoreAs", "store_as", &TaskInfo::StoreAs},
  };
  std::string String() const { return TextForm("TaskInfo", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// A cell is a list of its own, so one position in a row can hold several tasks, or none.
struct CellTask {
  std::vector<TaskInfo> Tasks;

  static constexpr std::tuple kFields{Field{"Tasks", "tasks", &CellTask::Tasks}};
  std::string String() const { return TextForm("CellTask", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// The middle level of the listing. The position in DepthTasks is the only thing that tells cells
// apart, since CellTask has no index or key, so the order must be kept.
struct RowTask {
  std::vector<CellTask> DepthTasks;

  static constexpr std::tuple kFields{Field{"DepthTasks", "depth_tasks", &RowTask::DepthTasks}};
  std::string String() const { return TextForm("RowTask", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// Requests.

// GET /task
struct SpiderTaskReq {
  // TaskID and BizID are plain members, so the record cannot tell a missing value from 0 or "".
  // Only PoolSize keeps that difference.
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &SpiderTaskReq::TaskID},
      Field{"BizID", "biz_id", &SpiderTaskReq::BizID},
      Field{"PoolSize", "pool_size", &SpiderTaskReq::PoolSize},
  };
  // Gives 0 both for an absent value and for a 0 that was sent, so ask IsSetPoolSize() where the
  // two must differ. No default pool size is put in here; that is left to the caller.
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const { return TextForm("SpiderTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /task_excel
struct SpiderTaskExcelReq {
  // The same members as SpiderTaskReq, but an unrelated type. The table below therefore has to use
  // this struct's own member pointers: one copied from SpiderTaskReq would not apply to it.
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &SpiderTaskExcelReq::TaskID},
      Field{"BizID", "biz_id", &SpiderTaskExcelReq::BizID},
      Field{"PoolSize", "pool_size", &SpiderTaskExcelReq::PoolSize},
  };
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const { return TextForm("SpiderTaskExcelReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /page_task
struct SpiderPageTaskReq {
  // Selects by a start and a limit where SpiderTaskReq names one BizID. The members themselves put
  // no bounds on the numbers, so zero and negative values can be stored.
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  std::optional<int32_t> PoolSize;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &SpiderPageTaskReq::TaskID},
      Field{"PageStart", "page_start", &SpiderPageTaskReq::PageStart},
      Field{"Limit", "limit", &SpiderPageTaskReq::Limit},
      Field{"PoolSize", "pool_size", &SpiderPageTaskReq::PoolSize},
  };
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const { return TextForm("SpiderPageTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /page_task_excel
struct SpiderPageTaskExcelReq {
  // Matches SpiderPageTaskReq member for member, yet stays a separate type, so each prints its own
  // name. A field added to one has to be added to the other by hand.
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  std::optional<int32_t> PoolSize;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &SpiderPageTaskExcelReq::TaskID},
      Field{"PageStart", "page_start", &SpiderPageTaskExcelReq::PageStart},
      Field{"Limit", "limit", &SpiderPageTaskExcelReq::Limit},
      Field{"PoolSize", "pool_size", &SpiderPageTaskExcelReq::PoolSize},
  };
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const { return TextForm("SpiderPageTaskExcelReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /async_task
struct AsyncSpiderTaskReq {
  // Matches SpiderTaskReq in its members and JSON keys; the record name in the text form differs.
  int64_t TaskID = 0;
  std::string BizID;
  std::optional<int32_t> PoolSize;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &AsyncSpiderTaskReq::TaskID},
      Field{"BizID", "biz_id", &AsyncSpiderTaskReq::BizID},
      Field{"PoolSize", "pool_size", &AsyncSpiderTaskReq::PoolSize},
  };
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string String() const { return TextForm("AsyncSpiderTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /async_page_task
struct AsyncSpiderPageTaskReq {
  int64_t TaskID = 0;
  int32_t PageStart = 0;
  int32_t Limit = 0;
  // Optional here and in the no-limit request, but a plain text in the epub request, so code that
  // handles all three cannot treat it alike.
  std::optional<std::string> AttachFileName;
  std::optional<int32_t> PoolSize;
  std::optional<int32_t> PageWaitTime;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &AsyncSpiderPageTaskReq::TaskID},
      Field{"PageStart", "page_start", &AsyncSpiderPageTaskReq::PageStart},
      Field{"Limit", "limit", &AsyncSpiderPageTaskReq::Limit},
      Field{"AttachFileName", "attach_file_name", &AsyncSpiderPageTaskReq::AttachFileName},
      Field{"PoolSize", "pool_size", &AsyncSpiderPageTaskReq::PoolSize},
      Field{"PageWaitTime", "page_wait_time", &AsyncSpiderPageTaskReq::PageWaitTime},
  };
  // Returns a copy, so changing the result leaves the record as it was. An absent name and an
  // empty one both give "", and only IsSetAttachFileName() tells them apart.
  std::string GetAttachFileName() const { return AttachFileName.value_or(""); }
  bool IsSetAttachFileName() const { return AttachFileName.has_value(); }
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  // The unit is not part of the type or the key, so a caller has to know it before using the
  // number.
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  std::string String() const { return TextForm("AsyncSpiderPageTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// POST /async_no_limt_page_task
struct AsyncSpiderNoLimitPageTaskReq {
  int64_t TaskID = 0;
  // One text for the ids, where the other requests hold a single BizID. Nothing here splits it,
  // and an empty one is "" in JSON, not null, because it is not a list.
  std::string BizIds;
  std::optional<int32_t> PoolSize;
  std::optional<std::string> AttachFileName;
  std::optional<int32_t> PageWaitTime;
  // Not optional, unlike TimeOut in the epub request: there is no IsSetTimeOut() here, and the
  // record cannot tell a missing value from 0.
  int32_t TimeOut = 0;

  // The entries follow the member order. PoolSize stands before AttachFileName here, while
  // AsyncSpiderPageTaskReq has them the other way round.
  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &AsyncSpiderNoLimitPageTaskReq::TaskID},
      Field{"BizIds", "biz_ids", &AsyncSpiderNoLimitPageTaskReq::BizIds},
      Field{"PoolSize", "pool_size", &AsyncSpiderNoLimitPageTaskReq::PoolSize},
      Field{"AttachFileName", "attach_file_name", &AsyncSpiderNoLimitPageTaskReq::AttachFileName},
      Field{"PageWaitTime", "page_wait_time", &AsyncSpiderNoLimitPageTaskReq::PageWaitTime},
      Field{"TimeOut", "time_out", &AsyncSpiderNoLimitPageTaskReq::TimeOut},
  };
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  std::string GetAttachFileName() const { return AttachFileName.value_or(""); }
  bool IsSetAttachFileName() const { return AttachFileName.has_value(); }
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  std::string String() const { return TextForm("AsyncSpiderNoLimitPageTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// POST /async_spider_epub_task
struct AsyncSpiderEpubTaskReq {
  int64_t TaskID = 0;
  std::string BizID;
  // Plain texts, so an empty value is the only sign that AttachFileName or FileDir was not filled.
  std::string AttachFileName;
  std::string FileDir;
  // Absent is a state of its own here: the record stores no fallback path, and GetChromePath()
  // then gives "".
  std::optional<std::string> ChromePath;
  std::optional<int32_t> PoolSize;
  std::optional<int32_t> PageWaitTime;
  std::optional<int32_t> TimeOut;

  static constexpr std::tuple kFields{
      Field{"TaskID", "task_id", &AsyncSpiderEpubTaskReq::TaskID},
      Field{"BizID", "biz_id", &AsyncSpiderEpubTaskReq::BizID},
      Field{"AttachFileName", "attach_file_name", &AsyncSpiderEpubTaskReq::AttachFileName},
      Field{"FileDir", "file_dir", &AsyncSpiderEpubTaskReq::FileDir},
      Field{"ChromePath", "chrome_path", &AsyncSpiderEpubTaskReq::ChromePath},
      Field{"PoolSize", "pool_size", &AsyncSpiderEpubTaskReq::PoolSize},
      Field{"PageWaitTime", "page_wait_time", &AsyncSpiderEpubTaskReq::PageWaitTime},
      Field{"TimeOut", "time_out", &AsyncSpiderEpubTaskReq::TimeOut},
  };
  std::string GetChromePath() const { return ChromePath.value_or(""); }
  bool IsSetChromePath() const { return ChromePath.has_value(); }
  int32_t GetPoolSize() const { return PoolSize.value_or(0); }
  bool IsSetPoolSize() const { return PoolSize.has_value(); }
  int32_t GetPageWaitTime() const { return PageWaitTime.value_or(0); }
  bool IsSetPageWaitTime() const { return PageWaitTime.has_value(); }
  // A result of 0 can mean "not sent" or "sent as 0". Code that would take 0 as a real limit
  // should look at IsSetTimeOut() first.
  int32_t GetTimeOut() const { return TimeOut.value_or(0); }
  bool IsSetTimeOut() const { return TimeOut.has_value(); }
  std::string String() const { return TextForm("AsyncSpiderEpubTaskReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /download
struct DownFileReq {
  std::string FileName;

  static constexpr std::tuple kFields{Field{"FileName", "file_name", &DownFileReq::FileName}};
  std::string String() const { return TextForm("DownFileReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /hello
struct HelloReq {
  // The table is there although it is empty, so this record can go through TextForm and JsonOf
  // like those with fields.
  static constexpr std::tuple<> kFields{};
  std::string String() const { return TextForm("HelloReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// GET /all_tasks
struct GetAllTasksReq {
  static constexpr std::tuple<> kFields{};
  std::string String() const { return TextForm("GetAllTasksReq", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// Responses.

// The answer of the four synchronous runs (/task, /page_task and their workbook forms). Its text
// form is named after the first of them.
struct RunResp {
  // Results and TaskErrs are independent lists, so one answer can carry saved tables and errors
  // together. A filled TaskErrs alone does not mean that nothing was saved.
  std::vector<GenericSaveResult> Results;
  std::vector<TaskErr> TaskErrs;
  // Already formatted as text, so a client that wants a number has to parse it.
  std::string CostTime;

  static constexpr std::tuple kFields{
      Field{"Results", "results", &RunResp::Results},
      Field{"TaskErrs", "task_errs", &RunResp::TaskErrs},
      Field{"CostTime", "cost_time", &RunResp::CostTime},
  };
  // The four response names below are aliases of this one type, so they share this method and
  // print "SpiderTaskResp" whichever route answers. For the same reason functions cannot be
  // overloaded on two of them, and a member added for one appears in all four.
  std::string String() const { return TextForm("SpiderTaskResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

using SpiderTaskResp = RunResp;
using SpiderPageTaskResp = RunResp;
using SpiderTaskExcelResp = RunResp;
using SpiderPageTaskExcelResp = RunResp;

// Carries a message only, with no results or errors as in RunResp. The four async responses have
// the same single member but are separate types, so each prints its own name and can gain fields
// without touching the others.
struct AsyncSpiderTaskResp {
  std::string Msg;

  static constexpr std::tuple kFields{Field{"Msg", "msg", &AsyncSpiderTaskResp::Msg}};
  std::string String() const { return TextForm("AsyncSpiderTaskResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

struct AsyncSpiderPageTaskResp {
  std::string Msg;

  static constexpr std::tuple kFields{Field{"Msg", "msg", &AsyncSpiderPageTaskResp::Msg}};
  std::string String() const { return TextForm("AsyncSpiderPageTaskResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

struct AsyncSpiderNoLimitPageTaskResp {
  std::string Msg;

  static constexpr std::tuple kFields{Field{"Msg", "msg", &AsyncSpiderNoLimitPageTaskResp::Msg}};
  std::string String() const { return TextForm("AsyncSpiderNoLimitPageTaskResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

struct AsyncSpiderEpubTaskResp {
  std::string Msg;

  static constexpr std::tuple kFields{Field{"Msg", "msg", &AsyncSpiderEpubTaskResp::Msg}};
  std::string String() const { return TextForm("AsyncSpiderEpubTaskResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

struct HelloResp {
  std::string Data;

  static constexpr std::tuple kFields{Field{"Data", "data", &HelloResp::Data}};
  std::string String() const { return TextForm("HelloResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// The root of the task listing. The nesting is rows, then cells, then tasks, so reaching one
// TaskInfo takes three indexes: MultiRowTasks[r].DepthTasks[d].Tasks[t].
struct GetAllTasksResp {
  std::vector<RowTask> MultiRowTasks;
  // Stored, not computed: nothing here derives it from MultiRowTasks, so whoever fills the rows
  // must set it as well.
  int32_t MaxDepth = 0;

  static constexpr std::tuple kFields{
      Field{"MultiRowTasks", "multi_row_tasks", &GetAllTasksResp::MultiRowTasks},
      Field{"MaxDepth", "max_depth", &GetAllTasksResp::MaxDepth},
  };
  std::string String() const { return TextForm("GetAllTasksResp", *this); }
  Value ToValue() const { return JsonOf(*this); }
};

// The text form of a record that may be absent: "<nil>" for none.
template <typename R>
std::string String(const R* record) {
  // The null test comes first because calling a method through a null pointer is undefined. R is
  // deduced from the pointer type, so a bare nullptr does not compile; pass a typed pointer.
  return record == nullptr ? std::string("<nil>") : record->String();
}

}  // namespace trawlmate::biz::model::trawlmate
