/*
 * Builds position keys from lists, parses them back and orders keys by the numbers in them rather
 * than as text. For a non-empty list keyToArr undoes getIndex, and KeyLess compares what keyToArr
 * returns, so the parsing decides the order in SortKeys.
 */
#include "dal/book_index.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "utils/convert/convert.h"

namespace trawlmate::dal {

std::string getIndex(const std::vector<int>& indexArr) {
  std::string out;
  for (size_t i = 0; i < indexArr.size(); ++i) {
    if (i == 0) {
      out = fmt::format("{}:{}", i, indexArr[i]);
    } else {
      out = fmt::format("{},{}:{}", out, i, indexArr[i]);
    }
  }
  return out;
}

// A part that is blank, lacks exactly one colon or has a place out of range is skipped, leaving 0:
// "0:3,7:9" has two places, so 7 is dropped and the result is [3, 0]. An empty key gives [0].
std::vector<int64_t> keyToArr(const std::string& key) {
  // One place per part of the key; a part "i:v" puts v at place i.
  size_t parts = static_cast<size_t>(std::count(key.begin(), key.end(), ',')) + 1;
  std::vector<int64_t> out(parts, 0);
  size_t start = 0;
  while (start <= key.size()) {
    size_t comma = key.find(',', start);
    std::string part = key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool blank = std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isspace(c); });
    if (!blank && std::count(part.begin(), part.end(), ':') == 1) {
      size_t colon = part.find(':');
      int64_t i = utils::convert::ToAny<int64_t>(Value(part.substr(0, colon)));
      int64_t v = utils::convert::ToAny<int64_t>(Value(part.substr(colon + 1)));
      if (i >= 0 && static_cast<size_t>(i) < out.size()) out[static_cast<size_t>(i)] = v;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool KeyLess(const std::string& a, const std::string& b) {
  std::vector<int64_t> x = keyToArr(a), y = keyToArr(b);
  for (size_t i = 0; i < x.size(); ++i) {
    if (i >= y.size()) return false;  // b is a proper prefix of a
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return x.size() < y.size();
}

std::vector<std::string> SortKeys(std::vector<std::string> keys) {
  // Keys with equal positions, such as "0:1,1:5" and "1:5,0:1", keep their given order.
  std::stable_sort(keys.begin(), keys.end(), KeyLess);
  return keys;
}

}  // namespace trawlmate::dal
