// What the API records are made of: each record lists its fields once, in `kFields`, a tuple of
// `Field`s in declaration order. The text form, the JSON form and the binding of a request all
// walk that table, so a field is added or renamed in one place.
//
// A plain field is required when bound; a `std::optional` one may be absent. Field types are
// int32_t, int64_t, std::string, optionals of these, lists of texts and lists of records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::biz::model::trawlmate {

// One field: its record field name (shown by the text form and in binding messages), its JSON and
// query key, and the member.
template <typename R, typename T>
struct Field {
  const char* name;
  const char* key;
  T R::*member;
};
template <typename R, typename T>
Field(const char*, const char*, T R::*) -> Field<R, T>;

template <typename R>
concept Record = requires { std::tuple_size<decltype(R::kFields)>::value; };

// Calls fn(field, member) for every field of `record` in table order.
template <typename R, typename Fn>
  requires Record<std::remove_const_t<R>>
void ForEachField(R& record, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field, record.*field.member), ...); },
             std::remove_const_t<R>::kFields);
}

// The text form: "{Name:value Name:value}", an absent optional as "<nil>", a list as [a b], a
// text unquoted, a nested record without its name.
inline void AppendText(std::string& out, const std::string& v) { out += v; }
inline void AppendText(std::string& out, int64_t v) { out += std::to_string(v); }
inline void AppendText(std::string& out, int32_t v) { out += std::to_string(v); }
template <typename T>
void AppendText(std::string& out, const std::optional<T>& v);
template <typename T>
void AppendText(std::string& out, const std::vector<T>& list);
template <Record R>
void AppendText(std::string& out, const R& record);

template <typename T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendText(out, *v);
  } else {
    out += "<nil>";
  }
}

template <typename T>
void AppendText(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    AppendText(out, list[i]);
  }
  out += ']';
}

template <Record R>
void AppendText(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  ForEachField(record, [&](const auto& field, const auto& value) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += ':';
    AppendText(out, value);
  });
  out += '}';
}

// "RecordName({...})".
template <Record R>
std::string TextForm(const char* name, const R& record) {
  std::string out = name;
  out += '(';
  AppendText(out, record);
  out += ')';
  return out;
}

// The JSON form: every key present, an absent optional and an empty list as null.
inline Value JsonOf(const std::string& v) { return v; }
inline Value JsonOf(int64_t v) { return v; }
inline Value JsonOf(int32_t v) { return v; }
template <typename T>
Value JsonOf(const std::optional<T>& v);
template <typename T>
Value JsonOf(const std::vector<T>& list);
template <Record R>
Value JsonOf(const R& record);

template <typename T>
Value JsonOf(const std::optional<T>& v) {
  return v ? JsonOf(*v) : Value(nullptr);
}

template <typename T>
Value JsonOf(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Value out = Value::array();
  for (const T& e : list) out.push_back(JsonOf(e));
  return out;
}

template <Record R>
Value JsonOf(const R& record) {
  Value out = Value::object();
  ForEachField(record,
               [&](const auto& field, const auto& value) { out[field.key] = JsonOf(value); });
  return out;
}

}  // namespace trawlmate::biz::model::trawlmate
