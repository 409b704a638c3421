// The background jobs of the asynchronous endpoints. A job runs on a thread of its own, owns
// everything it captured (nothing of the request that started it), and is counted while it
// runs, so that a caller (a test, an orderly end of the process) can wait until none is left.
// An exception escaping a job is reported like a pool worker's abort and ends only that job.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::biz::view_service {

// Starts `job` on a new thread named `name` (cut to 15 bytes). When the system gives no thread,
// the job runs on the caller's instead: slower for that request, but no run is left unfinished.
void StartJob(const std::string& name, std::function<void()> job);
// The jobs started and not yet ended.
size_t RunningJobs();
// Blocks until no job runs; ends early with the context's error when `ctx` ends first.
Error WaitJobs(const utils::ContextPtr& ctx);

}  // namespace trawlmate::biz::view_service
