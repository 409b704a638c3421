/*
 * Stops, pauses or resumes a run found by its tag; the three handlers differ only in the Steer
 * value and the name used in messages. SteerTask checks the whole input before it calls SteerRun,
 * so a refused request leaves the run untouched. The outcome maps to the status: 400 for bad
 * input, 503 when steering itself fails, 404 when no run has the tag, 200 with the state
 * otherwise.
 */
#include <fmt/format.h>

#include <charconv>

#include "biz/handler/trawlmate/handlers.h"
#include "client/log.h"
#include "spider_engine/task/service.h"

namespace trawlmate::biz::handler::trawlmate {

namespace {

namespace task = spider_engine::task;
using task::run::Steer;

// The grace of a stop: whole seconds from 0 to the longest grace; absent, the default.
Result<utils::clock::Duration> StopGrace(const http::Request& request) {
  std::optional<std::string> text = request.Query("grace");
  if (!text) return utils::clock::Duration(task::run::kDefaultStopGrace);
  int64_t seconds = -1;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, seconds);
  // The whole text must be digits: "10s" stops short of the end, and an empty text or "+5" does
  // not parse. A negative number parses and is refused by the range test.
  if (ec != std::errc() || at != end || seconds < 0 || seconds > task::run::kMaxStopGrace.count()) {
    return Error::Fmt("[StopTask] grace:[{}] is not a whole number of seconds from 0 to {}", *text,
                      task::run::kMaxStopGrace.count());
  }
  return utils::clock::Duration(std::chrono::seconds(seconds));
}

http::Response SteerTask(const Engine& engine, http::Request& request, Steer steer,
                         const char* name) {
  // A missing tag and an empty one are treated alike.
  const std::string tag = request.Query("tag").value_or("");
  if (tag.empty()) return http::Response::Text(400, fmt::format("[{}] tag is required", name));
  // Pause and resume pass this zero grace on, and a grace in their query is ignored without an
  // error.
  utils::clock::Duration grace{};
  if (steer == Steer::kStop) {
    auto g = StopGrace(request);
    if (g.err) return http::Response::Text(400, g.err.message());
    grace = g.value;
  }
  auto state = task::SteerRun(engine, tag, steer, grace);
  if (state.err) {
    return http::Response::Text(503, fmt::format("[{}] the run cannot be steered now: {}", name,
                                                 state.err.message()));
  }
  // An empty value is not an error: the lookup worked but found no such run, hence 404 and not
  // 503.
  if (!state.value) {
    return http::Response::Text(
        404,
        fmt::format("[{}] no run with tag:[{}] is in progress (unknown or finished)", name, tag));
  }
  // The name comes from the state SteerRun returned, not from the steer asked for, and goes to
  // both the log and the answer.
  const char* stateName = spider_engine::channel_delta::RunStateName(*state.value);
  client::Default().Info(fmt::format("[{}] run steered by request", name),
                         {{"tag", tag},
                          {"state", std::string(stateName)},
                          {"client", std::string(request.remote_address())}});
  return http::Response::Json(200, Value::object({{"tag", tag}, {"state", stateName}}));
}

}  // namespace

http::Response StopTask(const Engine& engine, http::Request& request) {
  return SteerTask(engine, request, Steer::kStop, "StopTask");
}

http::Response PauseTask(const Engine& engine, http::Request& request) {
  return SteerTask(engine, request, Steer::kPause, "PauseTask");
}

http::Response ResumeTask(const Engine& engine, http::Request& request) {
  return SteerTask(engine, request, Steer::kResume, "ResumeTask");
}

}  // namespace trawlmate::biz::handler::trawlmate
