/*
 * Joins the service's start-up step to the archive's own clearing code.
 */
#include "spider_engine/task_result/init.h"

#include "spider_engine/task_result/model/po/finish_task_cache.h"

namespace trawlmate::spider_engine::task_result {

// The deletion's error reaches the caller unchanged.
Error InitCache() { return model::po::InitFinishTaskLogCache(); }

}  // namespace trawlmate::spider_engine::task_result
