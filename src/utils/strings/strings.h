// Small text helpers shared across the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate::utils::strings {

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the ASCII white space (space, tab, line breaks) at its ends.
std::string_view TrimSpace(std::string_view s);

// Decodes %XX escapes (a malformed escape stays as it is); with `plus_is_space`, "+" reads as a
// space, as in form-encoded query strings.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// Standard Base64 (RFC 4648 alphabet, padded).
std::string Base64Encode(std::string_view bytes);
// Standard Base64 with padding (unpadded input is an error); line breaks are ignored. The error
// reads "illegal base64 data at input byte <offset>".
Result<std::string> Base64Decode(std::string_view text);

// The length of the well-formed UTF-8 sequence starting at s[i] (1 to 4) with its code point in
// `code_point`; 0 when the bytes there are not one (a stray continuation byte, a cut sequence,
// an overlong form, an encoded surrogate, a value past U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* code_point);

// `s` as a JSON string literal, quotes included, that is also safe inside a script or HTML: '"',
// '\\', line breaks and tabs are escaped by their short forms, other control characters and "<",
// ">", "&" as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, and each byte that is not part of
// well-formed UTF-8 as \ufffd.
void AppendJsonQuoted(std::string& out, std::string_view s);
std::string JsonQuoted(std::string_view s);

// Replaces the first `n` non-overlapping occurrences of `old_str` (every one when n < 0).
std::string ReplaceN(std::string_view s, std::string_view old_str, std::string_view new_str,
                     int64_t n);

}  // namespace trawlmate::utils::strings
