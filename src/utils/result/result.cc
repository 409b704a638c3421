#include "utils/result/result.h"

namespace trawlmate {

Error JoinErrors(const std::vector<Error>& errors) {
  std::string text;
  const Error* first = nullptr;    // the first failed error
  const Error* deciding = nullptr;  // the first failed error with a kind to decide on
  for (const auto& e : errors) {
    if (e.ok()) continue;
    if (first != nullptr) text += '\n';
    text += e.message();
    if (first == nullptr) first = &e;
    if (deciding == nullptr && e.kind() != ErrorKind::kOther) deciding = &e;
  }
  if (first == nullptr) return Error();
  return (deciding != nullptr ? *deciding : *first).Rewrap(std::move(text));
}

}  // namespace trawlmate
