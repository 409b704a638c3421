// The nesting depth of values read from outside. A value read from a request body, a task
// definition or a browser's reply may have at most kMaxValueDepth levels of lists and maps:
// reading refuses deeper ones before anything walks them, so the recursive walks of values
// (copies, comparisons, conversions) always have a bounded depth. The checks here never recurse.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/value/value.h"

namespace trawlmate {

inline constexpr size_t kMaxValueDepth = 256;

// Whether JSON text opens more than `limit` lists and maps inside each other (texts skipped;
// nothing else is checked), and where the first level too deep opens.
bool JsonNestedDeeper(std::string_view text, size_t limit, size_t* offset = nullptr);
// Whether a value has more than `limit` levels of lists and maps (a scalar has none).
bool NestedDeeper(const Value& v, size_t limit);

}  // namespace trawlmate
