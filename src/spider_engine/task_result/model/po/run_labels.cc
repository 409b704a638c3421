/*
 * Pairs each current tag with a label made of its title and start time text.
 */
#include "spider_engine/task_result/model/po/run_labels.h"

#include <fmt/format.h>

namespace trawlmate::spider_engine::task_result::model::po {

std::vector<RunLabel> CurrentRunLabels(const RunLookup& runs) {
  std::vector<RunLabel> out;
  for (auto& tag : runs.CurrentTags()) {
    // Built before the push, which moves the tag away.
    std::string label = fmt::format("{} > {}", runs.Title(tag), runs.StartTimeStr(tag));
    out.push_back({std::move(tag), std::move(label)});
  }
  return out;
}

}  // namespace trawlmate::spider_engine::task_result::model::po
