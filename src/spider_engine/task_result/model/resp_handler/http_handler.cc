/*
 * Answers a snapshot request from whichever function is set, trying ready JSON bytes before the
 * map, and turns a missing function or snapshot into a 400 text naming the scene.
 */
#include "spider_engine/task_result/model/resp_handler/http_handler.h"

#include <fmt/format.h>

namespace trawlmate::spider_engine::task_result::model::resp_handler {

http::Response HttpHandler::Handler(http::Request&) const {
  if (!ResultMapFunc && !ResultJsonFunc) {
    return http::Response::Text(
        400, fmt::format("服务器内部异常, ResultMapFunc未配置, bizScene:[{}]", BizScene));
  }
  if (ResultJsonFunc) {
    // Once ResultJsonFunc is set its answer is final: a null pointer gives 400 and never falls
    // back to ResultMapFunc.
    std::shared_ptr<const std::string> json = ResultJsonFunc();
    if (json) return http::Response::Data(200, "application/json; charset=utf-8", *json);
    return http::Response::Text(
        400, fmt::format("服务器内部异常, resultMap为空, bizScene:[{}]", BizScene));
  }
  std::optional<ValueMap> result = ResultMapFunc();
  if (!result) {
    return http::Response::Text(
        400, fmt::format("服务器内部异常, resultMap为空, bizScene:[{}]", BizScene));
  }
  return http::Response::Json(200, Value(std::move(*result)));
}

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
