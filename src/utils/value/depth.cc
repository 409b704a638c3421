/*
 * Measures how deeply lists and maps nest, in raw JSON text by one scan and in a parsed value with
 * an explicit stack, stopping at the first level beyond the limit.
 */
#include "utils/value/depth.h"

#include <utility>
#include <vector>

namespace trawlmate {

bool JsonNestedDeeper(std::string_view text, size_t limit, size_t* offset) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) {
          if (offset) *offset = i;
          return true;
        }
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 must not wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

bool NestedDeeper(const Value& v, size_t limit) {
  std::vector<std::pair<const Value*, size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    if (!at->is_array() && !at->is_object()) continue;
    if (depth + 1 > limit) return true;
    for (const Value& child : *at) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace trawlmate
