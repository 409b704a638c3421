// The record of one error met by a run, with its text forms and the navigation-error test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate::utils::errors {

struct SpiderError {
  int64_t TaskId = 0;
  int32_t Depth = 0;
  std::string BizId;
  std::string ErrMsg;

  // "taskId:%d, bizId:%s, depth:%d, error:[%s]"
  std::string Print() const;
  // {"task_id":..,"depth":..,"biz_id":..,"err_msg":..} in this key order.
  std::string ToJson() const;

  // When the message holds "navigate_error:[...]", true and the text between the first brackets.
  std::pair<bool, std::string> IsNavigateErr() const;
};

// The Print texts of all entries joined by single line feeds; empty for no entries.
std::string PrintSpiderErrs(const std::vector<SpiderError>& errs);

// The messages of one biz id at one depth, in the order they were met.
struct BizErrGroup {
  std::string BizId;
  int32_t Depth = 0;
  std::vector<std::string> ErrMsgs;
};
// The errors of one task definition, by biz id and depth.
struct TaskErrGroup {
  int64_t TaskId = 0;
  std::vector<BizErrGroup> BizErrs;
};
// Groups errors by task id, then by biz id and depth. Groups come in the order of their first
// error and keep their messages in input order; no errors give no groups.
std::vector<TaskErrGroup> GroupSpiderErrs(const std::vector<SpiderError>& errs);

}  // namespace trawlmate::utils::errors
