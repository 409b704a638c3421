// The current runs as the shared charts name them: each run's tag with its label, "<title> >
// <start time text>". Read through the lookup, which takes the result service's locks one at a
// time and holds none on return. A chart may call it under its own lock when the result service
// never takes that chart's lock while holding one of those (the registry's, the titles', the run
// views map's).
#pragma once

#include <string>
#include <vector>

#include "spider_engine/task_result/model/po/run_lookup.h"

namespace trawlmate::spider_engine::task_result::model::po {

struct RunLabel {
  std::string tag;
  std::string label;
};

// The current runs in descending tag order; a run without a title gets an empty title part.
std::vector<RunLabel> CurrentRunLabels(const RunLookup& runs);

}  // namespace trawlmate::spider_engine::task_result::model::po
