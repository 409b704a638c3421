// Fetching the bytes of a book's cover image: an http:// address is fetched with one blocking GET
// (redirects followed, a time limit on the whole exchange), anything else is read as a local
// file path (a "file://" prefix is allowed). Either way at most kMaxCoverBytes are taken; a local
// file must also be a regular file holding a PNG, JPEG or GIF picture, so a page cannot make the
// book read a device, wait on a FIFO or carry away a text file.
#pragma once

#include <cstddef>
#include <string>

#include "utils/result/result.h"

namespace trawlmate::dal::epub {

// The largest cover image taken, fetched or read from a file.
inline constexpr size_t kMaxCoverBytes = 10u << 20;

Result<std::string> FetchBytes(const std::string& address);

}  // namespace trawlmate::dal::epub
