/*
 * Prepares text for XML output and cuts it by characters. XmlEscape runs its input through
 * CleanText first, while TruncateUtf8 stands alone and counts on valid UTF-8.
 */
#include "dal/text_util.h"

#include <cstdint>

#include "utils/strings/strings.h"

namespace trawlmate::dal {

namespace {

bool XmlAllowed(uint32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utils::strings::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte only lets decoding pick up again at the next valid character; each
      // undecodable byte gives its own U+FFFD.
      ++i;
      continue;
    }
    if (XmlAllowed(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string clean = CleanText(s);
  std::string out;
  out.reserve(clean.size() + clean.size() / 8);
  // Going byte by byte works because bytes of multi-byte characters are all 0x80 or above and
  // match no case.
  for (char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TruncateUtf8(std::string_view s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes count and a cut never
    // splits one: "aéb" with maxChars 2 stops at byte 3 and gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

}  // namespace trawlmate::dal
