/*
 * Reads typed fields out of a map and gathers the mismatches, so that Finish can report them in
 * one error. Each Field call looks its key up through Find, leaves the output untouched when the
 * key is missing, null or of the wrong type, and returns the decoder for chaining. Absorb takes
 * over a nested decoder's errors and has to run before Finish. Audited decoders also hand the keys
 * they were asked for to KeyAudit.
 */
#include "utils/decode/decoder.h"

#include <algorithm>
#include <cmath>

#include "utils/strings/strings.h"

namespace trawlmate {

using utils::strings::EqualFold;

namespace {

std::string Shown(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return MarshalJson(v);
}

}  // namespace

Decoder::Decoder(const Value& map, std::string path) : Decoder(map, std::move(path), true) {}

Decoder::Decoder(const Value& map, std::string path, Holder)
    : Decoder(map, std::move(path), false) {}

Decoder::Decoder(const Value& map, std::string path, bool audited)
    : map_(map), path_(std::move(path)), audited_(audited) {
  // Null passes as an empty map. Another non-map value records one error here, and Find then
  // returns nothing for it, so the fields add no further errors.
  if (!map_.is_object() && !map_.is_null()) {
    errors_.push_back(
        fmt::format("'{}' expected a map, got '{}'", KeyAudit::Qualified(path_), TypeName(map_)));
  }
  // Recorded now as well, so the audit lists maps in the order they are met, parents first.
  if (audited_) KeyAudit::Record(path_, map_, asked_);
}

Decoder::~Decoder() {
  // By now asked_ holds the keys Find was given, including those the map lacks.
  if (audited_) KeyAudit::Record(path_, map_, asked_);
}

const Value* Decoder::Find(std::string_view key) const {
  if (!map_.is_object()) return nullptr;
  if (audited_ && std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
    asked_.emplace_back(key);
  }
  const Value* hit = nullptr;
  // An exact match wins; only without one does the first key that differs in letter case count. An
  // exact key holding null ends the search and reads as missing, even if another spelling has a
  // value.
  auto it = map_.find(key);
  if (it != map_.end()) {
    hit = &*it;
  } else {
    for (const auto& [k, v] : map_.items()) {
      if (EqualFold(k, key)) {
        hit = &v;
        break;
      }
    }
  }
  return hit != nullptr && !hit->is_null() ? hit : nullptr;
}

// With path "a", key "b" gives "a.b", while "item" or an empty key gives just "a".
std::string Decoder::Join(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  if (key.empty() || key == "item") return path_;
  return path_ + "." + std::string(key);
}

Decoder& Decoder::Mismatch(std::string_view key, std::string_view want, const Value& got) {
  errors_.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'",
                                KeyAudit::Qualified(Join(key)), want, TypeName(got), Shown(got)));
  return *this;
}

// The messages already carry the nested decoder's full path, so they are copied unchanged.
// Absorbing the same decoder twice would list its errors twice.
void Decoder::Absorb(const Decoder& sub) {
  errors_.insert(errors_.end(), sub.errors_.begin(), sub.errors_.end());
}

Decoder& Decoder::Field(std::string_view key, std::string* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) return Mismatch(key, "string", *v);
  *out = v->get<std::string>();
  return *this;
}

Decoder& Decoder::Field(std::string_view key, bool* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_boolean()) return Mismatch(key, "bool", *v);
  *out = v->get<bool>();
  return *this;
}

// A fraction is cut toward zero, 3.9 giving 3. Text such as "5" is a mismatch and is not
// converted.
Decoder& Decoder::Field(std::string_view key, int64_t* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_number()) return Mismatch(key, "int64", *v);
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return Mismatch(key, "int64", *v);
    *out = static_cast<int64_t>(d);
  } else {
    *out = v->get<int64_t>();
  }
  return *this;
}

Decoder& Decoder::Field(std::string_view key, int32_t* out) {
  int64_t wide = 0;
  size_t before = errors_.size();
  Field(key, &wide);
  // An unchanged error count means no mismatch, and the second Find tells a missing key from a
  // stored 0, so a default in *out survives.
  if (errors_.size() == before && Find(key) != nullptr) *out = static_cast<int32_t>(wide);
  return *this;
}

Decoder& Decoder::Field(std::string_view key, double* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_number()) return Mismatch(key, "float64", *v);
  *out = v->get<double>();
  return *this;
}

// Takes a value of whatever type without a mismatch; null still leaves *out as it was.
Decoder& Decoder::Field(std::string_view key, Value* out) {
  const Value* v = Find(key);
  if (v != nullptr) *out = *v;
  return *this;
}

Decoder& Decoder::Field(std::string_view key, ValueMap* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_object()) return Mismatch(key, "map[string]interface {}", *v);
  *out = v->get<ValueMap>();
  return *this;
}

Decoder& Decoder::Field(std::string_view key, ValueList* out) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) return Mismatch(key, "[]interface {}", *v);
  *out = v->get<ValueList>();
  return *this;
}

// Lists the errors in the order they were recorded and doesn't clear them, so a repeated call
// gives the same result.
Error Decoder::Finish() const {
  if (errors_.empty()) return Error();
  std::string text = fmt::format("{} error(s) decoding:\n", errors_.size());
  for (const auto& e : errors_) text += "\n* " + e;
  return Error::Msg(std::move(text));
}

}  // namespace trawlmate
