// A reference implementation asked from Python: the script named reads the JSON input from the
// file given as its argument and prints its JSON answer.
#pragma once

#include <string>

#include "utils/value/value.h"

namespace trawlmate::testing {

// The answer of /usr/bin/python3 `script` (a path under the source folder) to `input`; a failed
// run fails the calling test and gives null.
Value AskOracle(const std::string& script, const Value& input);

}  // namespace trawlmate::testing
