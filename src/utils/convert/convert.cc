/*
 * Converts a dynamic value by switching on its stored type, with one shared rule set for integers.
 * Signed targets go through ToSigned, and Narrow then keeps the low bits of the narrower ones;
 * ToUnsigned settles the cases special to it and falls back on ToSigned. Integer text passes
 * TrimZeroDecimal and then ParseInteger, while float text goes through ParseFloat with a stricter
 * syntax. Null converts to the zero value of the target, and arrays and objects fail with
 * CastError. An integer too wide for its target is cut down without an error.
 */
#include "utils/convert/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace trawlmate::utils::convert {

namespace {

Error CastError(const Value& v, std::string_view target) {
  return Error::Fmt("unable to cast {} of type {} to {}", GoSyntax(v), TypeName(v), target);
}

// "12.00" -> "12": a dot reached after at least one trailing zero cuts the text there.
std::string TrimZeroDecimal(const std::string& s) {
  // Scans from the end and stops at the first character that is neither "0" nor a dot. "12.50"
  // therefore stays whole and later fails as an integer, "100" is untouched, and "12." keeps its
  // dot because no zero follows it.
  bool found_zero = false;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '0') {
      found_zero = true;
    } else if (c == '.') {
      if (found_zero) return s.substr(0, i);
    } else {
      break;
    }
  }
  return s;
}

// Underscores may only stand between digits, or right after a base prefix ("1_000", "0x_1F").
bool UnderscoresOk(std::string_view s) {
  // A base prefix counts as a digit, which is what lets an underscore follow it. In "1__0" the
  // second underscore sees saw == '_' and fails, and a trailing underscore is caught by the final
  // return.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Parses a signed 64-bit integer with an optional sign, base prefixes (0x, 0o, 0b, or a leading 0
// for octal) and underscores between digits.
bool ParseInteger(std::string_view text, int64_t* out) {
  // The sign comes off first so that the prefix test sees the digits: "-0x1F" gives -31. A bare
  // leading zero means octal, so "010" is 8 and "08" fails, while a lone "0" stays decimal.
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !UnderscoresOk(text)) return false;
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  int base = 10;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    i = (p == 'x' || p == 'o' || p == 'b') ? 2 : 1;
  }
  if (i >= s.size()) return false;  // a prefix without digits
  uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    int d = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'z' ? l - 'a' + 10 : 99;
    if (d >= base) return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently and let an overlong
    // number pass the limit check below.
    if (acc > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return false;
    acc = acc * base + static_cast<uint64_t>(d);
  }
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
  // the same digits without the sign are not. Negating in uint64_t avoids signed overflow for that
  // lowest value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (acc > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

// The signed-integer rules shared by every width; `target` names the type in messages.
Result<int64_t> ToSigned(const Value& v, std::string_view target) {
  switch (v.type()) {
    case Value::value_t::null: return int64_t{0};
    case Value::value_t::number_integer: return v.get<int64_t>();
    // A value above the int64 maximum comes out negative, 2^64-1 as -1, which is why ToUnsigned
    // takes unsigned numbers before it calls this function.
    case Value::value_t::number_unsigned: return static_cast<int64_t>(v.get<uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.3e18) return static_cast<int64_t>(0x8000000000000000ULL);
      return static_cast<int64_t>(d);
    }
    case Value::value_t::boolean: return int64_t{v.get<bool>() ? 1 : 0};
    case Value::value_t::string: {
      int64_t out = 0;
      if (ParseInteger(TrimZeroDecimal(v.get<std::string>()), &out)) return out;
      return CastError(v, target);
    }
    default: return CastError(v, target);
  }
}

// Keeps the low bits of the int64 result and reads them as T without a range check: 300 as int8_t
// becomes 44, and -1 stays -1. The casts go through unsigned types so that the sign is applied
// only at the final width.
template <typename T>
Result<T> Narrow(const Value& v, std::string_view target) {
  auto r = ToSigned(v, target);
  if (!r.ok()) return r.err;
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uint64_t>(r.value)));
}

// Unsigned numbers and texts above the int64 maximum are taken here, because ToSigned can't hold
// them. The rest goes through ToSigned and is refused when negative. Narrow targets keep only the
// low bits, so 256 as uint8_t gives 0.
template <typename T>
Result<T> ToUnsigned(const Value& v, std::string_view target) {
  if (v.is_number_unsigned()) return static_cast<T>(v.get<uint64_t>());
  if (v.is_string()) {
    // Texts that only fit unsigned (above the signed range) still read.
    std::string s = TrimZeroDecimal(v.get<std::string>());
    if (!s.empty() && s[0] != '-') {
      // strtoull reports overflow only through errno and doesn't clear it on success, so a stale
      // value would make a good number fail.
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(s.c_str(), &end, 10);
      // Smaller numbers are left to ToSigned even though strtoull has read them, because it
      // applies the prefix and underscore rules: "010" is 10 here but must come out as 8.
      if (errno == 0 && end != nullptr && *end == '\0' && u > static_cast<unsigned long long>(INT64_MAX)) {
        return static_cast<T>(u);
      }
    }
  }
  // A negative fraction truncates to 0, but is negative all the same.
  if (v.is_number_float() && v.get<double>() < 0) {
    return Error::Msg("unable to cast negative value");
  }
  auto r = ToSigned(v, target);
  if (!r.ok()) return r.err;
  if (r.value < 0) return Error::Msg("unable to cast negative value");
  return static_cast<T>(static_cast<uint64_t>(r.value));
}

// The whole text must be a number, so "1.5kg" fails. Empty text and leading white space are
// refused up front: strtod would skip the space, and on empty text it stops at the terminator and
// would pass as 0.
bool ParseFloat(const std::string& s, double* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0') return false;
  // strtod also reads hexadecimal floats and nan/inf spellings; decimal and exponent forms, and
  // the infinities and NaN, are what the rule asks for.
  if (s.find_first_of("xX") != std::string::npos) return false;
  *out = d;
  return true;
}

}  // namespace

// Unsigned numbers have their own case so that values above the int64 maximum print in full.
// Binary data is copied byte for byte with no encoding step.
Result<std::string> ToStringE(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return std::string();
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: return FormatFloat(v.get<double>());
    case Value::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      return std::string(b.begin(), b.end());
    }
    default: return CastError(v, "string");
  }
}

Result<int64_t> ToInt64E(const Value& v) { return ToSigned(v, "int64"); }
// Has the same 64-bit range as ToInt64E; only the type name in the error text differs.
Result<int64_t> ToIntE(const Value& v) { return ToSigned(v, "int"); }
Result<int32_t> ToInt32E(const Value& v) { return Narrow<int32_t>(v, "int32"); }
Result<int16_t> ToInt16E(const Value& v) { return Narrow<int16_t>(v, "int16"); }
Result<int8_t> ToInt8E(const Value& v) { return Narrow<int8_t>(v, "int8"); }
Result<uint64_t> ToUintE(const Value& v) { return ToUnsigned<uint64_t>(v, "uint"); }
Result<uint64_t> ToUint64E(const Value& v) { return ToUnsigned<uint64_t>(v, "uint64"); }
Result<uint32_t> ToUint32E(const Value& v) { return ToUnsigned<uint32_t>(v, "uint32"); }
Result<uint16_t> ToUint16E(const Value& v) { return ToUnsigned<uint16_t>(v, "uint16"); }
Result<uint8_t> ToUint8E(const Value& v) { return ToUnsigned<uint8_t>(v, "uint8"); }

// Text here follows ParseFloat, not the integer rules: "12.50" reads as 12.5, but "0x10" and
// "1_000", which integer targets accept, fail.
Result<double> ToFloat64E(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return 0.0;
    case Value::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::string: {
      double d = 0;
      if (ParseFloat(v.get<std::string>(), &d)) return d;
      return CastError(v, "float64");
    }
    default: return CastError(v, "float64");
  }
}

Result<float> ToFloat32E(const Value& v) {
  if (v.is_string()) {
    double d = 0;
    if (!ParseFloat(v.get<std::string>(), &d)) return CastError(v, "float32");
    return static_cast<float>(d);
  }
  // The inner error would name float64, so it is replaced by one that names float32.
  auto r = ToFloat64E(v);
  if (!r.ok()) return CastError(v, "float32");
  return static_cast<float>(r.value);
}

// Integers are true when nonzero, -1 included, but a float fails even when it is 1.0. Text must
// match one of the listed spellings exactly, so "yes", "tRUE" and empty text are errors, not
// false.
Result<bool> ToBoolE(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Value::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
      return Error::Fmt("strconv.ParseBool: parsing \"{}\": invalid syntax", s);
    }
    default: return CastError(v, "bool");
  }
}

Result<Value> ToInterface(const Value& v, std::string_view field_type) {
  // Carries value and error together, so a caller gets the typed zero value even when the
  // conversion failed.
  auto wrap = [](auto r) -> Result<Value> { return Result<Value>(Value(r.value), r.err); };
  if (field_type == "int") return wrap(ToIntE(v));
  if (field_type == "int32") return wrap(ToInt32E(v));
  if (field_type == "int64") return wrap(ToInt64E(v));
  if (field_type == "string") return wrap(ToStringE(v));
  return Result<Value>(v, Error::Fmt("fieldType:[{}] unconfiged", field_type));
}

// The dot of an extension is replaced too: "a/b:c.txt" becomes "a_b_c_txt", so an extension has to
// be appended afterwards. Different names can end up equal, as "a.b" and "a/b" do.
std::string ConvertFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '.') c = '_';
  }
  return out;
}

}  // namespace trawlmate::utils::convert
