// Start-up work of the result service: the finished-run archive of an earlier process is emptied
// before the server accepts requests, so no finished run of that process shows on the dashboard.
#pragma once

#include "utils/result/result.h"

namespace trawlmate::spider_engine::task_result {

// Empties the archive folder (see InitFinishTaskLogCache); an error is meant to stop start-up.
Error InitCache();

}  // namespace trawlmate::spider_engine::task_result
