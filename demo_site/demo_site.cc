/*
 * Turns a request target and its cookies into a complete response held in memory. Render drops the
 * query, picks a site by the leading path segment and hands over to that site's generator; a path
 * that matches no site ends in NotFound. The generators take paths apart with Cut and ParseId and
 * build their answers with Esc, Page and Html. A server calls ParseCookieHeader first, since
 * Render expects the cookies already split into a map.
 */
#include "demo_site.h"

#include <fmt/format.h>

#include "common.h"

namespace trawlmate::demo_site {
namespace internal {

// Works in one pass, so the ampersand of an entity just written is not escaped again: R&D becomes
// R&amp;D. UTF-8 multi-byte characters pass through unchanged.
std::string Esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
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

// Only the two titles are escaped here. The style sheet, body and script go in as they are, so
// callers escape their own values first.
std::string Page(std::string_view site, std::string_view title, std::string_view css,
                 std::string_view body, std::string_view script) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += fmt::format("<title>{} - {}</title>\n", Esc(title), Esc(site));
  html += "<style>\nbody{margin:0;font-family:sans-serif;font-size:14px;color:#333}\n";
  html.append(css);
  html += "\n</style>\n</head>\n<body>\n";
  html.append(body);
  if (!script.empty()) {
    html += "\n<script>\n";
    html.append(script);
    html += "\n</script>";
  }
  html += "\n</body>\n</html>\n";
  return html;
}

Response Html(std::string body) {
  return Response{200, "text/html; charset=utf-8", std::move(body), ""};
}

Response NotFound() {
  return Response{404, "text/html; charset=utf-8",
                  "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404 Not Found</title>"
                  "</head><body><h1>404 Not Found</h1><p>页面不存在</p></body></html>\n",
                  ""};
}

// Nine digits at most keeps v within int (999999999), so the multiplication cannot overflow. A
// leading zero is refused, which also rules out 0 itself. `out` is written only on success.
bool ParseId(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9 || s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The size check stops prefix and suffix from sharing characters: "/movie/subject/" with suffix
// "/" fails, being one character short. `middle` may be empty, and it points into `path`, so it
// must not outlive it.
bool Cut(std::string_view path, std::string_view prefix, std::string_view suffix,
         std::string_view& middle) {
  if (path.size() < prefix.size() + suffix.size()) return false;
  if (path.substr(0, prefix.size()) != prefix) return false;
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return true;
}

uint32_t SmallHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A leading one is dropped only below twenty: 12 gives 十二 but 112 gives 一百一十二. An empty tens place
// between hundreds and units is read as 零, as in 105.
std::string ChineseNumber(int n) {
  static const char* kDigit[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  std::string s;
  int h = n / 100, t = n / 10 % 10, u = n % 10;
  if (h > 0) s += std::string(kDigit[h]) + "百";
  if (t > 0) {
    if (!(h == 0 && t == 1)) s += kDigit[t];
    s += "十";
  } else if (h > 0 && u > 0) {
    s += "零";
  }
  if (u > 0 || n == 0) s += kDigit[u];
  return s;
}

namespace {

Response Index() {
  std::string body = "<h1>Trawlmate 演示站点</h1>\n<ul class=\"sites\">\n";
  body += "<li><a href=\"/film/list/1.html\">影视天堂（电影列表）</a></li>\n";
  body += "<li><a href=\"/movie/list/1.html\">光影放映厅（电影列表）</a></li>\n";
  body += "<li><a href=\"/lottery/ssq.html\">双色球开奖结果</a></li>\n";
  body += "<li><a href=\"/novel/latest/1.html\">小说网（最近更新）</a></li>\n";
  for (const BookSite& s : BookSites()) {
    body += fmt::format("<li><a href=\"/{}/book/{}/\">{}</a></li>\n", s.prefix, s.book_id,
                        Esc(s.name));
  }
  body += "</ul>";
  return Html(Page("Trawlmate", "演示站点", "", body));
}

}  // namespace
}  // namespace internal

Response Render(std::string_view target, const Cookies& cookies) {
  using namespace internal;
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/" || path == "/index.html") return Index();
  std::string_view rest;
  if (Cut(path, "/film/", "", rest)) return RenderFilm(path, cookies);
  if (Cut(path, "/movie/", "", rest)) return RenderMovie(path);
  if (Cut(path, "/lottery/", "", rest)) return RenderLottery(path);
  if (Cut(path, "/novel/", "", rest)) return RenderNovel(path);
  // Unlike the generators above, this one receives only the part of the path after the site
  // prefix.
  for (const BookSite& s : BookSites()) {
    if (Cut(path, "/" + s.prefix + "/", "", rest)) return RenderBookSite(s, rest);
  }
  return NotFound();
}

// The first of two cookies with the same name wins, and only the first equals sign splits: "a=1;
// b=x=y; a=2; c" gives a=1 and b=x=y.
Cookies ParseCookieHeader(std::string_view header) {
  Cookies out;
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    // The header is shortened before the checks below, so `continue` cannot loop on the same part.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  return out;
}

}  // namespace trawlmate::demo_site
