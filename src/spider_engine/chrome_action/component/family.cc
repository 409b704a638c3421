/*
 * Logs configuration failures and returns them as errors, with decode failures passing through the
 * same logging step.
 */
#include "spider_engine/chrome_action/component/family.h"

#include <fmt/format.h>

namespace trawlmate::spider_engine::chrome_action::component {

Error ConfCheckFail(std::string msg, int64_t task_id, const client::Logger& log) {
  log.Error(msg, {{"task_id", task_id}});
  return Error::Msg(std::move(msg));
}

Error FinishDecode(const Decoder& d, std::string_view where, int64_t task_id, DecodeReturns returns,
                   const client::Logger& log) {
  Error err = d.Finish();
  if (!err) return err;
  Error logged =
      ConfCheckFail(fmt::format("[{}] Decode error[{}]", where, err.message()), task_id, log);
  // The failure is logged either way; `returns` only picks whether the caller gets the bare
  // decoder text or the prefixed line.
  return returns == DecodeReturns::kDecoderError ? err : logged;
}

}  // namespace trawlmate::spider_engine::chrome_action::component
