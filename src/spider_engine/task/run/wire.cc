/*
 * Converts executions, errors, store results and rows to Value maps and back, and those maps to
 * MessagePack bytes. A sender encodes and then calls Pack; a receiver calls Unpack and then the
 * matching decoder. For a task DecodeTaskKey comes first, since DecodeTaskData fills a task that
 * already exists. Decoding is lenient: a missing or mistyped scalar takes its default, and
 * refusals are kept for bytes that do not unpack, task data or rows that are no map, and
 * executions without id or index path. The short keys are the format itself, so both sides must
 * use the same ones.
 */
#include "spider_engine/task/run/wire.h"

namespace trawlmate::spider_engine::task::run::wire {

namespace {

using chrome_action::model::conf::CookieConf;
using chrome_action::model::result::TableRows;

Value EncodeCookie(const CookieConf& c) {
  Value v = {{"name", c.Name}, {"value", c.Value}, {"domain", c.Domain}, {"path", c.Path}};
  // An unset flag or expiry is left out instead of being written as false or 0, so that
  // DecodeCookie can leave it unset too.
  if (c.Secure) v["secure"] = *c.Secure;
  if (c.Expires) v["expires"] = *c.Expires;
  return v;
}

CookieConf DecodeCookie(const Value& v) {
  CookieConf c;
  c.Name = Get<std::string>(v, "name");
  c.Value = Get<std::string>(v, "value");
  c.Domain = Get<std::string>(v, "domain");
  c.Path = Get<std::string>(v, "path");
  // Presence of the key decides, not its value: a null "expires" sets the field to 0, an absent
  // one leaves it unset.
  if (v.contains("secure")) c.Secure = Get<bool>(v, "secure");
  if (v.contains("expires")) c.Expires = Get<int64_t>(v, "expires");
  return c;
}

Value EncodeTableRows(const TableRows& rows) {
  Value v = Value::object();
  for (const auto& [table, list] : rows) {
    // The array is made before any row is added, so a table without rows still crosses as an empty
    // list.
    Value& out = v[table] = Value::array();
    for (const auto& row : list) out.push_back(Value(row));
  }
  return v;
}

TableRows DecodeTableRows(const Value& v) {
  TableRows rows;
  if (!v.is_object()) return rows;
  for (const auto& [table, list] : v.items()) {
    // The table is entered before its list is checked. {"a": [{"x": 1}, 5], "b": 3} gives "a" with
    // one row, the 5 being skipped, and "b" with none.
    auto& out = rows[table];
    if (!list.is_array()) continue;
    for (const auto& row : list) {
      if (row.is_object()) out.push_back(row.get<ValueMap>());
    }
  }
  return rows;
}

}  // namespace

// The result refers into v, or to a static null that outlives every call, so v must live as long
// as the reference is used; a temporary must not be passed if the reference is kept.
const Value& At(const Value& v, const char* key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string Pack(const Value& v) {
  // The string holds raw bytes, and an integer 0 packs as a zero byte, so its length must come
  // from size() and not from a terminator.
  std::vector<uint8_t> bytes = Value::to_msgpack(v);
  return std::string(bytes.begin(), bytes.end());
}

Result<Value> Unpack(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) {
    return Error::Of(ErrorKind::kMalformed, "a run message over the size limit");
  }
  // The two flags make the parser strict, so bytes left over after the value are refused, and make
  // it report failure as a discarded value instead of throwing.
  Value v = Value::from_msgpack(bytes.begin(), bytes.end(), true, false);
  if (v.is_discarded()) return Error::Of(ErrorKind::kMalformed, "a run message that does not unpack");
  return v;
}

Value EncodeTask(const model::SpiderTask& task) {
  Value v = {{"id", task.TaskId}, {"biz", task.BizId}, {"d", task.Depth}, {"idx", task.IndexArr}};
  // Each parent part is written when its pointer is set, even if it is empty, so the receiver can
  // tell "no cookies given" from "an empty cookie list".
  if (task.ParentCookies) {
    Value& cookies = v["ck"] = Value::array();
    for (const auto& c : *task.ParentCookies) cookies.push_back(EncodeCookie(c));
  }
  if (task.ParentExactFieldResult) {
    Value& fields = v["fr"] = Value::object();
    for (const auto& [table, values] : *task.ParentExactFieldResult) fields[table] = Value(values);
  }
  if (task.ParentExactListToRowResult) {
    Value& lists = v["lr"] = Value::array();
    for (const auto& rows : *task.ParentExactListToRowResult) lists.push_back(EncodeTableRows(rows));
  }
  return v;
}

Result<TaskKey> DecodeTaskKey(const Value& v) {
  TaskKey k;
  k.taskId = Get<int64_t>(v, "id");
  k.bizId = Get<std::string>(v, "biz");
  k.depth = Get<int32_t>(v, "d");
  k.indexArr = Get<std::vector<int>>(v, "idx");
  // Get gives 0 or an empty path for a missing or mistyped key, so this one test also catches
  // those and a v that is no map. {"id": 7, "d": 1} is refused for its empty index path.
  if (k.taskId == 0 || k.indexArr.empty()) {
    return Error::Of(ErrorKind::kMalformed, "an execution without its definition or index path");
  }
  return k;
}

Error DecodeTaskData(const Value& v, model::SpiderTask& task) {
  if (!v.is_object()) return Error::Of(ErrorKind::kMalformed, "an execution that is not a map");
  // A part that is absent or of the wrong kind leaves the task's own field untouched; it is not
  // reset.
  if (auto it = v.find("ck"); it != v.end() && it->is_array()) {
    auto cookies = std::make_shared<model::CookieList>();
    for (const auto& c : *it) cookies->push_back(DecodeCookie(c));
    task.ParentCookies = std::move(cookies);
  }
  if (auto it = v.find("fr"); it != v.end() && it->is_object()) {
    auto fields = std::make_shared<model::TableFieldMap>();
    for (const auto& [table, values] : it->items()) {
      if (values.is_object()) (*fields)[table] = values.get<ValueMap>();
    }
    task.ParentExactFieldResult = std::move(fields);
  }
  if (auto it = v.find("lr"); it != v.end() && it->is_array()) {
    auto lists = std::make_shared<model::TableRowsList>();
    for (const auto& rows : *it) lists->push_back(DecodeTableRows(rows));
    task.ParentExactListToRowResult = std::move(lists);
  }
  return Error();
}

Value EncodeError(const Error& err) {
  return {{"kind", static_cast<int>(err.kind())}, {"msg", err.message()}, {"http", err.http_status()}};
}

Error DecodeError(const Value& v) {
  const std::string msg = Get<std::string>(v, "msg");
  const int kind = Get<int>(v, "kind");
  // The HTTP kind is handled first because it is rebuilt from its status code, which Error::Of has
  // no argument for.
  if (static_cast<ErrorKind>(kind) == ErrorKind::kHttpStatus) {
    return Error::HttpStatus(Get<int>(v, "http"), msg);
  }
  // A number outside the known kinds keeps its message but loses its kind. The upper bound is
  // kDisallowed, so a kind added after it must move this bound or it arrives as a plain message.
  if (kind < 0 || kind > static_cast<int>(ErrorKind::kDisallowed)) return Error::Msg(msg);
  return Error::Of(static_cast<ErrorKind>(kind), msg);
}

Value EncodeStoreResult(const chrome_action::model::result::DataStoreResult& r) {
  Value v = Value::object();
  for (const auto& [table, t] : r.TableResultMap) {
    // A table with a null result is left out, so it is absent after decoding and not present with
    // zero counts.
    if (!t) continue;
    v[table] = {{"count", t->Count},
                {"needCreate", t->NeedCreateCount},
                {"created", t->SuccessCreateCount},
                {"failedCreate", t->FailedCreateFieldArr},
                {"needUpdate", t->NeedUpdateCount},
                {"updated", t->SuccessUpdateCount},
                {"failedUpdate", t->FailedUpdateFieldArr},
                {"errors", t->Errors}};
  }
  return v;
}

chrome_action::model::result::DataStoreResultPtr DecodeStoreResult(const Value& v) {
  auto r = chrome_action::model::result::NewDataStoreResult();
  if (!v.is_object()) return r;
  for (const auto& [table, t] : v.items()) {
    auto tr = chrome_action::model::result::NewTableStoreResult();
    tr->Count = Get<int64_t>(t, "count");
    tr->NeedCreateCount = Get<int64_t>(t, "needCreate");
    tr->SuccessCreateCount = Get<int64_t>(t, "created");
    tr->FailedCreateFieldArr = Get<std::vector<std::string>>(t, "failedCreate");
    tr->NeedUpdateCount = Get<int64_t>(t, "needUpdate");
    tr->SuccessUpdateCount = Get<int64_t>(t, "updated");
    tr->FailedUpdateFieldArr = Get<std::vector<std::string>>(t, "failedUpdate");
    for (const auto& e : Get<std::vector<std::string>>(t, "errors")) {
      dal::specific_table::model::AddStoreError(tr->Errors, e);
    }
    r->TableResultMap[table] = std::move(tr);
  }
  return r;
}

Value EncodeRows(const chrome_action::model::param::DataStoreParam& p) {
  return {{"id", p.TaskId},
          {"biz", p.BizId},
          {"d", p.Depth},
          {"rows", EncodeTableRows(p.TableRow)},
          {"uniq", p.TableUniqFieldMap},
          {"idx", p.IndexArr},
          {"without", p.RowsWithoutUniq}};
}

Result<chrome_action::model::param::DataStoreParamPtr> DecodeRows(const Value& v) {
  // Being no map is the one refusal here. Without "rows", At gives null and DecodeTableRows turns
  // that into no rows.
  if (!v.is_object()) return Error::Of(ErrorKind::kMalformed, "rows that are not a map");
  auto p = chrome_action::model::param::NewDataStoreParam(
      Get<int64_t>(v, "id"), Get<std::string>(v, "biz"), Get<int32_t>(v, "d"),
      DecodeTableRows(At(v, "rows")),
      Get<std::map<std::string, std::string>>(v, "uniq"), Get<std::vector<int>>(v, "idx"));
  p->RowsWithoutUniq = Get<std::map<std::string, int64_t>>(v, "without");
  return p;
}

}  // namespace trawlmate::spider_engine::task::run::wire
