/*
 * Renders the records of the crawling API in two forms: a one-line text and a JSON Value. Each
 * String() feeds its members to the Fields builder and wraps the result with Named, while each
 * ToValue() builds an object whose list and optional members pass through the Json overloads.
 * Nested records recurse, so a list in an outer record calls String() or ToValue() on its
 * elements. The forms differ on emptiness: an empty list is [] in the text but null in JSON, and
 * an absent optional is <nil> in the text but null in JSON. The records are only read, and no
 * state is kept between calls.
 */
#include "biz/model/trawlmate/trawlmate.h"

#include <type_traits>

namespace trawlmate::biz::model::trawlmate {

namespace {

// Writes "{Name:value Name:value}" of one record.
class Fields {
 public:
  // Returns *this so that calls chain on a temporary Fields, and the fields come out in call
  // order. The type of v picks the Append overload at compile time.
  template <typename T>
  Fields& Add(const char* name, const T& v) {
    // Length 1 means that only the opening brace is there, so the first field gets no space before
    // it. Adding A=1 and B=2 goes from "{" to "{A:1" and then to "{A:1 B:2".
    out_ += out_.size() == 1 ? "" : " ";
    out_ += name;
    out_ += ':';
    Append(v);
    return *this;
  }
  // Adds the closing brace to a copy, so out_ itself stays open. The returned string is
  // independent of the temporary Fields that the chain was built on. Without any Add the result is
  // "{}".
  std::string Done() { return out_ + "}"; }

 private:
  // Text goes in without quotes or escapes, so a space or brace inside a value looks like
  // structure. The result is for reading, not for parsing back.
  void Append(const std::string& v) { out_ += v; }
  void Append(int64_t v) { out_ += std::to_string(v); }
  void Append(int32_t v) { out_ += std::to_string(v); }
  // Unwraps the value and dispatches again on the inner type. An optional holding 0 therefore
  // prints 0, and one holding an empty text prints nothing after the colon; only an absent value
  // prints <nil>.
  template <typename T>
  void Append(const std::optional<T>& v) {
    if (v) {
      Append(*v);
    } else {
      out_ += "<nil>";
    }
  }
  // Elements go back through the overload set, so lists of texts and lists of records share this
  // loop. The texts a and b give [a b], and an empty list gives [].
  template <typename T>
  void Append(const std::vector<T>& list) {
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ' ';
      Append(list[i]);
    }
    out_ += ']';
  }
  // A nested record.
  template <typename T, typename = decltype(std::declval<const T&>().ToValue())>
  void Append(const T& record) {
    // Only types with a ToValue() get here: the defaulted template parameter drops this overload
    // for the others, which keeps it from competing for lists and optionals. String() of the
    // nested record may itself come back here for deeper records.
    std::string s = record.String();
    // "Name({...})" -> "{...}"
    size_t open = s.find('(');
    // Cuts the name and its parentheses. For "CellTask({Tasks:[]})" the size is 20 and open is 8,
    // so 10 characters from index 9 remain: "{Tasks:[]}". The first '(' is the right one because
    // the record name comes first and has none; parentheses inside field values come later and do
    // no harm.
    out_ += s.substr(open + 1, s.size() - open - 2);
  }

  // Must start as exactly one character, since Add reads length 1 as "no field yet".
  std::string out_ = "{";
};

// Gives "HelloReq({})" for a record without fields. The nested Append relies on this shape, one
// '(' after the name and one ')' at the end, so the two must change together.
std::string Named(const char* name, std::string fields) {
  return std::string(name) + "(" + fields + ")";
}

// The two scalar overloads must stay above the optional one. Its call to Json(*v) has a
// std::string or an int32_t as argument, and argument-dependent lookup does not search this
// namespace for those, so only overloads declared earlier are found.
Value Json(const std::string& v) { return v; }
Value Json(int32_t v) { return v; }
// An absent value becomes an explicit null, so the key stays in the object. A present 0 or empty
// text stays 0 or "".
template <typename T>
Value Json(const std::optional<T>& v) {
  return v ? Json(*v) : Value(nullptr);
}
// Takes lists of std::string or of records with a ToValue(). A list of another element type, such
// as int32_t, does not compile, because the else branch below calls a method on the element.
template <typename T>
Value Json(const std::vector<T>& list) {
  // Leaves before the array is made, so readers of the JSON must expect null, not [], for a list
  // without elements.
  if (list.empty()) return nullptr;
  Value out = Value::array();
  for (const auto& e : list) {
    // Has to be decided at compile time: a plain if would also compile e.ToValue() for std::string
    // and fail.
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(e);
    } else {
      out.push_back(e.ToValue());
    }
  }
  return out;
}

// Reads the three members by name, so it fits any type that has them. The record name is a
// parameter because the template cannot get it from Resp.
template <typename Resp>
std::string RunRespString(const char* name, const Resp& r) {
  return Named(name, Fields()
                         .Add("Results", r.Results)
                         .Add("TaskErrs", r.TaskErrs)
                         .Add("CostTime", r.CostTime)
                         .Done());
}
// CostTime is a text and goes in unchanged, as "" when nothing was set. A run without errors gives
// task_errs as null.
template <typename Resp>
Value RunRespValue(const Resp& r) {
  return Value::object(
      {{"results", Json(r.Results)}, {"task_errs", Json(r.TaskErrs)}, {"cost_time", r.CostTime}});
}

// Serves the requests that name one TaskID and one BizID. TaskID 7, BizID b1 and no PoolSize under
// the name SpiderTaskReq give "SpiderTaskReq({TaskID:7 BizID:b1 PoolSize:<nil>})".
template <typename Req>
std::string TaskReqString(const char* name, const Req& r) {
  return Named(
      name,
      Fields().Add("TaskID", r.TaskID).Add("BizID", r.BizID).Add("PoolSize", r.PoolSize).Done());
}
// The same request as in the text example gives task_id 7, biz_id "b1" and pool_size null. Only
// PoolSize needs Json, because the other two members are never absent.
template <typename Req>
Value TaskReqValue(const Req& r) {
  return Value::object(
      {{"task_id", r.TaskID}, {"biz_id", r.BizID}, {"pool_size", Json(r.PoolSize)}});
}

// Serves the requests that select a page range instead of a BizID. TaskID 7, PageStart 1, Limit 20
// and PoolSize 4 give "{TaskID:7 PageStart:1 Limit:20 PoolSize:4}" inside the name and
// parentheses.
template <typename Req>
std::string PageReqString(const char* name, const Req& r) {
  return Named(name, Fields()
                         .Add("TaskID", r.TaskID)
                         .Add("PageStart", r.PageStart)
                         .Add("Limit", r.Limit)
                         .Add("PoolSize", r.PoolSize)
                         .Done());
}
// PageStart and Limit are plain numbers, so an unset one appears as 0 and not as null.
template <typename Req>
Value PageReqValue(const Req& r) {
  return Value::object({{"task_id", r.TaskID},
                        {"page_start", r.PageStart},
                        {"limit", r.Limit},
                        {"pool_size", Json(r.PoolSize)}});
}

}  // namespace

std::string GenericSaveResult::String() const {
  return Named("GenericSaveResult", Fields()
                                        .Add("TableName", TableName)
                                        .Add("Count", Count)
                                        .Add("NeedCreateCount", NeedCreateCount)
                                        .Add("SuccessCreateCount", SuccessCreateCount)
                                        .Add("FailedCreateUniqIds", FailedCreateUniqIds)
                                        .Add("NeedUpdateCount", NeedUpdateCount)
                                        .Add("SuccessUpdateCount", SuccessUpdateCount)
                                        .Add("FailedUpdateUniqIds", FailedUpdateUniqIds)
                                        .Done());
}
// The counts are copied as stored, with no check against the id lists. If no creation failed,
// failed_create_uniq_ids is null, not an empty array.
Value GenericSaveResult::ToValue() const {
  return Value::object({{"table_name", TableName},
                        {"count", Count},
                        {"need_create_count", NeedCreateCount},
                        {"success_create_count", SuccessCreateCount},
                        {"failed_create_uniq_ids", Json(FailedCreateUniqIds)},
                        {"need_update_count", NeedUpdateCount},
                        {"success_update_count", SuccessUpdateCount},
                        {"failed_update_uniq_ids", Json(FailedUpdateUniqIds)}});
}

// BizID b1, Depth 2 and the messages x and y give "BizError({BizID:b1 Depth:2 ErrMsgs:[x y]})".
std::string BizError::String() const {
  return Named("BizError",
               Fields().Add("BizID", BizID).Add("Depth", Depth).Add("ErrMsgs", ErrMsgs).Done());
}
Value BizError::ToValue() const {
  return Value::object({{"biz_id", BizID}, {"depth", Depth}, {"err_msgs", Json(ErrMsgs)}});
}

// The nested errors lose their record name: with TaskID 7 and the BizError of the example above,
// the text is "TaskErr({TaskID:7 BizErrs:[{BizID:b1 Depth:2 ErrMsgs:[x y]}]})".
std::string TaskErr::String() const {
  return Named("TaskErr", Fields().Add("TaskID", TaskID).Add("BizErrs", BizErrs).Done());
}
Value TaskErr::ToValue() const {
  return Value::object({{"task_id", TaskID}, {"biz_errs", Json(BizErrs)}});
}

std::string TaskInfo::String() const {
  return Named("TaskInfo", Fields()
                               .Add("TaskID", TaskID)
                               .Add("TaskType", TaskType)
                               .Add("BizID", BizID)
                               .Add("ChildTasks", ChildTasks)
                               .Add("Describe", Describe)
                               .Add("StoreAs", StoreAs)
                               .Done());
}
// ChildTasks is a text, not a list, so it bypasses Json and an empty one is "" where an empty list
// would be null.
Value TaskInfo::ToValue() const {
  return Value::object({{"task_id", TaskID},
                        {"task_type", TaskType},
                        {"biz_id", BizID},
                        {"child_tasks", ChildTasks},
                        {"describe", Describe},
                        {"store_as", StoreAs}});
}

std::string CellTask::String() const {
  return Named("CellTask", Fields().Add("Tasks", Tasks).Done());
}
Value CellTask::ToValue() const { return Value::object({{"tasks", Json(Tasks)}}); }

std::string RowTask::String() const {
  return Named("RowTask", Fields().Add("DepthTasks", DepthTasks).Done());
}
// Starts a descent of three levels: Json calls CellTask::ToValue for each cell, which calls
// TaskInfo::ToValue for each task. A row with one empty cell gives depth_tasks as an array holding
// one object whose tasks is null.
Value RowTask::ToValue() const { return Value::object({{"depth_tasks", Json(DepthTasks)}}); }

std::string SpiderTaskReq::String() const { return TaskReqString("SpiderTaskReq", *this); }
Value SpiderTaskReq::ToValue() const { return TaskReqValue(*this); }
std::string SpiderTaskExcelReq::String() const {
  return TaskReqString("SpiderTaskExcelReq", *this);
}
Value SpiderTaskExcelReq::ToValue() const { return TaskReqValue(*this); }
std::string AsyncSpiderTaskReq::String() const {
  return TaskReqString("AsyncSpiderTaskReq", *this);
}
Value AsyncSpiderTaskReq::ToValue() const { return TaskReqValue(*this); }

std::string SpiderPageTaskReq::String() const { return PageReqString("SpiderPageTaskReq", *this); }
Value SpiderPageTaskReq::ToValue() const { return PageReqValue(*this); }
std::string SpiderPageTaskExcelReq::String() const {
  return PageReqString("SpiderPageTaskExcelReq", *this);
}
Value SpiderPageTaskExcelReq::ToValue() const { return PageReqValue(*this); }

// Written out instead of using PageReqString because this request also carries AttachFileName and
// PageWaitTime.
std::string AsyncSpiderPageTaskReq::String() const {
  return Named("AsyncSpiderPageTaskReq", Fields()
                                             .Add("TaskID", TaskID)
                                             .Add("PageStart", PageStart)
                                             .Add("Limit", Limit)
                                             .Add("AttachFileName", AttachFileName)
                                             .Add("PoolSize", PoolSize)
                                             .Add("PageWaitTime", PageWaitTime)
                                             .Done());
}
Value AsyncSpiderPageTaskReq::ToValue() const {
  return Value::object({{"task_id", TaskID},
                        {"page_start", PageStart},
                        {"limit", Limit},
                        {"attach_file_name", Json(AttachFileName)},
                        {"pool_size", Json(PoolSize)},
                        {"page_wait_time", Json(PageWaitTime)}});
}

std::string AsyncSpiderNoLimitPageTaskReq::String() const {
  return Named("AsyncSpiderNoLimitPageTaskReq", Fields()
                                                    .Add("TaskID", TaskID)
                                                    .Add("BizIds", BizIds)
                                                    .Add("PoolSize", PoolSize)
                                                    .Add("AttachFileName", AttachFileName)
                                                    .Add("PageWaitTime", PageWaitTime)
                                                    .Add("TimeOut", TimeOut)
                                                    .Done());
}
// time_out goes in as a plain number, while in the epub request below the same key can be null,
// since only there the member is optional.
Value AsyncSpiderNoLimitPageTaskReq::ToValue() const {
  return Value::object({{"task_id", TaskID},
                        {"biz_ids", BizIds},
                        {"pool_size", Json(PoolSize)},
                        {"attach_file_name", Json(AttachFileName)},
                        {"page_wait_time", Json(PageWaitTime)},
                        {"time_out", TimeOut}});
}

std::string AsyncSpiderEpubTaskReq::String() const {
  return Named("AsyncSpiderEpubTaskReq", Fields()
                                             .Add("TaskID", TaskID)
                                             .Add("BizID", BizID)
                                             .Add("AttachFileName", AttachFileName)
                                             .Add("FileDir", FileDir)
                                             .Add("ChromePath", ChromePath)
                                             .Add("PoolSize", PoolSize)
                                             .Add("PageWaitTime", PageWaitTime)
                                             .Add("TimeOut", TimeOut)
                                             .Done());
}
// Here attach_file_name is a plain text, so it is "" when empty; in the two page requests above it
// is optional and can be null.
Value AsyncSpiderEpubTaskReq::ToValue() const {
  return Value::object({{"task_id", TaskID},
                        {"biz_id", BizID},
                        {"attach_file_name", AttachFileName},
                        {"file_dir", FileDir},
                        {"chrome_path", Json(ChromePath)},
                        {"pool_size", Json(PoolSize)},
                        {"page_wait_time", Json(PageWaitTime)},
                        {"time_out", Json(TimeOut)}});
}

std::string DownFileReq::String() const {
  return Named("DownFileReq", Fields().Add("FileName", FileName).Done());
}
Value DownFileReq::ToValue() const { return Value::object({{"file_name", FileName}}); }

std::string HelloReq::String() const { return Named("HelloReq", Fields().Done()); }
// A record without fields still gives an object, here one with no keys.
Value HelloReq::ToValue() const { return Value::object(); }
std::string GetAllTasksReq::String() const { return Named("GetAllTasksReq", Fields().Done()); }
Value GetAllTasksReq::ToValue() const { return Value::object(); }

std::string SpiderTaskResp::String() const { return RunRespString("SpiderTaskResp", *this); }
Value SpiderTaskResp::ToValue() const { return RunRespValue(*this); }
std::string SpiderPageTaskResp::String() const {
  return RunRespString("SpiderPageTaskResp", *this);
}
Value SpiderPageTaskResp::ToValue() const { return RunRespValue(*this); }
std::string SpiderTaskExcelResp::String() const {
  return RunRespString("SpiderTaskExcelResp", *this);
}
Value SpiderTaskExcelResp::ToValue() const { return RunRespValue(*this); }
std::string SpiderPageTaskExcelResp::String() const {
  return RunRespString("SpiderPageTaskExcelResp", *this);
}
Value SpiderPageTaskExcelResp::ToValue() const { return RunRespValue(*this); }

std::string AsyncSpiderTaskResp::String() const {
  return Named("AsyncSpiderTaskResp", Fields().Add("Msg", Msg).Done());
}
Value AsyncSpiderTaskResp::ToValue() const { return Value::object({{"msg", Msg}}); }
std::string AsyncSpiderPageTaskResp::String() const {
  return Named("AsyncSpiderPageTaskResp", Fields().Add("Msg", Msg).Done());
}
Value AsyncSpiderPageTaskResp::ToValue() const { return Value::object({{"msg", Msg}}); }
std::string AsyncSpiderNoLimitPageTaskResp::String() const {
  return Named("AsyncSpiderNoLimitPageTaskResp", Fields().Add("Msg", Msg).Done());
}
Value AsyncSpiderNoLimitPageTaskResp::ToValue() const { return Value::object({{"msg", Msg}}); }
std::string AsyncSpiderEpubTaskResp::String() const {
  return Named("AsyncSpiderEpubTaskResp", Fields().Add("Msg", Msg).Done());
}
Value AsyncSpiderEpubTaskResp::ToValue() const { return Value::object({{"msg", Msg}}); }

std::string HelloResp::String() const {
  return Named("HelloResp", Fields().Add("Data", Data).Done());
}
Value HelloResp::ToValue() const { return Value::object({{"data", Data}}); }

std::string GetAllTasksResp::String() const {
  return Named("GetAllTasksResp",
               Fields().Add("MultiRowTasks", MultiRowTasks).Add("MaxDepth", MaxDepth).Done());
}
// With one row that has no cells and MaxDepth 3, multi_row_tasks is an array of one object whose
// depth_tasks is null, and max_depth is 3. With no rows at all, multi_row_tasks itself is null.
Value GetAllTasksResp::ToValue() const {
  return Value::object({{"multi_row_tasks", Json(MultiRowTasks)}, {"max_depth", MaxDepth}});
}

}  // namespace trawlmate::biz::model::trawlmate
