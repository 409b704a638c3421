/*
 * Turns error records into text and JSON, extracts a navigation status from a message, and groups
 * records by task. Grouping makes one pass, using maps from keys to positions in the output
 * vectors, so lookup is quick while first-seen order survives.
 */
#include "utils/errors/spider_error.h"

#include <re2/re2.h>

#include <map>
#include <tuple>

namespace trawlmate::utils::errors {

std::string SpiderError::Print() const {
  return fmt::format("taskId:{}, bizId:{}, depth:{}, error:[{}]", TaskId, BizId, Depth, ErrMsg);
}

std::string SpiderError::ToJson() const {
  // Keys in declaration order, not sorted, so the record is written by hand.
  return fmt::format("{{\"task_id\":{},\"depth\":{},\"biz_id\":{},\"err_msg\":{}}}", TaskId, Depth,
                     MarshalJson(BizId), MarshalJson(ErrMsg));
}

std::pair<bool, std::string> SpiderError::IsNavigateErr() const {
  // The lazy group stops at the first closing bracket: "navigate_error:[a]b]" yields "a". The
  // pattern is compiled once, on first use.
  static const RE2 kPattern(R"(navigate_error:\[(.*?)\])");
  if (ErrMsg.find("navigate_error") == std::string::npos) return {false, ""};
  std::string status;
  if (!RE2::PartialMatch(ErrMsg, kPattern, &status)) return {false, ""};
  return {true, status};
}

std::string PrintSpiderErrs(const std::vector<SpiderError>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += '\n';
    out += errs[i].Print();
  }
  return out;
}

std::vector<TaskErrGroup> GroupSpiderErrs(const std::vector<SpiderError>& errs) {
  std::vector<TaskErrGroup> out;
  std::map<int64_t, size_t> taskAt;                                   // task id -> index in out
  std::map<std::tuple<int64_t, std::string, int32_t>, size_t> bizAt;  // -> index in BizErrs
  for (const SpiderError& e : errs) {
    auto [task, newTask] = taskAt.try_emplace(e.TaskId, out.size());
    if (newTask) out.push_back({e.TaskId, {}});
    // Taken after the push above, which may move the groups and would invalidate an earlier
    // reference.
    std::vector<BizErrGroup>& bizErrs = out[task->second].BizErrs;
    // The stored index counts within one task's list, so the key includes the task id.
    auto [biz, newBiz] = bizAt.try_emplace({e.TaskId, e.BizId, e.Depth}, bizErrs.size());
    if (newBiz) bizErrs.push_back({e.BizId, e.Depth, {}});
    bizErrs[biz->second].ErrMsgs.push_back(e.ErrMsg);
  }
  return out;
}

}  // namespace trawlmate::utils::errors
