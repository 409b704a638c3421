/*
 * Scans the guide line by line, switching between prose and example at fences that must match
 * exactly, without indentation or trailing spaces.
 */
#include "support/definitions_guide.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/store_helpers.h"

namespace trawlmate::testing {

std::vector<GuideExample> DefinitionsGuideExamples() {
  std::ifstream in(SourceDir() + "/" + kDefinitionsGuide);
  EXPECT_TRUE(in) << "cannot open " << kDefinitionsGuide;
  std::vector<GuideExample> examples;
  std::string line;
  bool inside = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!inside && line == "```json") {
      // Lines count from 1, so the label points at the opening fence itself.
      examples.push_back({std::string(kDefinitionsGuide) + ":" + std::to_string(n), ""});
      inside = true;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      // getline drops the newline, so it is put back.
      examples.back().text += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << "a json block of " << kDefinitionsGuide << " is not closed";
  return examples;
}

}  // namespace trawlmate::testing
