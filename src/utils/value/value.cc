/*
 * Converts values to and from text: JSON parsing, JSON output, a Go-like syntax, float formatting
 * and type names. Parsing checks the nesting on the raw text first, then turns the parser's
 * exceptions into errors. Both output forms share one iterative traversal, which sends events to a
 * writer that appends to a string, so the two differ only in their writers.
 */
#include "utils/value/value.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "utils/strings/strings.h"
#include "utils/value/depth.h"

namespace trawlmate {

// Text nested deeper than kMaxValueDepth is refused before the parser sees it.
Result<Value> ParseJson(std::string_view text, bool numbers_as_float) {
  if (size_t at = 0; JsonNestedDeeper(text, kMaxValueDepth, &at)) {
    return Error::Fmt("nested deeper than {} levels at offset {}", kMaxValueDepth, at);
  }
  // Runs during parsing and swaps integers for doubles in place; returning true keeps the value.
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  Value::parser_callback_t to_float = [](int, Value::parse_event_t event, Value& parsed) {
    if (event == Value::parse_event_t::value && parsed.is_number() && !parsed.is_number_float()) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  try {
    if (numbers_as_float) return Value::parse(text.begin(), text.end(), to_float);
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Error::Msg(e.what());
  }
}

namespace {

// Gives the shortest digits that read back as the same F, without an exponent. Keeping F matters:
// 0.1f prints as 0.1, but widened to double it would print as 0.10000000149011612.
template <typename F>
std::string ShortestFixed(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Has room for the longest fixed forms: 5e-324 alone needs 326 characters. to_chars writes no
  // terminator, so the string has to end at `res.ptr`.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string JsonFloat(double d) {
  // JSON has no number form for NaN or infinity.
  if (std::isnan(d) || std::isinf(d)) return "null";
  double a = std::fabs(d);
  // Zero is kept out, or it would print as `0e+00`. 1e20 is still written in full, while 1e21
  // becomes `1e+21`.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e-07" -> "1e-7", as JavaScript and Go print exponents.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  return ShortestFixed(d);
}

// Walks a value depth first with a stack of its own instead of the call stack, so any depth is
// safe: scalars go to `out.Scalar`, a list or map to `out.Open`, its items (each map item after
// `out.Key`, items after the first after `out.Separator`) and `out.Close`.
struct WalkFrame {
  const Value* v;
  // Items already started. For a map it only decides whether a separator is due, as `it` holds the
  // place.
  size_t done = 0;
  ValueMap::const_iterator it{};
};

// For `[1,[2]]` the calls are Open, Scalar, Separator, Open, Scalar, Close, Close. The tree must
// not change during the walk, since the frames hold pointers and iterators into it.
template <typename Out>
void Walk(const Value& root, Out& out) {
  std::vector<WalkFrame> stack;
  // Reports a scalar at once; a list or map is opened and pushed, and the loop closes it once its
  // items run out.
  auto enter = [&](const Value& v) {
    if (v.is_array()) {
      out.Open(v);
      stack.push_back({&v});
    } else if (v.is_object()) {
      out.Open(v);
      stack.push_back({&v, 0, v.get_ref<const ValueMap&>().begin()});
    } else {
      out.Scalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    WalkFrame& f = stack.back();
    const Value* next = nullptr;
    if (f.v->is_array()) {
      const auto& list = f.v->get_ref<const ValueList&>();
      if (f.done < list.size()) {
        if (f.done > 0) out.Separator();
        next = &list[f.done++];
      }
    } else if (f.it != f.v->get_ref<const ValueMap&>().end()) {
      if (f.done++ > 0) out.Separator();
      out.Key(f.it->first);
      next = &f.it->second;
      // Advanced before the item is entered, so the walk resumes at the next one when this frame
      // is on top again.
      ++f.it;
    }
    if (next) {
      enter(*next);  // may move the frames: f is not used after this
    } else {
      out.Close(*f.v);
      stack.pop_back();
    }
  }
}

struct JsonWriter {
  std::string& out;
  void Scalar(const Value& v) {
    switch (v.type()) {
      case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      case Value::value_t::number_float: out += JsonFloat(v.get<double>()); break;
      case Value::value_t::string:
        utils::strings::AppendJsonQuoted(out, v.get_ref<const std::string&>());
        break;
      case Value::value_t::binary: {
        // Byte arrays travel as Base64 text in JSON.
        const auto& b = v.get_binary();
        out += '"';
        out += utils::strings::Base64Encode(
            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out += '"';
        break;
      }
      // Takes null and discarded values; Walk never sends lists or maps to Scalar.
      default: out += "null"; break;
    }
  }
  void Open(const Value& v) { out += v.is_array() ? '[' : '{'; }
  void Separator() { out += ','; }
  void Key(const std::string& k) {
    utils::strings::AppendJsonQuoted(out, k);
    out += ':';
  }
  void Close(const Value& v) { out += v.is_array() ? ']' : '}'; }
};

std::string GoScalar(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Unsigned numbers come out in hexadecimal: an unsigned 255 gives `0xff`, a signed one `255`.
    case Value::value_t::number_unsigned: return "0x" + fmt::format("{:x}", v.get<uint64_t>());
    case Value::value_t::number_float: return FormatFloat(v.get<double>());
    case Value::value_t::string: {
      std::string out;
      utils::strings::AppendJsonQuoted(out, v.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::binary: return "[]byte{" + std::to_string(v.get_binary().size()) + " bytes}";
    default: return "<nil>";
  }
}

struct GoWriter {
  std::string& out;
  void Scalar(const Value& v) { out += GoScalar(v); }
  void Open(const Value& v) { out += v.is_array() ? "[]interface {}{" : "map[string]interface {}{"; }
  void Separator() { out += ", "; }
  void Key(const std::string& k) {
    utils::strings::AppendJsonQuoted(out, k);
    out += ':';
  }
  // Both openers end in `{`, so one closer fits lists and maps.
  void Close(const Value&) { out += '}'; }
};

}  // namespace

// Safe for any depth, like GoSyntax: both walk with Walk.
std::string MarshalJson(const Value& v) {
  std::string out;
  JsonWriter writer{out};
  Walk(v, writer);
  return out;
}

std::string FormatFloat(double d) { return ShortestFixed(d); }
std::string FormatFloat32(float f) { return ShortestFixed(f); }

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "<nil>";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer: return "int64";
    case Value::value_t::number_unsigned: return "uint64";
    case Value::value_t::number_float: return "float64";
    case Value::value_t::string: return "string";
    case Value::value_t::binary: return "[]uint8";
    case Value::value_t::array: return "[]interface {}";
    case Value::value_t::object: return "map[string]interface {}";
  }
  return "unknown";
}

// A list of the float 1.5 and the text a becomes `[]interface {}{1.5, "a"}`.
std::string GoSyntax(const Value& v) {
  std::string out;
  GoWriter writer{out};
  Walk(v, writer);
  return out;
}

}  // namespace trawlmate
