// The two film sites: /film/ (list, detail, cookie-gated download pages and torrents) and
// /movie/ (a detail page whose source list needs a wait, a click and a scroll).
#include <fmt/format.h>

#include "common.h"
#include "encoders.h"

namespace trawlmate::demo_site {
namespace internal {
namespace {

// The lists are indexed through Pick, so their order and length decide the titles and people
// shown. Changing a title list also changes torrent names and therefore info hashes.
const std::vector<std::string> kTitleA = {"长夜", "星河", "归途", "无声", "烈火", "孤城",
                                          "迷雾", "远山", "破晓", "深海", "流金", "白昼"};
const std::vector<std::string> kTitleB = {"行动", "密码", "之歌", "往事", "追踪", "传说"};
const std::vector<std::string> kPeople = {"王一鸣", "李清扬", "张若楠", "陈思远", "刘晓川",
                                          "赵子墨", "孙婉清", "周敬之", "吴海峰"};
const std::vector<std::string> kRegions = {"中国大陆", "中国香港", "美国", "日本", "法国"};
const std::vector<std::string> kGenres = {"剧情", "悬疑", "动作", "科幻", "爱情", "喜剧"};

// Twelve first halves for twelve films keep the titles distinct. Film 1004 has n = 3 and takes
// entries 3 and 4: 无声追踪. The id must not be below kFilmFirstId, because Pick needs a number that
// is not negative.
std::string FilmTitle(int film_id) {
  int n = film_id - kFilmFirstId;
  return Pick(kTitleA, n) + Pick(kTitleB, n / 2 + n);
}
// Film 1001 gives 7007 % 14 = 7 and so 2017; an even id leaves 0 and gives 2010.
int FilmYear(int film_id) { return 2010 + (film_id * 7) % 14; }
// Film 1001 scores 7.3: 6 + 1 before the point and 3003 % 10 after it.
std::string FilmScore(int film_id) { return fmt::format("{}.{}", 6 + film_id % 4, film_id * 3 % 10); }
bool FilmExists(int id) { return id >= kFilmFirstId && id < kFilmFirstId + kFilmCount; }
std::string Quality(int k) { return k == 1 ? "1080P" : "4K"; }

// The file name and size of download source k.
int64_t TorrentLength(int film_id, int k) {
  // Source 1 of film 1001 has 1258291200 + 31 * 7340033 + 104729 = 1485936952 bytes. The torrent
  // and the size on the download page both come from this number, so they agree.
  return int64_t{1200} * 1024 * 1024 + int64_t{film_id % 97} * 7340033 + int64_t{k} * 104729;
}
constexpr int64_t kPieceLength = 4 * 1024 * 1024;

// Encodes the info dictionary of a torrent. FilmTorrent embeds these bytes and FilmTorrentInfoHash
// hashes them, so the result must depend on nothing but the two arguments; otherwise magnet link
// and torrent would disagree.
std::string InfoValue(int film_id, int k) {
  std::string base = fmt::format("{}.{}.{}", FilmTitle(film_id), FilmYear(film_id), Quality(k));
  int64_t total = TorrentLength(film_id, k);
  std::string pieces;
  // One 20-byte digest per piece, with a partial last piece counted: 1485936952 bytes need 355
  // pieces. The digests are taken from a label made of film, source and piece number, since there
  // is no real file content.
  for (int64_t i = 0; i * kPieceLength < total; ++i) pieces += Sha1(fmt::format("{}-{}-{}", film_id, k, i));
  Bencoder b;
  b.BeginDict();
  if (film_id % 2 == 1) {
    b.Str("length").Int(total).Str("name").Str(base + ".mkv");
  } else {
    // The two small files are taken out of the total, so the three lengths add up to TorrentLength
    // and the piece count above fits this form too.
    int64_t srt = 65536 + film_id, txt = 1024 + k;
    b.Str("files").BeginList();
    b.BeginDict().Str("length").Int(total - srt - txt).Str("path").BeginList().Str(base + ".mkv").End().End();
    b.BeginDict().Str("length").Int(srt).Str("path").BeginList().Str("字幕").Str(FilmTitle(film_id) + ".chs.srt").End().End();
    b.BeginDict().Str("length").Int(txt).Str("path").BeginList().Str("说明.txt").End().End();
    b.End();
    // `files` sorts before `name`, so the list has to be closed before this key is written.
    b.Str("name").Str(base);
  }
  // The space in "piece length" sorts before the s of "pieces", hence this order.
  b.Str("piece length").Int(kPieceLength).Str("pieces").Str(pieces);
  b.End();
  return b.bytes();
}

// Each required cookie must be present with exactly the expected value; additional cookies are
// ignored.
bool HasFilmCookies(const Cookies& cookies) {
  for (const auto& [name, value] : FilmCookies()) {
    auto it = cookies.find(name);
    if (it == cookies.end() || it->second != value) return false;
  }
  return true;
}

// Works on bytes, so one Chinese character becomes three escapes: 夜 gives %E5%A4%9C. The unsigned
// type keeps bytes above 127 valid for isalnum and two digits wide in hex.
std::string UrlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Parses "{film}-{k}".
bool ParseSource(std::string_view s, int& film, int& k) {
  // Splits at the first dash; "1001-2-3" then fails because ParseId refuses "2-3". ParseId also
  // refuses 0, so only the upper bound of k needs a check.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  return ParseId(s.substr(0, dash), film) && ParseId(s.substr(dash + 1), k) && FilmExists(film) &&
         k <= kFilmDownloadsPerFilm;
}

constexpr std::string_view kFilmSite = "影视天堂";
// Page appends this text without formatting it, so the braces stay single.
constexpr std::string_view kFilmCss =
    ".header{background:#1b2838;color:#fff;padding:10px 20px}.wrap{width:960px;margin:0 auto}"
    ".film-list{list-style:none;padding:0;display:flex;flex-wrap:wrap}"
    ".film-item{width:220px;margin:8px;border:1px solid #ddd;padding:8px}"
    ".film-meta th{text-align:left;padding-right:12px;color:#888}"
    ".source-table td{border:1px solid #ccc;padding:4px 8px}.login-tip{color:#c00}";

std::string FilmHeader() {
  return fmt::format("<div class=\"header\"><a href=\"/film/list/1.html\">{}</a> 高清电影下载</div>\n",
                     kFilmSite);
}

// Expects a page number that RenderFilm has already checked.
Response FilmList(int page) {
  std::string body = FilmHeader();
  body += fmt::format("<div class=\"wrap\">\n<h2 class=\"section-title\">最新电影 第{}页</h2>\n"
                      "<ul class=\"film-list\">\n", page);
  for (int i = 0; i < kFilmsPerPage; ++i) {
    // Pages count from 1: page 2 starts at 1001 + 4 = 1005 and ends at 1008.
    int id = kFilmFirstId + (page - 1) * kFilmsPerPage + i;
    body += fmt::format(
        "<li class=\"film-item\"><a class=\"film-link\" href=\"/film/detail/{0}.html\" title=\"{1}\">"
        "<div class=\"poster\">{1}</div></a>\n<div class=\"film-name\"><a href=\"/film/detail/{0}.html\">"
        "{1}</a></div><span class=\"score\">{2}</span> <span class=\"year\">{3}</span></li>\n",
        id, Esc(FilmTitle(id)), FilmScore(id), FilmYear(id));
  }
  body += "</ul>\n<div class=\"pagination\">";
  // The current page is shown as a span, so a crawler collecting links here finds only the other
  // pages.
  for (int p = 1; p <= kFilmListPages; ++p) {
    body += p == page ? fmt::format("<span class=\"current\">{}</span>", p)
                      : fmt::format("<a href=\"/film/list/{0}.html\">{0}</a>", p);
  }
  body += "</div>\n</div>";
  Response r = Html(Page(kFilmSite, fmt::format("最新电影 第{}页", page), kFilmCss, body));
  r.set_cookie = fmt::format("film_last_page={}; Path=/", page);
  return r;
}

// Needs no cookies; the check comes on the download pages linked at the bottom. Director and
// region follow from the id: 1001 % 9 = 2 picks 张若楠, and 1001 % 5 = 1 picks 中国香港.
Response FilmDetail(int id) {
  std::string title = FilmTitle(id);
  std::string body = FilmHeader();
  body += fmt::format(
      "<div class=\"wrap film-detail\">\n<h1 class=\"film-title\">{}</h1>\n<table class=\"film-meta\">\n"
      "<tr><th>影片编号</th><td>{}</td></tr>\n<tr><th>导演</th><td>{}</td></tr>\n"
      "<tr><th>上映年份</th><td>{}</td></tr>\n<tr><th>地区</th><td>{}</td></tr>\n"
      "<tr><th>评分</th><td>{}</td></tr>\n</table>\n"
      "<div class=\"intro\"><p>《{}》讲述了一段关于勇气与选择的故事。</p></div>\n"
      "<div class=\"download-box\"><h3>下载地址</h3>\n<ul>\n",
      Esc(title), id, Esc(Pick(kPeople, id)), FilmYear(id), Esc(Pick(kRegions, id)), FilmScore(id),
      Esc(title));
  for (int k = 1; k <= kFilmDownloadsPerFilm; ++k) {
    body += fmt::format("<li><a class=\"dl-link\" href=\"/film/download/{0}-{1}.html\">{2} {3} 高清下载</a></li>\n",
                        id, k, Esc(title), Quality(k));
  }
  body += "</ul></div>\n</div>";
  return Html(Page(kFilmSite, title, kFilmCss, body));
}

Response FilmDownload(int id, int k, const Cookies& cookies) {
  std::string body = FilmHeader();
  // The login page goes out with status 200, so a client has to recognise it by its text. The
  // torrent path answers 403 in the same case.
  if (!HasFilmCookies(cookies)) {
    body += "<div class=\"wrap dl-page\">\n<h1 class=\"dl-title\">请先登录</h1>\n"
            "<p class=\"login-tip\">请先登录后再下载资源，<a href=\"#login\">立即登录</a></p>\n</div>";
    return Html(Page(kFilmSite, "请先登录", kFilmCss, body));
  }
  std::string title = FilmTitle(id);
  std::string hash = FilmTorrentInfoHash(id, k);
  // The name and the tracker address are percent-encoded because they are values inside the magnet
  // query. Esc is applied to the whole link below, and a browser turns its entities back into
  // plain ampersands.
  std::string magnet = fmt::format(
      "magnet:?xt=urn:btih:{}&dn={}&tr=http%3A%2F%2F127.0.0.1%3A18088%2Fannounce", hash,
      UrlEncode(fmt::format("{}.{}.{}", title, FilmYear(id), Quality(k))));
  // Divides by 1024 three times: 1485936952 bytes are shown as 1.38 GB.
  double gb = static_cast<double>(TorrentLength(id, k)) / (1024.0 * 1024 * 1024);
  // Arguments are numbered because title, film id and source number are used several times. The
  // last one is a four-digit hex code made from film and source: 1001 * 31 + 1 = 31032 gives 7938.
  body += fmt::format(
      "<div class=\"wrap dl-page\">\n<h1 class=\"dl-title\">{0} - 下载地址{2}</h1>\n<ul class=\"dl-meta\">\n"
      "<li>资源编号：<span id=\"source-id\">{1}-{2}</span></li>\n<li>影片编号：<span id=\"film-id\">{1}</span></li>\n"
      "<li>清晰度：<span id=\"quality\">{3}</span></li>\n<li>文件大小：<span id=\"file-size\">{4:.2f} GB</span></li>\n"
      "</ul>\n<table class=\"source-table\">\n<thead><tr><th>类型</th><th>地址</th></tr></thead>\n<tbody>\n"
      "<tr><td class=\"src-label\">种子下载</td><td><a href=\"/film/torrent/{1}-{2}.torrent\">{0}.torrent</a></td></tr>\n"
      "<tr><td class=\"src-label\">磁力链接</td><td><a href=\"{5}\">复制磁力链接</a></td></tr>\n"
      "<tr><td class=\"src-label\">网盘下载</td><td><a href=\"/film/pan/{1}-{2}.html\">提取码 {6}</a></td></tr>\n"
      "</tbody>\n</table>\n</div>",
      Esc(title), id, k, Quality(k), gb, Esc(magnet), fmt::format("{:04x}", (id * 31 + k) & 0xffff));
  return Html(Page(kFilmSite, title + " 下载", kFilmCss, body));
}

}  // namespace

// Takes the full path, including /film/. Each line tests shape, number and range together, so a
// well-formed path with an unknown id or page falls through to the 404 at the end. A failed
// attempt may leave a value in `a`, but each later branch parses it anew before using it.
Response RenderFilm(std::string_view path, const Cookies& cookies) {
  std::string_view mid;
  int a = 0, b = 0;
  if (Cut(path, "/film/list/", ".html", mid) && ParseId(mid, a) && a <= kFilmListPages) return FilmList(a);
  if (Cut(path, "/film/detail/", ".html", mid) && ParseId(mid, a) && FilmExists(a)) return FilmDetail(a);
  if (Cut(path, "/film/download/", ".html", mid) && ParseSource(mid, a, b)) return FilmDownload(a, b, cookies);
  if (Cut(path, "/film/torrent/", ".torrent", mid) && ParseSource(mid, a, b)) {
    if (!HasFilmCookies(cookies)) {
      return Response{403, "text/plain; charset=utf-8", "403 Forbidden: 请先登录\n", ""};
    }
    return Response{200, "application/x-bittorrent", FilmTorrent(a, b), ""};
  }
  // The share page is open to requests without the film cookies.
  if (Cut(path, "/film/pan/", ".html", mid) && ParseSource(mid, a, b)) {
    std::string body = FilmHeader() + fmt::format(
        "<div class=\"wrap\"><h1>网盘分享</h1><p class=\"share\">{} {} 的分享文件</p></div>",
        Esc(FilmTitle(a)), Quality(b));
    return Html(Page(kFilmSite, "网盘分享", kFilmCss, body));
  }
  return NotFound();
}

namespace {

bool MovieExists(int id) { return id >= kMovieFirstId && id < kMovieFirstId + kMovieCount; }
// The offsets give this site other pairings than the first one: 2001 is 孤城密码. Pick wraps around
// for later films, so 2010 takes entries 14 % 12 = 2 and 10 % 6 = 4: 归途追踪.
std::string MovieTitle(int id) {
  int n = id - kMovieFirstId;
  return Pick(kTitleA, n + 5) + Pick(kTitleB, n + 1);
}
// Film 2001 scores 6.7: 5 + 1 before the point and 14007 % 10 after it.
std::string MovieScore(int id) { return fmt::format("{}.{}", 5 + id % 5, id * 7 % 10); }
// The day stays within 1 to 28, so the date exists in every month. Film 2001 gives 2009-10-14.
std::string MovieDate(int id) { return fmt::format("{}-{:02}-{:02}", 2000 + id % 24, 1 + id % 12, 1 + id % 28); }

constexpr std::string_view kMovieSite = "光影放映厅";
// The tall spacer pushes #lazy-sources far below the opened panel's top, so the list is not in
// view until someone scrolls.
constexpr std::string_view kMovieCss =
    "#wrapper{width:1040px;margin:0 auto}.movie-table td{padding:4px 10px;border-bottom:1px solid #eee}"
    "#info .pl{color:#666}.rating_num{font-size:28px;color:#494949}"
    "#show-sources{display:none;padding:6px 16px}.spacer{height:6000px;background:#fafafa}"
    "#lazy-sources{min-height:200px;border-top:2px solid #37a}";

// Expects a page number that RenderMovie has already checked.
Response MovieList(int page) {
  std::string body = fmt::format(
      "<div id=\"wrapper\">\n<h1>{} · 热门电影 第{}页</h1>\n<table class=\"movie-table\">\n"
      "<thead><tr><th>排名</th><th>片名</th><th>上映</th><th>评分</th></tr></thead>\n<tbody>\n",
      kMovieSite, page);
  for (int i = 0; i < kMoviesPerPage; ++i) {
    int id = kMovieFirstId + (page - 1) * kMoviesPerPage + i;
    // The rank runs on across pages, so page 2 starts at 6. The year is the first four characters
    // of the release date.
    body += fmt::format(
        "<tr class=\"movie-row\"><td class=\"rank\">{}</td><td class=\"name\"><a href=\"/movie/subject/{}/\">{}</a>"
        "</td><td class=\"year\">{}</td><td class=\"rating\">{}</td></tr>\n",
        (page - 1) * kMoviesPerPage + i + 1, id, Esc(MovieTitle(id)), MovieDate(id).substr(0, 4), MovieScore(id));
  }
  body += "</tbody>\n</table>\n<div class=\"paginator\">";
  // The first page has no previous link and the last has no next link, so a crawler that follows
  // the next link stops by itself.
  if (page > 1) body += fmt::format("<a class=\"prev\" href=\"/movie/list/{}.html\">&lt;前页</a>", page - 1);
  if (page < kMovieListPages) body += fmt::format("<a class=\"next\" href=\"/movie/list/{}.html\">后页&gt;</a>", page + 1);
  body += "</div>\n</div>";
  return Html(Page(kMovieSite, "热门电影", kMovieCss, body));
}

// The source list lives only in the script: the button shows after 800 ms, a click opens the
// panel, and the list is drawn when the lazy container scrolls into view.
constexpr std::string_view kMovieScript = R"JS(
(function () {
  var btn = document.getElementById('show-sources');
  var panel = document.getElementById('source-panel');
  var lazy = document.getElementById('lazy-sources');
  setTimeout(function () { btn.style.display = 'inline-block'; }, 800);
  btn.addEventListener('click', function () { panel.hidden = false; btn.textContent = '播放源已展开'; });
  var io = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      if (!e.isIntersecting || lazy.dataset.loaded) return;
      lazy.dataset.loaded = '1';
      var html = '<ul id="source-list">';
      SOURCES.forEach(function (s) {
        html += '<li class="source"><span class="src-name">' + s.name + '</span> <a class="src-play" href="' +
          s.url + '">立即播放</a></li>';
      });
      lazy.innerHTML = html + '</ul>';
    });
  });
  io.observe(lazy);
})();
)JS";

Response MovieSubject(int id) {
  std::string title = MovieTitle(id);
  // Director and actors use the offsets 0, 1, 3 and 5 in a list of nine, so nobody appears twice
  // on one page.
  std::string actors = Pick(kPeople, id + 1) + " / " + Pick(kPeople, id + 3) + " / " + Pick(kPeople, id + 5);
  // The panel starts hidden, and a hidden element never counts as intersecting. The observer in
  // the script therefore cannot fire before the click, even if the page is scrolled first.
  std::string body = fmt::format(
      "<div id=\"wrapper\">\n<h1><span property=\"v:itemreviewed\">{}</span> <span class=\"year\">({})</span></h1>\n"
      "<div class=\"subject-id\">影片编号：{}</div>\n<div id=\"info\">\n"
      "<span><span class=\"pl\">导演</span>: <span class=\"attrs\"><a rel=\"v:directedBy\">{}</a></span></span><br>\n"
      "<span class=\"actor\"><span class=\"pl\">主演</span>: <span class=\"attrs\">{}</span></span><br>\n"
      "<span class=\"pl\">类型:</span> <span property=\"v:genre\">{}</span> / <span property=\"v:genre\">{}</span><br>\n"
      "<span class=\"pl\">上映日期:</span> <span property=\"v:initialReleaseDate\">{}</span><br>\n"
      "<span class=\"pl\">片长:</span> <span property=\"v:runtime\">{}分钟</span><br>\n</div>\n"
      "<div class=\"rating\"><strong class=\"rating_num\">{}</strong></div>\n"
      "<div id=\"link-report\"><span property=\"v:summary\">一部关于{}的电影。</span></div>\n"
      "<button id=\"show-sources\" type=\"button\">查看播放源</button>\n"
      "<div id=\"source-panel\" hidden><div class=\"spacer\">推荐内容</div>\n"
      "<div id=\"lazy-sources\" data-film=\"{}\"><p class=\"loading\">加载中…</p></div></div>\n</div>",
      Esc(title), MovieDate(id).substr(0, 4), id, Esc(Pick(kPeople, id)), Esc(actors), Pick(kGenres, id),
      Pick(kGenres, id + 2), MovieDate(id), 90 + id % 50, MovieScore(id), Esc(Pick(kGenres, id)), id);
  // Declares the global SOURCES that kMovieScript reads when it draws the list. Doubled braces
  // come out of fmt as single ones, so the first entry for film 2001 is {name: '线路1', url:
  // '/movie/play/2001/1.html'}.
  std::string sources = "var SOURCES = [";
  for (int s = 1; s <= kMovieSourcesPerFilm; ++s) {
    sources += fmt::format("{}{{name: '线路{}', url: '/movie/play/{}/{}.html'}}", s > 1 ? ", " : "", s, id, s);
  }
  sources += "];";
  return Html(Page(kMovieSite, title, kMovieCss, body, sources + std::string(kMovieScript)));
}

}  // namespace

// Subject paths need their closing slash, while list and play paths end in .html.
Response RenderMovie(std::string_view path) {
  std::string_view mid;
  int a = 0, b = 0;
  if (Cut(path, "/movie/list/", ".html", mid) && ParseId(mid, a) && a <= kMovieListPages) return MovieList(a);
  if (Cut(path, "/movie/subject/", "/", mid) && ParseId(mid, a) && MovieExists(a)) return MovieSubject(a);
  if (Cut(path, "/movie/play/", ".html", mid)) {
    // A play path carries film and source separated by a slash; both must be valid numbers in
    // range, or the request ends in the 404 below.
    size_t slash = mid.find('/');
    if (slash != std::string_view::npos && ParseId(mid.substr(0, slash), a) && MovieExists(a) &&
        ParseId(mid.substr(slash + 1), b) && b <= kMovieSourcesPerFilm) {
      return Html(Page(kMovieSite, "在线播放", kMovieCss,
                       fmt::format("<div id=\"wrapper\"><h1>{} 线路{}</h1><div class=\"player\"></div></div>",
                                   Esc(MovieTitle(a)), b)));
    }
  }
  return NotFound();
}

}  // namespace internal

// Built once, on first use, and constant afterwards, so connection threads can share the
// reference.
const std::map<std::string, std::string>& FilmCookies() {
  static const std::map<std::string, std::string> cookies = {
      {"uid", "10086"},
      {"token", "d3m0-t0k3n-2024"},
      {"session_id", "trawlmate-demo-session"},
      {"vip", "1"},
      {"login_time", "1700000000"},
      {"sign", "5f4dcc3b5aa765d61d8327deb882cf99"},
  };
  return cookies;
}

// Wraps the info value in the outer dictionary. The keys are written in ascending byte order,
// which a new key has to respect: "created by" comes before "creation date" because e sorts before
// i.
std::string FilmTorrent(int film_id, int k) {
  std::string info = internal::InfoValue(film_id, k);
  Bencoder b;
  b.BeginDict();
  b.Str("announce").Str("http://127.0.0.1:18088/announce");
  // The format expects a list of tiers, each a list of trackers; here there is one tier with one
  // tracker.
  b.Str("announce-list").BeginList().BeginList().Str("http://127.0.0.1:18088/announce").End().End();
  b.Str("comment").Str("Trawlmate 演示种子");
  b.Str("created by").Str("trawlmate_demo_site");
  // Derived from the ids rather than the clock, so repeated requests get identical bytes: source 1
  // of film 1001 has 1700100101.
  b.Str("creation date").Int(1700000000 + film_id * 100 + k);
  b.Str("encoding").Str("UTF-8");
  // Already encoded, so it goes in raw; Str would turn the dictionary into a byte string.
  b.Str("info").Raw(info);
  b.End();
  return b.bytes();
}

// Hashes the info value alone, so changes to the tracker, comment or date in FilmTorrent leave the
// hash as it is.
std::string FilmTorrentInfoHash(int film_id, int k) { return HexUpper(Sha1(internal::InfoValue(film_id, k))); }

}  // namespace trawlmate::demo_site
