// Text helpers shared by the file writers: every text that reaches an XML part of a workbook or a
// book passes through CleanText, so invalid UTF-8 or control characters cannot break the file.
#pragma once

#include <string>
#include <string_view>

namespace trawlmate::dal {

// Valid UTF-8 with the characters that XML 1.0 forbids removed: invalid byte sequences become
// U+FFFD, control characters other than tab, line feed and carriage return are dropped.
std::string CleanText(std::string_view s);
// CleanText, then "&", "<", ">", '"' and "'" written as character references.
std::string XmlEscape(std::string_view s);
// The first `maxChars` characters of valid UTF-8 text.
std::string TruncateUtf8(std::string_view s, size_t maxChars);

}  // namespace trawlmate::dal
