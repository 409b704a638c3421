// Helpers shared by the page generators of the demo site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "demo_site.h"

namespace trawlmate::demo_site::internal {

// Text for HTML element content and attribute values.
std::string Esc(std::string_view s);

// A whole HTML page: site name, page title, style sheet, body, optional script.
std::string Page(std::string_view site, std::string_view title, std::string_view css,
                 std::string_view body, std::string_view script = "");

Response Html(std::string body);
Response NotFound();

// Reads a positive decimal number made of digits only ("7"; not "07x", "", "+7").
bool ParseId(std::string_view s, int& out);

// If `path` is prefix + middle + suffix, sets `middle` and returns true.
bool Cut(std::string_view path, std::string_view prefix, std::string_view suffix,
         std::string_view& middle);

// Deterministic pick from a list by a number.
template <typename T>
const T& Pick(const std::vector<T>& list, long n) {
  return list[static_cast<size_t>(n % static_cast<long>(list.size()))];
}

// A fixed hash of a text (FNV-1a), the same on every platform.
uint32_t SmallHash(std::string_view s);

// Chinese numeral for 1..999 ("十二", "一百零五").
std::string ChineseNumber(int n);

Response RenderFilm(std::string_view path, const Cookies& cookies);
Response RenderMovie(std::string_view path);
Response RenderLottery(std::string_view path);
Response RenderNovel(std::string_view path);
Response RenderBookSite(const BookSite& site, std::string_view rest);

}  // namespace trawlmate::demo_site::internal
