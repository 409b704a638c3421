#include "utils/errors/spider_error.h"

#include <re2/re2.h>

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

}  // namespace trawlmate::utils::errors
