// The dashboard's snapshot routes: a GET answered with the JSON of the current or the finished
// runs. A handler without a snapshot function, or whose function gives no map, answers 400 with
// a text naming its scene. A handler with ready bytes (ResultJsonFunc) sends those instead of
// serialising the map.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::resp_handler {

struct HttpHandler {
  std::string BizScene;
  std::function<std::optional<ValueMap>()> ResultMapFunc;  // empty: not configured
  // The same snapshot as ready JSON bytes, served as they are (a copy) when set; null: no map.
  std::function<std::shared_ptr<const std::string>()> ResultJsonFunc;

  http::Response Handler(http::Request& request) const;
};

}  // namespace trawlmate::spider_engine::task_result::model::resp_handler
