// Conversion of dynamic values to concrete types. Every store, optimizer and context reader goes
// through these rules, so they decide how a number read from a page appears in MySQL, in a
// workbook cell or in a book. The `...E` forms return the error; `ToAny<T>` gives T's zero value
// instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::utils::convert {

Result<std::string> ToStringE(const Value& v);
Result<int64_t> ToInt64E(const Value& v);
Result<int32_t> ToInt32E(const Value& v);
Result<int64_t> ToIntE(const Value& v);
Result<int16_t> ToInt16E(const Value& v);
Result<int8_t> ToInt8E(const Value& v);
Result<uint64_t> ToUintE(const Value& v);
Result<uint64_t> ToUint64E(const Value& v);
Result<uint32_t> ToUint32E(const Value& v);
Result<uint16_t> ToUint16E(const Value& v);
Result<uint8_t> ToUint8E(const Value& v);
Result<double> ToFloat64E(const Value& v);
Result<float> ToFloat32E(const Value& v);
Result<bool> ToBoolE(const Value& v);

template <typename T>
Result<T> ToAnyE(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) return ToStringE(v);
  else if constexpr (std::is_same_v<T, bool>) return ToBoolE(v);
  else if constexpr (std::is_same_v<T, int64_t>) return ToInt64E(v);
  else if constexpr (std::is_same_v<T, int32_t>) return ToInt32E(v);
  else if constexpr (std::is_same_v<T, int16_t>) return ToInt16E(v);
  else if constexpr (std::is_same_v<T, int8_t>) return ToInt8E(v);
  else if constexpr (std::is_same_v<T, uint64_t>) return ToUint64E(v);
  else if constexpr (std::is_same_v<T, uint32_t>) return ToUint32E(v);
  else if constexpr (std::is_same_v<T, uint16_t>) return ToUint16E(v);
  else if constexpr (std::is_same_v<T, uint8_t>) return ToUint8E(v);
  else if constexpr (std::is_same_v<T, double>) return ToFloat64E(v);
  else if constexpr (std::is_same_v<T, float>) return ToFloat32E(v);
  else static_assert(!sizeof(T), "the type is not supported");
}

// The lenient form: the zero value of T ("", 0, 0.0, false) when the conversion fails.
template <typename T>
T ToAny(const Value& v) {
  auto r = ToAnyE<T>(v);
  return r.ok() ? std::move(r.value) : T{};
}

// Conversion by type name ("int", "int32", "int64", "string"); any other name returns the input
// unchanged with the error "fieldType:[<name>] unconfiged". On a failed conversion the zero value
// of the type comes back with the conversion's error.
Result<Value> ToInterface(const Value& v, std::string_view field_type);

// File-name-safe form of a name: every "/", ":" and "." becomes "_".
std::string ConvertFileName(std::string_view name);

}  // namespace trawlmate::utils::convert
