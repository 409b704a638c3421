// The one decoder that fills a component's fields from its configuration map. Every component of
// every family decodes its own keys through it, so the rules are the same everywhere:
// - a key matches a field's name exactly or, failing that, without regard to ASCII letter case;
// - keys the component does not ask for are ignored; a null value counts as absent;
// - a JSON number fills integer and floating-point fields alike (integers truncate);
// - a value of the wrong kind is a decode error; every error is collected, then reported as one;
// - while a key audit is active on the thread (see key_audit.h), the decoder records the map it
//   read and the keys it was asked for when it is destroyed, so unknown keys can be reported.
//
//   Decoder d(conf);
//   d.Field("sel_key", &sel_key).Field("check_key", &check_key);
//   if (Error err = d.Finish()) ...
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/decode/key_audit.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate {

class Decoder;

// A record decodable from a nested map: it has `void Decode(Decoder&)`.
template <typename T>
concept DecodableRecord = requires(T& t, Decoder& d) { t.Decode(d); };

class Decoder {
 public:
  // The decoder reads `map` in place: it must outlive the decoder.
  explicit Decoder(const Value& map, std::string path = "");
  Decoder(Value&&, std::string = "") = delete;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The path of the decoded map below the component's own map ("properties[1]"; empty at the top).
  const std::string& path() const { return path_; }

  // The value under `key` (exact, then case-insensitive), or nullptr when absent or null.
  const Value* Find(std::string_view key) const;

  Decoder& Field(std::string_view key, std::string* out);
  Decoder& Field(std::string_view key, bool* out);
  Decoder& Field(std::string_view key, int64_t* out);
  Decoder& Field(std::string_view key, int32_t* out);
  Decoder& Field(std::string_view key, double* out);
  Decoder& Field(std::string_view key, Value* out);  // any kind, copied as it is
  Decoder& Field(std::string_view key, ValueMap* out);
  Decoder& Field(std::string_view key, ValueList* out);

  // Optional fields: set only when the key is present with a non-null value.
  template <typename T>
  Decoder& Field(std::string_view key, std::optional<T>* out) {
    if (Find(key) == nullptr) return *this;
    T v{};
    size_t before = errors_.size();
    Field(key, &v);
    if (errors_.size() == before) *out = std::move(v);
    return *this;
  }

  template <DecodableRecord T>
  Decoder& Field(std::string_view key, T* out) {
    const Value* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_object()) return Mismatch(key, "map", *v);
    Decoder sub(*v, Join(key));
    out->Decode(sub);
    Absorb(sub);
    return *this;
  }

  template <typename T>
  Decoder& Field(std::string_view key, std::vector<T>* out) {
    const Value* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return Mismatch(key, "slice", *v);
    out->clear();
    out->reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      Value holder = Value::object();
      holder["item"] = (*v)[i];
      Decoder sub(holder, Join(key) + "[" + std::to_string(i) + "]", kHolder);
      T item{};
      sub.Item(&item);
      Absorb(sub);
      out->push_back(std::move(item));
    }
    return *this;
  }

  // All errors met so far as one error, or fine.
  Error Finish() const;

 private:
  template <typename T>
  void Item(T* out) {
    if constexpr (DecodableRecord<T>) {
      const Value& v = map_["item"];
      if (!v.is_object()) {
        Mismatch("", "map", v);
        return;
      }
      Decoder sub(v, path_);
      out->Decode(sub);
      Absorb(sub);
    } else {
      Field("item", out);
    }
  }
  Decoder& Mismatch(std::string_view key, std::string_view want, const Value& got);
  std::string Join(std::string_view key) const;
  void Absorb(const Decoder& sub);

  // A decoder over a map of the decoder's own making, which the key audit does not record.
  struct Holder {};
  static constexpr Holder kHolder{};
  Decoder(const Value& map, std::string path, Holder);
  Decoder(const Value& map, std::string path, bool audited);

  const Value& map_;
  std::string path_;
  std::vector<std::string> errors_;
  bool audited_ = true;
  mutable std::vector<std::string> asked_;
};

}  // namespace trawlmate
