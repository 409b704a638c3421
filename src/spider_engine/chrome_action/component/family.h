// What every component family shares: the table from type key to factory behind its
// `GetService`, and the logged decode of a component's configuration.
//
// A family is one table:
//
//   static const Family<Service> kFamily("turn_page", "turnPageTag", {{"single_page_turn", ...}});
//   return kFamily.GetService(tag, conf, task_id);
//
// An unknown tag gives no component and "<family>.GetService error, <tagName>:[<tag>] not
// configed"; a known one gives the new component with the result of its `DecodeAndCheck`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/log.h"
#include "utils/decode/decoder.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component {

// Logs `msg` with the field "task_id" (to the configuration-check log unless told otherwise) and
// returns it as the error.
Error ConfCheckFail(std::string msg, int64_t task_id,
                    const client::Logger& log = client::TaskConfCheckLog());

// What a failed decode hands back: the decoder's own error, or the line that was logged.
enum class DecodeReturns { kDecoderError, kLoggedLine };

// Finishes `d`. A failure is logged as "[<where>] Decode error[<decoder's error>]" by
// `ConfCheckFail`, where `where` names the component and its method
// ("CookieConfs.DecodeAndCheckConf").
Error FinishDecode(const Decoder& d, std::string_view where, int64_t task_id,
                   DecodeReturns returns = DecodeReturns::kDecoderError,
                   const client::Logger& log = client::TaskConfCheckLog());

template <typename Service>
class Family {
 public:
  using Ptr = std::shared_ptr<Service>;
  using Factory = std::function<Ptr()>;
  // Called with the tag and task id before an unknown tag is answered, for a family that logs it.
  using OnNotConfiged = std::function<void(std::string_view tag, int64_t task_id)>;

  Family(std::string_view family, std::string_view tag_name,
         std::initializer_list<std::pair<const std::string, Factory>> factories,
         OnNotConfiged on_not_configed = nullptr)
      : family_(family),
        tag_name_(tag_name),
        factories_(factories),
        on_not_configed_(std::move(on_not_configed)) {}

  Result<Ptr> GetService(std::string_view tag, const Value& conf, int64_t task_id) const {
    auto it = factories_.find(tag);
    if (it == factories_.end()) {
      if (on_not_configed_) on_not_configed_(tag, task_id);
      return Error::Fmt("{}.GetService error, {}:[{}] not configed", family_, tag_name_, tag);
    }
    Ptr service = it->second();
    Error err = service->DecodeAndCheck(conf, task_id);
    return Result<Ptr>(std::move(service), std::move(err));
  }

 private:
  std::string family_;
  std::string tag_name_;
  std::map<std::string, Factory, std::less<>> factories_;
  OnNotConfiged on_not_configed_;
};

}  // namespace trawlmate::spider_engine::chrome_action::component
