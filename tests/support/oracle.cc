/*
 * Passes the input through a file in a temporary directory and parses what the script prints, with
 * stderr merged in so failures show it.
 */
#include "support/oracle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/store_helpers.h"
#include "support/temp_dir.h"

namespace trawlmate::testing {

Value AskOracle(const std::string& script, const Value& input) {
  TempDir dir;
  const std::string in = dir.path() + "/input.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script starts.
  std::ofstream(in) << input.dump();
  std::string out;
  const int rc =
      RunCommand("/usr/bin/python3 " + SourceDir() + "/" + script + " " + in + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << script << ": " << out;
  if (rc != 0) return Value();
  Value answer = Value::parse(out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << script << ": " << out;
  return answer.is_discarded() ? Value() : answer;
}

}  // namespace trawlmate::testing
