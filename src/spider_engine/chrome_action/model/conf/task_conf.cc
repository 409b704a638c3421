/*
 * Turns the JSON text of a task definition into a TaskConf and derives from it the maps, viewport,
 * tab limit and context map that an execution needs. The scalar keys and the cookies are read
 * through StrictObject, which keeps the first mismatch as its error. The free-form parts are
 * checked only for their outer kind, then taken over as dynamic values. The order matters: the
 * document is parsed with integers kept apart from floats, the scalars are read, and only then are
 * the numbers of the free-form parts widened in place.
 */
#include "spider_engine/chrome_action/model/conf/task_conf.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/convert/convert.h"
#include "utils/strings/strings.h"

namespace trawlmate::spider_engine::chrome_action::model::conf {

using utils::strings::EqualFold;

namespace {

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

// The value under `key` (exact, else without regard to letter case), or nullptr when absent or
// null, as the JSON decoder matches keys.
template <typename V>
V* FindKey(V& obj, std::string_view key) {
  // An exact match wins wherever it stands; the scan runs only without one and stops at the first
  // key that differs in case alone.
  auto it = obj.find(key);
  V* hit = it != obj.end() ? &*it : nullptr;
  if (hit == nullptr) {
    for (auto& [k, v] : obj.items()) {
      if (EqualFold(k, key)) {
        hit = &v;
        break;
      }
    }
  }
  // The null test comes after the choice of key, so an exact key holding null hides a differently
  // cased one: {"url": null, "URL": "x"} reads as absent.
  return hit != nullptr && !hit->is_null() ? hit : nullptr;
}

// Strict decoding of one JSON object into fixed fields: the first failure stops the decode.
class StrictObject {
 public:
  // Keeps a reference to the object, which must outlive this reader. The path is put before the
  // key in error texts and so carries its own trailing dot.
  StrictObject(const Value& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const Value* Find(std::string_view key) const { return FindKey(obj_, key); }

  void Str(std::string_view key, std::string* out) {
    const Value* v = Find(key);
    // Once an error is kept, further reads leave their targets untouched, so a caller can chain
    // reads and test err() once at the end.
    if (v == nullptr || err_) return;
    if (!v->is_string()) return Fail(key, *v, "string");
    *out = v->get<std::string>();
  }
  void Bool(std::string_view key, std::optional<bool>* out) {
    const Value* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_boolean()) return Fail(key, *v, "bool");
    *out = v->get<bool>();
  }
  template <typename Int>
  void Integer(std::string_view key, Int* out, const char* type_name) {
    const Value* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_number()) return Fail(key, *v, type_name);
    // Refused even when the fraction is zero: 3.0 parses as a float and fails where 3 passes.
    if (v->is_number_float()) return Fail(key, *v, type_name, "number " + v->dump());
    // Non-negative numbers are compared as unsigned before the cast, so one too large cannot wrap
    // into a negative. For an int32 target, 3000000000 exceeds 2147483647 and fails.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return Fail(key, *v, type_name, "number " + v->dump());
      }
      *out = static_cast<Int>(u);
      return;
    }
    int64_t i = v->get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return Fail(key, *v, type_name, "number " + v->dump());
    }
    *out = static_cast<Int>(i);
  }
  template <typename Int>
  void Integer(std::string_view key, std::optional<Int>* out, const char* type_name) {
    if (Find(key) == nullptr || err_) return;
    // Decoded into a local first: after a failure it still holds 0, which must not pass for a
    // given value.
    Int v{};
    Integer(key, &v, type_name);
    if (!err_) *out = v;
  }
  void Float(std::string_view key, std::optional<double>* out) {
    const Value* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_number()) return Fail(key, *v, "float64");
    *out = v->get<double>();
  }

  const Error& err() const { return err_; }
  void Fail(std::string_view key, const Value& got, std::string_view want, std::string what = "") {
    // Keeps the first failure. Without a text in `what` the kind of the value is named, as in
    // "json: cannot unmarshal string into field cookies[0].expires of type int64".
    if (err_) return;
    if (what.empty()) what = KindName(got);
    err_ = Error::Fmt("json: cannot unmarshal {} into field {}{} of type {}", what, path_, key, want);
  }

 private:
  const Value& obj_;
  std::string path_;
  Error err_;
};

// Every number of a free-form part reads as a 64-bit float, as component configurations expect.
void NumbersToFloat(Value& v) {
  // Unsigned is tested first because the integer test holds for unsigned values too, and reading
  // one above the int64 range as signed would turn it negative. Integers beyond 2^53 lose
  // precision here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    v = static_cast<double>(v.get<int64_t>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) NumbersToFloat(child);
  }
}

Value CookieToValue(const CookieConf& c) {
  Value v = Value::object();
  v["name"] = c.Name;
  v["value"] = c.Value;
  v["domain"] = c.Domain;
  v["path"] = c.Path;
  // Written only when given, so that the reader of the map can still tell an absent flag from
  // false.
  if (c.Secure) v["secure"] = *c.Secure;
  if (c.Expires) v["expires"] = *c.Expires;
  return v;
}

}  // namespace

std::string ReplaceBizId(std::string_view url_template, std::string_view biz_id) {
  return utils::strings::ReplaceN(url_template, kBizIdPlaceholder, biz_id, 1);
}

void SubTaskConf::Decode(Decoder& d) {
  d.Field("task_id", &TaskId).Field("limit_num", &LimitNum).Field("use_parent_cookie", &UseParentCookie);
}

Result<TaskConf> TaskConf::FromJson(std::string_view json_text) {
  // Integers must stay integers at this point, since StrictObject::Integer refuses a number parsed
  // as a float.
  auto parsed = ParseJson(json_text, /*numbers_as_float=*/false);
  if (parsed.err) return parsed.err;
  Value& doc = parsed.value;
  if (!doc.is_object()) {
    // The bare text null is a valid definition with all defaults; any other non-object fails.
    if (doc.is_null()) return TaskConf{};
    return Error::Fmt("json: cannot unmarshal {} into value of type TaskConf", KindName(doc));
  }
  // A key newly read below must be added to this list too, or the audit takes it for unknown. It
  // runs before the reads, so a definition that fails in them has been audited already.
  KeyAudit::Record("", doc, {"task_id", "task_type", "describe", "biz_id", "url", "page_width",
                             "page_height", "page_scale", "tab_timeout", "host_concurrency",
                             "host_delay", "obey_robots", "cookies", "user_actions", "turn_page",
                             "data_store_conf"});
  TaskConf t;
  StrictObject o(doc, "");
  o.Integer("task_id", &t.TaskId, "int64");
  o.Integer("task_type", &t.TaskType, "int32");
  o.Str("describe", &t.Describe);
  o.Str("biz_id", &t.BizId);
  o.Str("url", &t.Url);
  o.Integer("page_width", &t.PageWidth, "int64");
  o.Integer("page_height", &t.PageHeight, "int64");
  o.Float("page_scale", &t.PageScale);
  o.Integer("tab_timeout", &t.TabTimeout, "int64");
  o.Integer("host_concurrency", &t.HostConcurrency, "int64");
  o.Float("host_delay", &t.HostDelay);
  o.Bool("obey_robots", &t.ObeyRobots);
  // With several faulty keys, the one reported is the first in the order of the reads above, not
  // in the order of the file.
  if (o.err()) return o.err();

  if (const Value* cookies = o.Find("cookies")) {
    if (!cookies->is_array()) {
      o.Fail("cookies", *cookies, "[]CookieConf");
      return o.err();
    }
    for (size_t i = 0; i < cookies->size(); ++i) {
      const Value& item = (*cookies)[i];
      CookieConf c;
      // A null element still adds a cookie with empty texts, so the list keeps the positions of
      // the file.
      if (!item.is_null()) {
        if (!item.is_object()) {
          o.Fail("cookies", item, "CookieConf");
          return o.err();
        }
        KeyAudit::Record("cookies[" + std::to_string(i) + "]", item,
                         {"name", "value", "domain", "path", "secure", "expires"});
        StrictObject co(item, "cookies[" + std::to_string(i) + "].");
        co.Str("name", &c.Name);
        co.Str("value", &c.Value);
        co.Str("domain", &c.Domain);
        co.Str("path", &c.Path);
        co.Bool("secure", &c.Secure);
        co.Integer("expires", &c.Expires, "int64");
        // Each cookie has its own reader, whose error `o` never sees, so it has to be tested here.
        if (co.err()) return co.err();
      }
      t.Cookies.push_back(std::move(c));
    }
  }

  // Found through the mutable document, because the widening and the moves below change it in
  // place.
  if (Value* actions = FindKey(doc, "user_actions")) {
    if (!actions->is_array()) {
      o.Fail("user_actions", *actions, "[]map[string]interface {}");
      return o.err();
    }
    for (auto& item : *actions) {
      if (!item.is_null() && !item.is_object()) {
        o.Fail("user_actions", item, "map[string]interface {}");
        return o.err();
      }
      NumbersToFloat(item);
      // A null action becomes an empty object and keeps its place. The element is moved out of the
      // document, so its numbers must be widened before this.
      t.UserActions.push_back(item.is_null() ? Value::object() : std::move(item));
    }
  }
  if (Value* turn = FindKey(doc, "turn_page")) {
    if (!turn->is_object()) {
      o.Fail("turn_page", *turn, "map[string]interface {}");
      return o.err();
    }
    NumbersToFloat(*turn);
    t.TurnPage = turn->get<ValueMap>();
  }
  if (Value* store = FindKey(doc, "data_store_conf")) {
    if (!store->is_object()) {
      o.Fail("data_store_conf", *store, "map[string]interface {}");
      return o.err();
    }
    NumbersToFloat(*store);
    // An empty object still engages the optional, unlike an absent key or null.
    t.DataStoreConf = store->get<ValueMap>();
  }
  return t;
}

utils::context_map::ContextMap TaskConf::GetContextMap(const std::string& biz_id, int32_t depth) const {
  namespace cm = utils::context_map;
  // The biz id is the caller's, not the BizId field of the definition.
  return cm::ContextMap{
      {cm::kTaskId, TaskId},
      {cm::kDescribe, Describe},
      {cm::kBizId, biz_id},
      {cm::kDepth, depth},
  };
}

Value TaskConf::PageScaleMap() const {
  Value m = Value::object();
  // The raw field goes out without the default: a page_width of 0 appears here as 0, while
  // ViewportWidth gives 1080.
  if (PageWidth) m["page_width"] = *PageWidth;
  if (PageHeight) m["page_height"] = *PageHeight;
  if (PageScale) m["page_scale"] = *PageScale;
  return m;
}

Value TaskConf::CookieMap() const {
  Value list = Value::array();
  for (const auto& c : Cookies) list.push_back(CookieToValue(c));
  return Value{{"cookies", std::move(list)}};
}

Value TaskConf::NavigateMap() const { return Value{{"url", Url}}; }

bool TaskConf::IsDynamic() const {
  if (TurnPage.empty()) return false;
  auto it = TurnPage.find("type");
  // The kind is tested before the text is taken, so a "type" that is a number gives false instead
  // of a conversion error.
  return it != TurnPage.end() && it->second.is_string() &&
         it->second.get<std::string>() == "single_page_turn";
}

int64_t TaskConf::ViewportWidth() const {
  return PageWidth && *PageWidth > 0 ? *PageWidth : kDefaultPageWidth;
}
int64_t TaskConf::ViewportHeight() const {
  return PageHeight && *PageHeight > 0 ? *PageHeight : kDefaultPageHeight;
}
double TaskConf::ViewportScale() const {
  return PageScale && *PageScale > 0 ? *PageScale : kDefaultPageScale;
}

utils::clock::Duration TaskConf::TabLimit(utils::clock::Duration fallback) const {
  if (!TabTimeout || *TabTimeout <= 0) return fallback;
  const auto fallbackSeconds = std::chrono::duration_cast<std::chrono::seconds>(fallback).count();
  // Compared as plain counts, so a huge tab_timeout is never converted to a duration, which could
  // overflow. With a fallback of 120 seconds, 30 gives 30 seconds, while 300 gives the fallback.
  if (*TabTimeout >= fallbackSeconds) return fallback;
  return std::chrono::seconds(*TabTimeout);
}

void TaskConf::SetSubTaskIds(std::vector<int64_t> ids) {
  if (ids.empty()) return;
  std::stable_sort(ids.begin(), ids.end());
  SubTaskIds = std::move(ids);
}

std::optional<std::string> TaskConf::DataStoreTypeText() const {
  if (!DataStoreConf) return std::nullopt;
  auto it = DataStoreConf->find("type");
  if (it == DataStoreConf->end()) return std::nullopt;
  // The free-form value need not be a string, hence the conversion; IsDynamic, by contrast,
  // accepts only a real string.
  return utils::convert::ToAny<std::string>(it->second);
}

}  // namespace trawlmate::spider_engine::chrome_action::model::conf
