// The worked examples of the user guide to task definitions (docs/definitions.md): every ```json
// block of the guide, in order, each a whole definition file.
#pragma once

#include <string>
#include <vector>

namespace trawlmate::testing {

inline constexpr const char* kDefinitionsGuide = "docs/definitions.md";

struct GuideExample {
  std::string label;  // "docs/definitions.md:<line of the opening fence>", usable as a file path
  std::string text;
};

// Reads the guide from the source tree. A guide that cannot be read or that leaves a block open
// fails the calling test and yields what was read.
std::vector<GuideExample> DefinitionsGuideExamples();

}  // namespace trawlmate::testing
