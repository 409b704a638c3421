// Fetching the bytes of a book's cover image: an http:// address is fetched with one blocking GET
// (redirects followed, a time limit on the whole exchange), anything else is read as a local
// file path (a "file://" prefix is allowed).
#pragma once

#include <string>

#include "utils/result/result.h"

namespace trawlmate::dal::epub {

Result<std::string> FetchBytes(const std::string& address);

}  // namespace trawlmate::dal::epub
