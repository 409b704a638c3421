#include "utils/result/result.h"

namespace trawlmate {

Error JoinErrors(const std::vector<Error>& errors) {
  std::string text;
  bool any = false;
  for (const auto& e : errors) {
    if (e.ok()) continue;
    if (any) text += '\n';
    text += e.message();
    any = true;
  }
  return any ? Error::Msg(std::move(text)) : Error();
}

}  // namespace trawlmate
