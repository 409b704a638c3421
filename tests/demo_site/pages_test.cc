// The demo site's page generator: fixed counts, 404s, the cookie gate, valid torrents and covers.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "demo_site.h"

namespace trawlmate::demo_site {
namespace {

// Checks the page generator in-process: the tests ask Render for a path through Get and inspect
// the status, headers and body, mostly by counting markup fragments with Count. Torrents get a
// deeper check, where ParseB turns the bytes into a tree of BNode that keeps each value's raw
// bytes, and Sha1Hex hashes the raw info dictionary for comparison with FilmTorrentInfoHash.
// Expected totals come mainly from the generator's own constants, with some pinned as literals. No
// test leaves state behind for another.
int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

Response Get(const std::string& path, const Cookies& cookies = {}) { return Render(path, cookies); }

// A tiny bencode reader for the checks below: strictly the grammar, remembering where each
// dictionary value's bytes stand so the info hash can be recomputed.
struct BNode {
  // The order of the alternatives matters: the accessors below use indexes 0 to 3, and ParseB
  // takes index 1 to mean a string key. Asking for the wrong kind throws, which fails the test.
  std::variant<int64_t, std::string, std::vector<BNode>, std::map<std::string, BNode>> v;
  // A view into the buffer given to ParseB, so that buffer must outlive the node. It spans the
  // whole encoding with its delimiters: for "d1:ai1ee" it is all 8 characters.
  std::string_view raw;
  const BNode& at(const std::string& k) const { return std::get<3>(v).at(k); }
  bool has(const std::string& k) const { return std::get<3>(v).count(k) > 0; }
  int64_t num() const { return std::get<0>(v); }
  const std::string& str() const { return std::get<1>(v); }
  const std::vector<BNode>& list() const { return std::get<2>(v); }
};

// Reads one value at pos, calling itself for list items and dictionary entries. On success pos
// stands just past the value; on failure it may have moved and out is not usable. Bytes left over
// after the value are no error here, so the caller compares pos with the size.
bool ParseB(std::string_view in, size_t& pos, BNode& out) {
  size_t start = pos;
  if (pos >= in.size()) return false;
  char c = in[pos];
  if (c == 'i') {
    size_t e = in.find('e', pos);
    // Refuses a missing terminator and the empty number "ie". For "i42e" at pos 0, e is 3, the
    // digits are the two characters from 1, and pos becomes 4.
    if (e == std::string_view::npos || e == pos + 1) return false;
    out.v = static_cast<int64_t>(std::stoll(std::string(in.substr(pos + 1, e - pos - 1))));
    pos = e + 1;
  } else if (c >= '0' && c <= '9') {
    size_t colon = in.find(':', pos);
    if (colon == std::string_view::npos) return false;
    size_t len = std::stoul(std::string(in.substr(pos, colon - pos)));
    // The string may end exactly at the end of the input: "4:spam" has its colon at 1, and 1 + 1 +
    // 4 equals its size of 6.
    if (colon + 1 + len > in.size()) return false;
    out.v = std::string(in.substr(colon + 1, len));
    pos = colon + 1 + len;
  } else if (c == 'l') {
    std::vector<BNode> items;
    ++pos;
    while (pos < in.size() && in[pos] != 'e') {
      BNode item;
      if (!ParseB(in, pos, item)) return false;
      items.push_back(std::move(item));
    }
    // The loop stops either at the closing 'e' or at the end of the input, and the latter means
    // the list was never closed.
    if (pos >= in.size()) return false;
    ++pos;
    out.v = std::move(items);
  } else if (c == 'd') {
    std::map<std::string, BNode> dict;
    std::string last;
    ++pos;
    while (pos < in.size() && in[pos] != 'e') {
      BNode key, value;
      if (!ParseB(in, pos, key) || key.v.index() != 1) return false;
      // The emptiness check lets the first key be the empty string, which would not compare
      // greater than the initial value of last.
      if (!dict.empty() && !(last < key.str())) return false;  // keys sorted, no duplicates
      last = key.str();
      if (!ParseB(in, pos, value)) return false;
      dict.emplace(key.str(), std::move(value));
    }
    if (pos >= in.size()) return false;
    ++pos;
    out.v = std::move(dict);
  } else {
    return false;
  }
  // Taken only once pos has passed the closing delimiter. Keeping the original bytes means the
  // info hash is computed without encoding the dictionary again.
  out.raw = in.substr(start, pos - start);
  return true;
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  // Two uppercase digits a byte, zero-padded (10 gives "0A"), because the result is compared as
  // text with FilmTorrentInfoHash.
  for (unsigned char b : md) hex += fmt::format("{:02X}", b);
  return hex;
}

TEST(DemoSiteTest, UnknownPathsAnswer404) {
  // Many of these miss a valid path by one detail: an id or page just outside the range, a leading
  // zero, a wrong extension or a missing or extra slash. Films run from 1001 to 1012, so 1000 and
  // 1013 are the nearest misses.
  for (const char* path : {"/nope", "/film/", "/film/list/0.html", "/film/list/4.html", "/film/list/01.html",
                           "/film/list/1.htm", "/film/detail/1000.html", "/film/detail/1013.html",
                           "/film/download/1001-3.html", "/film/download/1001.html", "/film/torrent/1013-1.torrent",
                           "/movie/list/3.html", "/movie/subject/2001", "/movie/subject/2011/", "/lottery/dlt.html",
                           "/lottery/draw/2024000.html", "/lottery/draw/2024026.html", "/novel/latest/4.html",
                           "/novel/book/5025/", "/novel/book/5001/13.html", "/novel/book/5001/index_1.html",
                           "/novel/book/5001/index_4.html", "/shuge/book/8/", "/shuge/book/7/index_4.html",
                           "/shuge/cover/8.png", "/wenxue/book/88/index_2.html", "/kanshu/book/21/x.html"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  EXPECT_EQ(Get("/").status, 200);
  EXPECT_EQ(Get("/film/list/2.html?from=home").status, 200);  // the query plays no part
}

TEST(DemoSiteTest, FilmSiteCounts) {
  int films = 0;
  for (int p = 1; p <= kFilmListPages; ++p) {
    Response r = Get(fmt::format("/film/list/{}.html", p));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.set_cookie, fmt::format("film_last_page={}; Path=/", p));
    films += Count(r.body, "<li class=\"film-item\">");
  }
  EXPECT_EQ(films, kFilmCount);
  // The sum above follows the constant whatever its value, so the number itself is pinned here.
  EXPECT_EQ(kFilmCount, 12);
  for (int id = kFilmFirstId; id < kFilmFirstId + kFilmCount; ++id) {
    Response r = Get(fmt::format("/film/detail/{}.html", id));
    ASSERT_EQ(r.status, 200) << id;
    EXPECT_EQ(Count(r.body, "class=\"dl-link\""), kFilmDownloadsPerFilm);
  }
}

TEST(DemoSiteTest, DownloadPagesAndTorrentsNeedTheSixCookies) {
  // Both iterators must belong to one container, so FilmCookies has to hand out the same lasting
  // object on each call.
  const Cookies all(FilmCookies().begin(), FilmCookies().end());
  ASSERT_EQ(all.size(), 6u);
  Cookies missing = all;
  missing.erase("sign");
  Cookies wrong = all;
  wrong["token"] = "x";
  // No cookies, one name absent and one value altered: the gate has to check names and values
  // alike. The page still answers 200 with a login prompt, while the torrent itself is refused
  // with 403.
  for (const Cookies& c : {Cookies{}, missing, wrong}) {
    Response page = Get("/film/download/1003-2.html", c);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("请先登录"), std::string::npos);
    EXPECT_EQ(page.body.find("<table class=\"source-table\">"), std::string::npos);
    EXPECT_EQ(Get("/film/torrent/1003-2.torrent", c).status, 403);
  }
  Response page = Get("/film/download/1003-2.html", all);
  EXPECT_EQ(page.body.find("请先登录"), std::string::npos);
  EXPECT_EQ(Count(page.body, "<td class=\"src-label\">"), 3);
  for (const char* label : {"种子下载", "磁力链接", "网盘下载"}) EXPECT_NE(page.body.find(label), std::string::npos);
  // The magnet link carries the torrent's own info hash and extra parameters to shorten away.
  std::string magnet = "magnet:?xt=urn:btih:" + FilmTorrentInfoHash(1003, 2) + "&amp;dn=";
  // The ampersand is in its escaped form because the link stands in HTML.
  EXPECT_NE(page.body.find(magnet), std::string::npos);
  Response torrent = Get("/film/torrent/1003-2.torrent", all);
  EXPECT_EQ(torrent.status, 200);
  EXPECT_EQ(torrent.content_type, "application/x-bittorrent");
  EXPECT_EQ(torrent.body, FilmTorrent(1003, 2));
}

TEST(DemoSiteTest, TorrentsAreValidMetainfo) {
  for (int id = kFilmFirstId; id < kFilmFirstId + kFilmCount; ++id) {
    for (int k = 1; k <= kFilmDownloadsPerFilm; ++k) {
      SCOPED_TRACE(fmt::format("{}-{}", id, k));
      std::string bytes = FilmTorrent(id, k);
      BNode root;
      size_t pos = 0;
      ASSERT_TRUE(ParseB(bytes, pos, root));
      // ParseB accepts trailing bytes, so this is what proves the torrent is a single value and
      // nothing more.
      EXPECT_EQ(pos, bytes.size());
      EXPECT_EQ(root.at("announce").str(), "http://127.0.0.1:18088/announce");
      EXPECT_EQ(root.at("announce-list").list().at(0).list().at(0).str(), "http://127.0.0.1:18088/announce");
      const BNode& info = root.at("info");
      EXPECT_EQ(Sha1Hex(info.raw), FilmTorrentInfoHash(id, k));
      int64_t piece = info.at("piece length").num();
      const std::string& pieces = info.at("pieces").str();
      // A SHA-1 digest is 20 bytes and the digests are joined without separators, so any remainder
      // means a truncated one.
      ASSERT_EQ(pieces.size() % 20, 0u);
      int64_t total = 0;
      bool multi = info.has("files");
      // Even film ids have a file list and odd ones a single length, so both metainfo layouts are
      // covered.
      EXPECT_EQ(multi, id % 2 == 0);
      EXPECT_EQ(bytes.find("5:files") != std::string::npos, multi);
      if (multi) {
        for (const BNode& f : info.at("files").list()) {
          total += f.at("length").num();
          EXPECT_FALSE(f.at("path").list().empty());
        }
      } else {
        total = info.at("length").num();
      }
      EXPECT_FALSE(info.at("name").str().empty());
      // Rounds up, since the last piece may be short: 40000 bytes in pieces of 16384 need (40000 +
      // 16383) / 16384 = 3 hashes.
      EXPECT_EQ(static_cast<int64_t>(pieces.size() / 20), (total + piece - 1) / piece);
    }
  }
  EXPECT_NE(FilmTorrentInfoHash(1001, 1), FilmTorrentInfoHash(1001, 2));
}

TEST(DemoSiteTest, MovieSiteHidesSourcesUntilScripted) {
  int films = 0;
  for (int p = 1; p <= kMovieListPages; ++p) films += Count(Get(fmt::format("/movie/list/{}.html", p)).body, "class=\"movie-row\"");
  EXPECT_EQ(films, kMovieCount);
  Response r = Get("/movie/subject/2004/");
  ASSERT_EQ(r.status, 200);
  // Only the markup before the first script is searched, because the source data does appear
  // later, inside the script, where the last check counts it.
  std::string markup = r.body.substr(0, r.body.find("<script>"));
  EXPECT_EQ(markup.find("class=\"source\""), std::string::npos);
  EXPECT_NE(markup.find("id=\"show-sources\""), std::string::npos);
  EXPECT_NE(markup.find("id=\"lazy-sources\""), std::string::npos);
  EXPECT_NE(r.body.find("IntersectionObserver"), std::string::npos);
  EXPECT_EQ(Count(r.body, "name: '线路"), kMovieSourcesPerFilm);
}

TEST(DemoSiteTest, LotteryListAndDetails) {
  Response list = Get("/lottery/ssq.html");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Count(list.body, "{issue: '"), kLotteryDraws);
  EXPECT_NE(list.body.find("window.turnToPage = async function"), std::string::npos);
  EXPECT_EQ(kLotteryPages, 3);
  ASSERT_EQ(LotteryDrawFields().size(), 27u);
  // The set drops duplicates, so an equal size proves the 27 names are distinct.
  EXPECT_EQ(std::set<std::string>(LotteryDrawFields().begin(), LotteryDrawFields().end()).size(), 27u);
  for (int issue = kLotteryFirstIssue; issue < kLotteryFirstIssue + kLotteryDraws; ++issue) {
    Response d = Get(fmt::format("/lottery/draw/{}.html", issue));
    ASSERT_EQ(d.status, 200) << issue;
    EXPECT_EQ(Count(d.body, "class=\"ball red\""), 6);
    EXPECT_EQ(Count(d.body, "class=\"ball blue\""), 1);
    EXPECT_NE(d.body.find(fmt::format("<span id=\"issue\">{}</span>", issue)), std::string::npos);
  }
  // Pins the date arithmetic to a known day: 2 January 2024 was a Tuesday.
  EXPECT_NE(Get("/lottery/draw/2024001.html").body.find("<span id=\"draw-date\">2024-01-02</span> <span id=\"week\">星期二</span>"),
            std::string::npos);
}

TEST(DemoSiteTest, NovelLatestAndBooks) {
  int books = 0;
  for (int p = 1; p <= kNovelLatestPages; ++p) books += Count(Get(fmt::format("/novel/latest/{}.html", p)).body, "<span class=\"s2\">");
  EXPECT_EQ(books, kNovelBookCount);

  struct Book { std::string prefix; int id, chapters, per_page; std::string next; };
  // The first and last ids stand for the whole range of the novel site; the other sites add one
  // book each below.
  std::vector<Book> all = {{"novel", kNovelFirstBookId, kNovelChapters, kNovelChaptersPerPage, "class=\"next\""},
                           {"novel", kNovelFirstBookId + kNovelBookCount - 1, kNovelChapters, kNovelChaptersPerPage, "class=\"next\""}};
  // Each site marks its next-page link differently. A prefix without an entry makes at() throw, so
  // a new book site needs a line here.
  const std::map<std::string, std::string> next_markup = {
      {"shuge", "class=\"next\""}, {"kanshu", "rel=\"next\""}, {"xiaoshuo", "id=\"pageNext\""}, {"wenxue", "class=\"page-next\""}};
  std::set<std::string> titles;
  for (const BookSite& s : BookSites()) {
    all.push_back({s.prefix, s.book_id, s.chapters, s.per_page, next_markup.at(s.prefix)});
    titles.insert(NovelBook(s.prefix, s.book_id).title);
  }
  EXPECT_EQ(titles.size(), BookSites().size());  // each book site's EPUB gets its own file name
  for (const Book& b : all) {
    SCOPED_TRACE(b.prefix);
    // Rounds up to whole pages: 25 chapters at 10 a page give (25 + 9) / 10 = 3.
    int pages = (b.chapters + b.per_page - 1) / b.per_page, links = 0;
    for (int p = 1; p <= pages; ++p) {
      // The first page lives at the bare book path; index_1.html answers 404.
      std::string path = p == 1 ? fmt::format("/{}/book/{}/", b.prefix, b.id) : fmt::format("/{}/book/{}/index_{}.html", b.prefix, b.id, p);
      Response r = Get(path);
      ASSERT_EQ(r.status, 200) << path;
      // Counts all links below the book's path, then takes away those to index pages and to the
      // bare path, which leaves the chapter links. A link to index_2.html is counted once and
      // subtracted once, so it adds nothing.
      links += Count(r.body, fmt::format("href=\"/{}/book/{}/", b.prefix, b.id)) -
               Count(r.body, fmt::format("href=\"/{}/book/{}/index", b.prefix, b.id)) -
               Count(r.body, fmt::format("href=\"/{}/book/{}/\"", b.prefix, b.id));
      EXPECT_EQ(Count(r.body, b.next), p < pages ? 1 : 0) << path;
      EXPECT_NE(r.body.find(NovelBook(b.prefix, b.id).title), std::string::npos);
      EXPECT_NE(r.body.find(fmt::format("src=\"/{}/cover/{}.png\"", b.prefix, b.id)), std::string::npos);
    }
    EXPECT_EQ(links, b.chapters);
    // One chapter is enough, but it must show both escaped forms on the same page.
    bool escaped = false;
    for (int c = 1; c <= b.chapters; ++c) {
      Response r = Get(fmt::format("/{}/book/{}/{}.html", b.prefix, b.id, c));
      ASSERT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(ChapterTitle(c)), std::string::npos);
      escaped = escaped || (r.body.find("&lt;") != std::string::npos && r.body.find("A&amp;B") != std::string::npos);
    }
    EXPECT_TRUE(escaped);
  }
}

TEST(DemoSiteTest, CoversAreRealPngs) {
  for (const BookSite& s : BookSites()) {
    Response r = Get(fmt::format("/{}/cover/{}.png", s.prefix, s.book_id));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/png");
    const std::string& png = r.body;
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13 and
    // checksum 4. The fixed offsets below rely on it.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG integers are big-endian. Going through unsigned char keeps bytes above 0x7F from being
    // sign-extended; 00 00 00 3C reads as 60.
    auto be32 = [&](size_t at) {
      return (uint32_t{static_cast<unsigned char>(png[at])} << 24) | (uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 60u);
    EXPECT_EQ(be32(20), 80u);
    // IEND has no data, so its type is followed only by the 4-byte checksum and starts 8 bytes
    // before the end.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
  EXPECT_EQ(Get("/novel/cover/5003.png").content_type, "image/png");
}

TEST(DemoSiteTest, PagesAreDeterministic) {
  for (const char* path : {"/film/detail/1007.html", "/lottery/ssq.html", "/novel/book/5009/7.html", "/xiaoshuo/book/305/"}) {
    EXPECT_EQ(Get(path).body, Get(path).body) << path;
  }
}

TEST(DemoSiteTest, ParseCookieHeader) {
  // Only the first '=' splits a pair, so the token keeps "a=b". Spaces around pairs are trimmed,
  // and entries with no '=' or an empty name are dropped.
  Cookies c = ParseCookieHeader("uid=10086; token=a=b;  vip=1 ;bad; =x");
  EXPECT_EQ(c, (Cookies{{"uid", "10086"}, {"token", "a=b"}, {"vip", "1"}}));
}

}  // namespace
}  // namespace trawlmate::demo_site
