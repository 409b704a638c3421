// The asynchronous runs of the API: each service makes its run (or, for the open-ended page runs,
// plans them), answers with "任务已提交" as soon as the run is admitted, and leaves the run to a
// background job that submits its roots (pages and pauses included), waits for its end and writes
// its outcome to the result log. The jobs depend on nothing of the
// request: their runs end with no request. A refused run is told in `msg` (the handler answers
// 200); an error returned here is a bad request (the handler answers 400 with its text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "biz/model/trawlmate/trawlmate.h"
#include "spider_engine/task/engine.h"
#include "utils/context/context.h"
#include "utils/result/result.h"

namespace trawlmate::biz::view_service {

namespace api = ::trawlmate::biz::model::trawlmate;
using Engine = spider_engine::task::Engine;

inline constexpr const char* kSubmitted = "任务已提交";
inline constexpr const char* kEmptyBizId = "bizId不能为空";

// Runs of `engine`.
Error AsyncSpiderTask(const Engine& engine, const utils::ContextPtr& ctx, const api::AsyncSpiderTaskReq& req,
                      api::AsyncSpiderTaskResp& resp);
Error AsyncSpiderPageTask(const Engine& engine, const utils::ContextPtr& ctx, const api::AsyncSpiderPageTaskReq& req,
                          api::AsyncSpiderPageTaskResp& resp);
// One open-ended page run per biz id of the list, one after the other.
Error AsyncNoLimitPageTask(const Engine& engine, const utils::ContextPtr& ctx,
                           const api::AsyncSpiderNoLimitPageTaskReq& req,
                           api::AsyncSpiderNoLimitPageTaskResp& resp);
// One open-ended page run that writes a book. `fromDesktopApp`: the request came from a loopback
// peer (127.0.0.0/8 or ::1) with the desktop app's header (kDesktopClientHeader); only then, and
// only in the electron scene, may it change the Chrome path and the book folder.
Error AsyncSpiderEpubTask(const Engine& engine, const utils::ContextPtr& ctx, const api::AsyncSpiderEpubTaskReq& req,
                          api::AsyncSpiderEpubTaskResp& resp, bool fromDesktopApp);

// The biz ids of a no-limit request: the pieces between commas, trimmed of white space, that are
// not empty and parse as URL references, in order.
std::vector<std::string> SplitBizIds(const std::string& bizIds);

// The header the desktop app sends with a book request that changes the Chrome path or the book
// folder. Browsers send no such header on a cross-site form post, and the cross-origin policy
// does not allow it, so a page of another site cannot change them through a local browser.
inline constexpr const char* kDesktopClientHeader = "X-Trawlmate-Client";
inline constexpr const char* kDesktopClientValue = "1";

// What an open-ended page run of a request gets.
struct NoLimitRunParams {
  int32_t PoolSize = 0;
  int32_t PageWaitTime = 0;
  int32_t TimeOut = 0;         // minutes
  std::string AttachFileName;  // empty: the run's default name
};
NoLimitRunParams NoLimitParams(const api::AsyncSpiderNoLimitPageTaskReq& req);
NoLimitRunParams EpubParams(const api::AsyncSpiderEpubTaskReq& req);

// Checks the Chrome path and book folder of a book request and, when both are acceptable, makes
// them the settings of later runs; an empty value keeps its setting. They are acceptable only in
// the electron scene from the desktop app on this machine; the Chrome path must name an executable regular file
// (an absolute path, or a name found on PATH) and the folder must be an existing writable folder
// given as an absolute path. On an error neither setting changes.
Error ApplyEpubSettings(const std::string& chromePath, const std::string& fileDir,
                        bool fromDesktopApp);

}  // namespace trawlmate::biz::view_service
