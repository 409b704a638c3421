// Small text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>

namespace trawlmate::utils::strings {

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes %XX escapes (a malformed escape stays as it is); with `plus_is_space`, "+" reads as a
// space, as in form-encoded query strings.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// Standard Base64 (RFC 4648 alphabet, padded).
std::string Base64Encode(std::string_view bytes);

}  // namespace trawlmate::utils::strings
