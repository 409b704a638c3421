/*
 * Turns the query texts and JSON body values of a request into the typed fields of an API record.
 * Binder::Of parses the body, then each Read looks its key up, picks a converter by the member's
 * type and reports a failure as an Error value. Whether absence is an error depends on the
 * overload: plain members go through BindRequired, optional ones through BindOptional. The Binder
 * keeps a pointer to the request, so the request must outlive it.
 */
#include "biz/handler/bind.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace trawlmate::biz::handler {

namespace {

Error Malformed(std::string message) {
  return Error::Of(ErrorKind::kMalformed, std::move(message));
}

Error DecodeError(std::string_view text, const char* type, std::string_view why) {
  return Malformed(fmt::format("unable to decode '{}' as {}: {}", text, type, why));
}

Error MissingError(const char* field, const char* key) {
  return Malformed(fmt::format(
      "'{}' field is a 'required' parameter, but the request body does not have this parameter "
      "'{}'",
      field, key));
}

// The text a value is shown as in a decode error: a text as it is, anything else as JSON.
std::string Shown(const Value& v) { return v.is_string() ? v.get<std::string>() : MarshalJson(v); }

// Every source is widened to int64_t first and narrowed once at the end. Texts from a JSON body
// take the same path as query texts, so "42" in quotes binds like 42.
template <typename Int>
Result<Int> ToInt(const Value& v, const char* type) {
  int64_t n = 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // std::from_chars takes no leading plus sign, so one is skipped here. The check below then has
    // to refuse "+-5", which would otherwise parse as -5.
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec == std::errc::result_out_of_range) return DecodeError(s, type, "value out of range");
    if (ec != std::errc() || ptr != end || begin == end || (begin != s.data() && *begin == '-')) {
      return DecodeError(s, type, "invalid syntax");
    }
  } else if (v.is_number_unsigned()) {
    // This test must precede the signed read: a number above 9223372036854775807 would come out of
    // the int64_t conversion as a wrong value.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return DecodeError(Shown(v), type, "value out of range");
    }
    n = v.get<int64_t>();
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number()) {
    // A value held as floating point is refused by its type, even when its fraction is zero.
    return DecodeError(Shown(v), type, "not a whole number");
  } else {
    return DecodeError(Shown(v), type, fmt::format("a JSON {} is not a number", v.type_name()));
  }
  // For int32, 2147483648 parses well above and is refused here; for int64 this can't be true.
  if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
    return DecodeError(Shown(v), type, "value out of range");
  }
  return static_cast<Int>(n);
}

Result<std::string> ToText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return DecodeError(Shown(v), "string", fmt::format("a JSON {} is not a text", v.type_name()));
}

// The pointer argument only selects the overload by type; callers pass null and it is not read.
Result<int64_t> Convert(const Value& v, int64_t*) { return ToInt<int64_t>(v, "int64"); }
Result<int32_t> Convert(const Value& v, int32_t*) { return ToInt<int32_t>(v, "int32"); }
Result<std::string> Convert(const Value& v, std::string*) { return ToText(v); }

template <typename T>
Error BindRequired(std::optional<Value> v, const char* field, const char* key, T& out) {
  if (!v) return MissingError(field, key);
  auto converted = Convert(*v, static_cast<T*>(nullptr));
  if (converted.err) return converted.err;
  out = std::move(converted.value);
  return Error();
}

// Absence leaves `out` as it was and does not reset it, so callers should pass a fresh record.
template <typename T>
Error BindOptional(std::optional<Value> v, std::optional<T>& out) {
  if (!v) return Error();
  auto converted = Convert(*v, static_cast<T*>(nullptr));
  if (converted.err) return converted.err;
  out = std::move(converted.value);
  return Error();
}

}  // namespace

Result<Binder> Binder::Of(const http::Request& request) {
  Binder b;
  b.request_ = &request;
  // With another content type or an empty body, body_ stays null and Lookup relies on the query
  // alone.
  if (request.ContentType() == "application/json" && !request.body().empty()) {
    auto parsed = ParseJson(request.body(), false);
    if (parsed.err) return Malformed("unable to decode the JSON body: " + parsed.err.message());
    if (!parsed.value.is_object()) {
      return Malformed("unable to decode the JSON body: a JSON " +
                       std::string(parsed.value.type_name()) + " is not an object");
    }
    b.body_ = std::move(parsed.value);
  }
  return b;
}

// A query text that is present decides alone: if it then fails to convert, the body's value is not
// tried.
std::optional<Value> Binder::Lookup(const char* key) const {
  if (auto text = request_->Query(key)) return Value(std::move(*text));
  if (body_.is_object()) {
    auto it = body_.find(key);
    if (it != body_.end() && !it->is_null()) return *it;
  }
  return std::nullopt;
}

Error Binder::Read(const char* field, const char* key, int64_t& out) const {
  return BindRequired(Lookup(key), field, key, out);
}
Error Binder::Read(const char* field, const char* key, int32_t& out) const {
  return BindRequired(Lookup(key), field, key, out);
}
Error Binder::Read(const char* field, const char* key, std::string& out) const {
  return BindRequired(Lookup(key), field, key, out);
}
Error Binder::Read(const char*, const char* key, std::optional<int32_t>& out) const {
  return BindOptional(Lookup(key), out);
}
Error Binder::Read(const char*, const char* key, std::optional<std::string>& out) const {
  return BindOptional(Lookup(key), out);
}

}  // namespace trawlmate::biz::handler
