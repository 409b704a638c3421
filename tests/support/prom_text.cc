/*
 * Parses metrics text line by line into a map keyed by the series exactly as written, label set
 * included, and gives up with an error at the first malformed line. Labels are checked but not
 * normalised, so the same labels in another order make a different key. SampleOf needs that full
 * key, while SumOf adds up all series sharing a name.
 */
#include "support/prom_text.h"

#include <cmath>
#include <cstdlib>

namespace trawlmate::testing {

namespace {

bool NameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// The end of the label set that starts at `open` ('{'), past its '}'; npos when malformed.
size_t LabelsEnd(std::string_view line, size_t open) {
  // For `{a="b"}` with `open` at 0, the name ends at 2, the value at the quote at 5, the brace is
  // at 6 and the result is 7.
  size_t i = open + 1;
  while (i < line.size() && line[i] != '}') {
    size_t name = i;
    while (i < line.size() && NameChar(line[i], i == name)) ++i;
    if (i == name || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
      return std::string_view::npos;
    }
    i += 2;
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\') {
        if (i + 1 >= line.size()) return std::string_view::npos;
        char e = line[i + 1];
        // Accepts just the escapes \\, \" and \n; skipping both characters keeps an escaped quote
        // from ending the value.
        if (e != '\\' && e != '"' && e != 'n') return std::string_view::npos;
        ++i;
      }
      ++i;
    }
    if (i >= line.size()) return std::string_view::npos;
    ++i;  // the closing quote
    // The comma is optional, so one before the closing brace is accepted too.
    if (i < line.size() && line[i] == ',') ++i;
  }
  return i < line.size() ? i + 1 : std::string_view::npos;
}

Result<double> ParseValue(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN" || text == "Nan") return std::nan("");
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod must consume the whole text, so "12x" fails. Empty text needs its own test, as there
  // the end equals the start.
  if (s.empty() || end != s.c_str() + s.size()) return Error::Msg("not a number");
  return v;
}

}  // namespace

Result<Samples> ParsePromText(std::string_view text) {
  Samples out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Text cut off in the middle of a line is refused, not read as a shorter value.
    if (nl == std::string_view::npos) return Error::Msg("the text does not end with a newline");
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    while (i < line.size() && NameChar(line[i], i == 0)) ++i;
    if (i == 0) return Error::Msg("no metric name: " + std::string(line));
    if (i < line.size() && line[i] == '{') {
      i = LabelsEnd(line, i);
      if (i == std::string_view::npos) return Error::Msg("bad label set: " + std::string(line));
    }
    if (i >= line.size() || line[i] != ' ') return Error::Msg("no value: " + std::string(line));
    std::string_view rest = line.substr(i + 1);
    // An optional timestamp follows the value.
    if (size_t sp = rest.find(' '); sp != std::string_view::npos) rest = rest.substr(0, sp);
    auto v = ParseValue(rest);
    if (!v.ok()) return Error::Msg("bad value: " + std::string(line));
    // emplace leaves an existing key alone and reports it, so a repeated series is an error, not
    // an overwrite.
    if (!out.emplace(std::string(line.substr(0, i)), v.value).second) {
      return Error::Msg("series twice: " + std::string(line));
    }
  }
  return out;
}

std::string SeriesName(const std::string& series) { return series.substr(0, series.find('{')); }

double SampleOf(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  // An absent series counts as 0, the same as one present with value 0.
  return it == s.end() ? 0 : it->second;
}

double SumOf(const Samples& s, const std::string& name) {
  double sum = 0;
  for (const auto& [series, v] : s) {
    // Compares whole names, so summing "x" leaves out "x_total".
    if (SeriesName(series) == name) sum += v;
  }
  return sum;
}

}  // namespace trawlmate::testing
