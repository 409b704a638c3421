// The one dynamic value of the program: null, boolean, signed and unsigned 64-bit integers, 64-bit
// float, text, list, string-keyed map (sorted by key) and byte arrays. Rows, context maps, extracted
// values and configuration maps are all `Value`s. Also the JSON text forms the system relies on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result/result.h"

namespace trawlmate {

using Value = nlohmann::json;
using ValueMap = Value::object_t;
using ValueList = Value::array_t;

// Parses JSON text. With `numbers_as_float` every number becomes a 64-bit float, as numbers read
// from a task definition or from a page are.
Result<Value> ParseJson(std::string_view text, bool numbers_as_float = true);

// Compact JSON as the API and the dashboard write it: map keys sorted, no white space, "<", ">"
// and "&" written as \u003c, \u003e, \u0026, invalid UTF-8 replaced by U+FFFD, whole floats
// without a decimal point.
std::string MarshalJson(const Value& v);

// Shortest decimal text that reads back as the same double, never in exponent form
// (3 -> "3", 0.1 -> "0.1", 1e21 -> "1" followed by 21 zeros).
std::string FormatFloat(double d);
// The same for a 32-bit float, using the float's own shortest form.
std::string FormatFloat32(float f);

// Name of the value's kind as printed by %T in messages ("string", "float64", "[]interface {}"...).
std::string TypeName(const Value& v);
// Source-like form as printed by %#v: texts in double quotes, lists and maps with their type.
std::string GoSyntax(const Value& v);

}  // namespace trawlmate
