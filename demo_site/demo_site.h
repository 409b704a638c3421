// The demo site that ships with Trawlmate: deterministic pages for every kind of site the
// compiled-in task definitions crawl. Pages are pure functions of the request path and the request
// cookies (no clock, no randomness), so a test knows exactly how many rows a crawl stores.
//
// Site map (all under http://127.0.0.1:18088, see kDefaultPort):
//
//   /                                    index of the sites
//   /film/list/{p}.html                  film site A, p = 1..kFilmListPages, kFilmsPerPage films
//                                        each; sets the cookie "film_last_page"
//   /film/detail/{id}.html               film id = kFilmFirstId..; six fields and
//                                        kFilmDownloadsPerFilm download-page links
//   /film/download/{id}-{k}.html         needs the six cookies of FilmCookies(); without them the
//                                        page only says "请先登录"; a source table (种子/磁力/网盘)
//   /film/torrent/{id}-{k}.torrent       needs the six cookies, else 403; bencoded metainfo, odd
//                                        film ids single-file, even film ids multi-file
//   /film/pan/{id}-{k}.html              the share page a source row points to
//   /movie/list/{p}.html                 film site B, p = 1..kMovieListPages, kMoviesPerPage each
//   /movie/subject/{id}/                 eight fields; the source list appears only after a delay,
//                                        a click on #show-sources and scrolling #lazy-sources into
//                                        view (kMovieSourcesPerFilm sources)
//   /lottery/ssq.html                    kLotteryDraws draws, kLotteryDrawsPerPage per page, paged
//                                        in place by window.turnToPage(n) (resolves to whether
//                                        page n exists and is shown)
//   /lottery/draw/{issue}.html           27 fields of one draw (LotteryDrawFields())
//   /novel/latest/{p}.html               latest additions, p = 1..kNovelLatestPages,
//                                        kNovelLatestPerPage books each
//   /novel/book/{id}/ , .../index_{p}.html, .../{c}.html, /novel/cover/{id}.png
//                                        every book of the latest list: overview, chapter list
//                                        paged by a "下一页" link, chapter pages, cover
//   /shuge/, /kanshu/, /xiaoshuo/, /wenxue/  the four book sites (BookSites()): one book each,
//                                        same path scheme as /novel/book/, own markup
//
// Everything else answers 404.
//
// What the compiled-in definitions store from a whole crawl (distinct unique values per table):
//   1 pages 1..3 (-> 2 -> 3)   film_info 12, film_source 24 (MySQL); 21 the same in one workbook
//   11 pages 1..2 (-> 12)      movie_info 10, each with 3 sources (MySQL)
//   31 pages 1..3 (-> 32)      lottery_draw 25 (MySQL; 31 and 32 write the same rows)
//   33 pages 1..3 (-> 34)      lottery_draw 25 (workbook)
//   51 pages 1..3              book_source 24 (MySQL)
//   52 from /novel/book/5001/  3 list pages; book_chapter 12, book_article 12 (MySQL)
//   41, 61, 71, 81             EPUB with 12, 9, 7, 10 chapters (3, 3, 3, 1 list pages) and one
//                              overview
// A page beyond the last answers 404 for the page-number sites and "false" for the lottery.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trawlmate::demo_site {

inline constexpr int kDefaultPort = 18088;
// Environment variable that moves the server to another loopback port (tests).
inline constexpr const char* kPortEnv = "TRAWLMATE_DEMO_PORT";

// Film site A.
inline constexpr int kFilmListPages = 3;
inline constexpr int kFilmsPerPage = 4;
inline constexpr int kFilmFirstId = 1001;  // films 1001 .. 1012
inline constexpr int kFilmDownloadsPerFilm = 2;
inline constexpr int kFilmCount = kFilmListPages * kFilmsPerPage;

// Film site B.
inline constexpr int kMovieListPages = 2;
inline constexpr int kMoviesPerPage = 5;
inline constexpr int kMovieFirstId = 2001;  // films 2001 .. 2010
inline constexpr int kMovieSourcesPerFilm = 3;
inline constexpr int kMovieCount = kMovieListPages * kMoviesPerPage;

// Lottery: issues 2024001 .. 2024025, newest first; the last page holds 5 draws.
inline constexpr int kLotteryDraws = 25;
inline constexpr int kLotteryDrawsPerPage = 10;
inline constexpr int kLotteryPages = (kLotteryDraws + kLotteryDrawsPerPage - 1) / kLotteryDrawsPerPage;
inline constexpr int kLotteryFirstIssue = 2024001;

// Novel site: latest additions; every listed book has a chapter list.
inline constexpr int kNovelLatestPages = 3;
inline constexpr int kNovelLatestPerPage = 8;
inline constexpr int kNovelFirstBookId = 5001;  // books 5001 .. 5024
inline constexpr int kNovelBookCount = kNovelLatestPages * kNovelLatestPerPage;
inline constexpr int kNovelChapters = 12;         // per book
inline constexpr int kNovelChaptersPerPage = 5;   // list pages of 5, 5, 2

// One of the four book sites.
struct BookSite {
  std::string prefix;  // "shuge": pages under /shuge/
  std::string name;    // site name shown in the pages
  int book_id;         // the one book of the site
  int chapters;
  int per_page;        // chapters per chapter-list page
  int pages() const { return (chapters + per_page - 1) / per_page; }
};
const std::vector<BookSite>& BookSites();

// Book overview as the pages show it.
struct BookInfo {
  std::string title, author, status, category, intro;
};
BookInfo NovelBook(std::string_view site_prefix, int book_id);
std::string ChapterTitle(int chapter);  // "第N章 ..."

// The six cookies the film site's download pages and torrents require (name -> value).
const std::map<std::string, std::string>& FilmCookies();

// Names of the 27 fields of a lottery draw's detail page, in page order.
const std::vector<std::string>& LotteryDrawFields();

// Torrent of download source k of a film: bytes and the upper-case hex SHA-1 of its info value.
std::string FilmTorrent(int film_id, int k);
std::string FilmTorrentInfoHash(int film_id, int k);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string set_cookie;  // one Set-Cookie value, empty for none
};

using Cookies = std::map<std::string, std::string>;

// The page for a request target (path, optionally with a query, which is ignored).
Response Render(std::string_view target, const Cookies& cookies);

// Parses a Cookie request header ("a=1; b=2").
Cookies ParseCookieHeader(std::string_view header);

}  // namespace trawlmate::demo_site
