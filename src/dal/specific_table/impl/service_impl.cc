#include "dal/specific_table/impl/service_impl.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "client/log.h"
#include "utils/convert/convert.h"

namespace trawlmate::dal::specific_table {

std::string KeyText(const Value& v) {
  // Booleans are written as 1 and 0, so that is how they are found again.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  auto s = utils::convert::ToStringE(v);
  if (s.ok()) return std::move(s.value);
  return MarshalJson(v);
}

Service* GetService() {
  static std::mutex mu;
  static Service* service = nullptr;
  std::lock_guard lock(mu);
  if (service == nullptr) {
    client::DBHandle h = client::GetDB();
    // Lives for the whole process, like the handle it wraps.
    service = new impl::ServiceImpl(h.db, h.db == nullptr ? h.err : Error());
  }
  return service;
}

namespace impl {

namespace {

// The existence query asks about this many distinct keys per statement at most.
constexpr size_t kKeysPerLookup = 500;
// A prepared statement takes at most this many placeholders; longer inserts are sent in parts.
constexpr size_t kMaxPlaceholders = 65535;

Value ValueList(const std::vector<Value>& values) { return Value(values); }

}  // namespace

ServiceImpl::ServiceImpl(client::DB* db, Error open_err) : db_(db), open_err_(std::move(open_err)) {
  if (db_ == nullptr && !open_err_) open_err_ = Error::Msg("the database handle is not available");
}

Result<ServiceImpl::Existence> ServiceImpl::findNotExitByUniqField(
    const std::string& table, const std::string& uniqField, const std::vector<Value>& values) {
  // Keys are matched by the server, one lookup per distinct key (SELECT i, key ... WHERE key = ?,
  // joined by UNION ALL), so that a key counts as existing exactly when the column's collation
  // holds it equal to a stored one: other letter case, trailing spaces, folded accents or emoji.
  // Matching the returned values by text on our side would miss those, and the insert's
  // duplicate-key clause would then overwrite the stored row.
  std::vector<std::string> keys;
  std::unordered_map<std::string, size_t> keyIndex;
  for (const Value& v : values) {
    std::string text = KeyText(v);
    if (keyIndex.emplace(text, keys.size()).second) keys.push_back(std::move(text));
  }
  std::vector<bool> keyFound(keys.size(), false);
  std::unordered_set<std::string> storedSeen;
  Existence out;
  // Each branch: SELECT <key's index>,`key` FROM `table` WHERE `key`=?
  const std::string branch = "," + client::QuoteIdent(uniqField) + " FROM " + client::QuoteIdent(table) +
                             " WHERE " + client::QuoteIdent(uniqField) + "=?";
  for (size_t start = 0; start < keys.size(); start += kKeysPerLookup) {
    size_t n = std::min(kKeysPerLookup, keys.size() - start);
    std::string sql;
    std::vector<Value> params;
    params.reserve(n);
    for (size_t i = start; i < start + n; ++i) {
      sql += i > start ? " UNION ALL SELECT " : "SELECT ";
      sql += std::to_string(i);
      sql += branch;
      params.emplace_back(keys[i]);
    }
    auto rows = db_ == nullptr ? Result<client::Rows>(open_err_) : db_->Query(sql, params);
    if (!rows.ok()) {
      client::Default().Error(fmt::format("[findNotExitByUniqField] find error:[{}]", rows.err.message()));
      return rows.err;
    }
    for (auto& r : rows.value.rows) {
      if (r.size() < 2 || !r[0] || !r[1]) continue;
      keyFound.at(std::stoull(*r[0])) = true;
      // One entry per stored row, however many of the keys matched it.
      if (storedSeen.insert(*r[1]).second) out.exist.emplace_back(std::move(*r[1]));
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keyFound[i]) out.existKeys.insert(keys[i]);
  }
  for (const Value& v : values) {
    if (!out.existKeys.contains(KeyText(v))) out.notExist.push_back(v);
  }
  return out;
}

std::vector<Value> ServiceImpl::updateByMap(const std::string& table, const std::string& uniqField,
                                            const std::unordered_set<std::string>& existKeys,
                                            const std::vector<std::string>& updateFields,
                                            const std::vector<ValueMap>& rows,
                                            std::vector<std::string>& errors) {
  std::unordered_set<std::string> fields(updateFields.begin(), updateFields.end());

  // The rows to update, each with its statement.
  struct Update {
    const ValueMap* row;
    const Value* key;
    std::string sql;
    std::vector<Value> params;
  };
  std::vector<Update> updates;
  for (const ValueMap& row : rows) {
    auto key = row.find(uniqField);
    if (key == row.end() || row.size() <= 1) continue;
    std::string keyText = KeyText(key->second);
    if (!existKeys.contains(keyText)) continue;
    Update u{&row, &key->second, "UPDATE " + client::QuoteIdent(table) + " SET ", {}};
    bool any = false;
    for (const auto& [col, v] : row) {
      if (!fields.contains(col)) continue;
      if (any) u.sql += ',';
      u.sql += client::QuoteIdent(col);
      u.sql += "=?";
      u.params.push_back(v);
      any = true;
    }
    if (!any) continue;  // nothing of this row is to be written on update
    u.sql += " WHERE " + client::QuoteIdent(uniqField) + "=?";
    u.params.emplace_back(std::move(keyText));
    updates.push_back(std::move(u));
  }
  if (updates.empty()) return {};

  auto logFailure = [&](const Update& u, const std::string& message) {
    model::AddStoreError(errors, message);
    client::Default().Error(fmt::format("[specific_table.updateByMap] error:[{}]", message),
                            {{"table", table}, {"conField", uniqField}, {"conValue", *u.key}, {"valueMap", Value(*u.row)}});
  };
  // All updates of a call share one transaction: one commit instead of one per row. A statement
  // that fails marks only its row; a transaction that is lost or not committed marks every row.
  std::vector<bool> ok(updates.size(), false);
  Error txErr = db_ == nullptr ? open_err_ : db_->Transaction([&](client::Session& s) -> Error {
    for (size_t i = 0; i < updates.size() && !s.Broken(); ++i) {
      auto r = s.Exec(updates[i].sql, updates[i].params);
      if (r.ok()) {
        ok[i] = true;
      } else {
        logFailure(updates[i], r.err.message());
      }
    }
    return Error();
  });
  std::vector<Value> failed;
  for (size_t i = 0; i < updates.size(); ++i) {
    if (txErr && ok[i]) logFailure(updates[i], txErr.message());
    if (txErr || !ok[i]) failed.push_back(*updates[i].key);
  }
  return failed;
}

Error ServiceImpl::createByMap(const std::string& table, const std::string& uniqField,
                               const std::vector<Value>& notExist,
                               const std::vector<std::string>& createFields,
                               const std::vector<ValueMap>& rows) {
  std::unordered_set<std::string> want;
  for (const Value& v : notExist) want.insert(KeyText(v));
  std::vector<const ValueMap*> selected;
  std::set<std::string> columns;
  for (const ValueMap& row : rows) {
    auto key = row.find(uniqField);
    if (key == row.end() || row.size() <= 1 || !want.contains(KeyText(key->second))) continue;
    selected.push_back(&row);
    for (const auto& kv : row) columns.insert(kv.first);
  }
  if (selected.empty()) {
    Value newValueArr = Value::array();
    client::Default().Error("[specific_table.createByMap] newValueArr is empty",
                            {{"table", table},
                             {"conField", uniqField},
                             {"conValues", ValueList(notExist)},
                             {"updateFields", Value(createFields)},
                             {"valueArr", Value(rows)},
                             {"newValueArr", newValueArr}});
    return Error();
  }

  std::string head = "INSERT INTO " + client::QuoteIdent(table) + " (";
  std::string rowMarks = "(";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) head += ',';
    head += client::QuoteIdent(c);
    rowMarks += first ? "?" : ",?";
    first = false;
  }
  head += ") VALUES ";
  rowMarks += ")";
  // Only columns that the statement writes are copied from the attempted row: a create field
  // that no row carries keeps the stored value instead of being reset to its default.
  std::string onDup;
  for (const auto& f : createFields) {
    if (!columns.contains(f)) continue;
    std::string q = client::QuoteIdent(f);
    if (!onDup.empty()) onDup += ',';
    onDup += fmt::format("{}=VALUES({})", q, q);
  }
  if (onDup.empty()) {
    std::string q = client::QuoteIdent(uniqField);
    onDup = q + "=" + q;
  }
  onDup = " ON DUPLICATE KEY UPDATE " + onDup;

  const size_t perStatement = std::max<size_t>(1, kMaxPlaceholders / columns.size());
  Error err;
  for (size_t start = 0; start < selected.size() && !err; start += perStatement) {
    size_t n = std::min(perStatement, selected.size() - start);
    std::string sql = head;
    sql.reserve(head.size() + n * (rowMarks.size() + 1) + onDup.size());
    std::vector<Value> params;
    params.reserve(n * columns.size());
    for (size_t i = 0; i < n; ++i) {
      if (i) sql += ',';
      sql += rowMarks;
      const ValueMap& row = *selected[start + i];
      for (const auto& c : columns) {
        auto it = row.find(c);
        params.push_back(it == row.end() ? Value() : it->second);
      }
    }
    sql += onDup;
    auto r = db_ == nullptr ? Result<uint64_t>(open_err_) : db_->Exec(sql, params);
    if (!r.ok()) err = r.err;
  }
  if (err) {
    Value newValueArr = Value::array();
    for (const ValueMap* row : selected) newValueArr.push_back(Value(*row));
    client::Default().Error(fmt::format("[specific_table.createByMap] error:[{}]", err.message()),
                            {{"table", table}, {"conField", uniqField}, {"newValueArr", newValueArr}});
  }
  return err;
}

Result<model::InsertOrUpdateRespPtr> ServiceImpl::InsertOrUpdate(const model::InsertOrUpdateReq* req) {
  if (req == nullptr || req->ValueArr.empty()) return Error::Msg("[specific_table] invalid param");

  std::vector<Value> keys;
  keys.reserve(req->ValueArr.size());
  for (const ValueMap& row : req->ValueArr) {
    auto it = row.find(req->UniqField);
    if (it != row.end()) keys.push_back(it->second);
  }
  auto resp = model::NewInsertOrUpdateResp();
  resp->Count = static_cast<int64_t>(keys.size());
  if (keys.empty()) return resp;

  auto found = findNotExitByUniqField(req->TableName, req->UniqField, keys);
  if (!found.ok()) {
    client::Default().Error(fmt::format("[specific_table] FindNotExitField error:[{}]", found.err.message()),
                            {{"table", req->TableName},
                             {"uniqField", req->UniqField},
                             {"values", ValueList(keys)}});
    return found.err;
  }
  const auto& notExist = found.value.notExist;
  const auto& exist = found.value.exist;
  resp->NeedCreateCount = static_cast<int64_t>(notExist.size());
  resp->NeedUpdateCount = static_cast<int64_t>(exist.size());

  if (!exist.empty() && !req->UpdateFields.empty()) {
    auto failed = updateByMap(req->TableName, req->UniqField, found.value.existKeys,
                              req->UpdateFields, req->ValueArr, resp->Errors);
    resp->SuccessUpdateCount = resp->NeedUpdateCount - static_cast<int64_t>(failed.size());
    resp->FailedUpdateFieldArr = std::move(failed);
  }

  if (!notExist.empty() && !req->CreateFields.empty()) {
    // The second existence query alone decides what counts as created; the insert's error says
    // why the rows still missing are.
    Error created =
        createByMap(req->TableName, req->UniqField, notExist, req->CreateFields, req->ValueArr);
    auto again = findNotExitByUniqField(req->TableName, req->UniqField, notExist);
    if (!again.ok()) {
      client::Default().Error(fmt::format("[specific_table] again FindNotExitField error:[{}]", again.err.message()));
      model::AddStoreError(resp->Errors, again.err.message());
    } else {
      if (created && !again.value.notExist.empty()) {
        model::AddStoreError(resp->Errors, created.message());
      }
      resp->SuccessCreateCount =
          static_cast<int64_t>(notExist.size()) - static_cast<int64_t>(again.value.notExist.size());
      resp->FailedCreateFieldArr = std::move(again.value.notExist);
    }
  }
  return resp;
}

}  // namespace impl
}  // namespace trawlmate::dal::specific_table
