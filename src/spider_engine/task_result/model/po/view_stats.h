// The per-run consumers: they fold one store result, task error, missing-field, value-check or
// optimizer-error delta into the run's view (counts, logs when ShowLog is on, and the view's
// chart of that kind). They keep no state of their own. Each kind runs on its own broadcast
// worker; the caller guards the view while a consumer changes it.
#pragma once

#include <utility>

#include "spider_engine/channel_delta/channel_delta.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/errors/spider_error.h"

namespace trawlmate::spider_engine::task_result::model::po {

namespace channel_delta = spider_engine::channel_delta;

// Adopts or merges the delta's store result (taken from the delta) and redraws the store chart;
// one failed-id record per table with failures so far. A delta without a result changes nothing.
void ConsumeStoreResultDelta(channel_delta::DataStoreResultDelta& delta, vo::SingleTaskVO& view);

// Counts the error as a navigation error (its message holds "navigate_error:[<type>]") or an
// ordinary one; returns which, and the task error record the run's error list keeps. A retry
// record only joins the error log (never counted, never a navigation error) and brings the run's
// cost time up to now, since a task retrying for minutes reports nothing else.
std::pair<bool, utils::errors::SpiderError> ConsumeTaskErrDelta(
    const channel_delta::TaskErrDelta& delta, vo::SingleTaskVO& view);

void ConsumeFieldNotExist(const channel_delta::TaskFieldNotExistDelta& delta,
                          vo::SingleTaskVO& view);
void ConsumeValueCheck(const channel_delta::ValueCheckDelta& delta, vo::SingleTaskVO& view);
void ConsumeOptimizeErr(const channel_delta::OptimizeErrDelta& delta, vo::SingleTaskVO& view);

}  // namespace trawlmate::spider_engine::task_result::model::po
