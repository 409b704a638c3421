// The novel sites: /novel/ (latest additions and every listed book) and the four book sites.
// A book's chapter list is paged by a "下一页" link that the last page does not have.
#include <fmt/format.h>

#include "common.h"
#include "encoders.h"

namespace trawlmate::demo_site {
namespace internal {
namespace {

// Serves several novel sites whose books, chapters and covers are all computed from the site
// prefix and the book and chapter numbers. RenderNovel and RenderBookSite both end in BookPages,
// which parses the rest of the path, fills a ListPage and picks the list or chapter layout by
// prefix. NovelBook, ChapterTitle and ChapterLines supply the text, so a title on a list matches
// the one on the page it links to. The layouts differ in markup but take the same inputs, and
// their links must stay in step with the paths BookPages accepts.
const std::vector<std::string> kNameA = {"九天", "苍穹", "青云", "凡人", "星辰", "万古", "太初", "沧海",
                                         "剑来", "长生", "烟雨", "天机"};
const std::vector<std::string> kNameB = {"问道", "神帝", "志", "修仙传", "变", "剑尊", "录", "行"};
const std::vector<std::string> kAuthors = {"风起南山", "墨染青衣", "天蚕土豆丁", "我吃西红柿炒蛋",
                                           "忘语者", "辰东西", "唐家三少爷"};
const std::vector<std::string> kCategories = {"玄幻", "仙侠", "都市", "历史", "科幻", "武侠"};
const std::vector<std::string> kChapterWords = {"初入江湖", "风雨欲来", "暗流涌动", "故人重逢", "一剑破万法",
                                                "夜探古城", "山门试炼", "千里追踪", "月下论道", "峰回路转",
                                                "破而后立", "尘埃落定", "归来"};
// Raw text, not markup: the chapter layouts pass each line through Esc when they write it, so no
// entities belong here.
const std::vector<std::string> kLines = {
    "晨雾未散，山道上已有行人往来。",
    "他握紧手中的长剑，低声道：“A&B 两条路，只能选一条。”",
    "老者抚须而笑，说此去路程 < 三百里，天黑前便能赶到。",
    "远处传来钟声，一下又一下，仿佛敲在每个人心头。",
    "“别急，”她轻声说，“真正的考验还在后面。”",
    "客栈的掌柜拨着算盘，把“酒&肉”两样记在了账上。",
    "风从窗缝里钻进来，烛火摇了摇，终究没有熄灭。",
    "少年抬头望天，只见星河倒悬，万籁俱寂。"};

// Page lines of chapter c of a book: five or six lines, with "<" and "&" in some of them.
std::vector<std::string> ChapterLines(std::string_view site, int book, int c) {
  // Shifts the starting line by site, so the same book and chapter numbers need not give the same
  // text on two sites.
  size_t seed = SmallHash(site) % 97;
  std::vector<std::string> lines;
  // The closing line added below comes on top of this count. Book 7, chapter 2 gives 5 + 9 % 2 = 6
  // lines, so seven strings are returned.
  int n = 5 + (book + c) % 2;
  // Each chapter starts three indexes after the one before. The index often runs past the end of
  // kLines, so this relies on Pick accepting such values.
  for (int i = 0; i < n; ++i) lines.push_back(Pick(kLines, static_cast<long>(seed + book + c * 3 + i)));
  lines.push_back(fmt::format("（第{}章完）", c));
  return lines;
}

// The path must match the cover branch of BookPages, which accepts only the id of the book being
// served.
std::string CoverPath(std::string_view prefix, int book) { return fmt::format("/{}/cover/{}.png", prefix, book); }

// What one page of a book's chapter list shows; the markups below differ per site.
struct ListPage {
  std::string prefix;
  int book;
  BookInfo info;
  int page, pages, first, last;  // chapters first..last on this page
  std::string PageUrl(int p) const {
    // Page 1 lives at the bare directory, and BookPages refuses index_1.html, so this special case
    // keeps the links to the first page working.
    return p == 1 ? fmt::format("/{}/book/{}/", prefix, book) : fmt::format("/{}/book/{}/index_{}.html", prefix, book, p);
  }
  std::string ChapterUrl(int c) const { return fmt::format("/{}/book/{}/{}.html", prefix, book, c); }
};

// The /novel/ site and "shuge" share a classic markup: #info, #list dl dd a, .page-nav a.next.
std::string ClassicList(const ListPage& l, std::string_view site_name) {
  // Numbered placeholders let the title, argument 3, appear as image text, heading and list
  // caption while being passed and escaped once.
  std::string body = fmt::format(
      "<div class=\"header\"><a href=\"/{0}/\">{1}</a></div>\n<div id=\"maininfo\">\n"
      "<div id=\"fmimg\"><img src=\"{2}\" alt=\"{3}\" width=\"120\" height=\"150\"></div>\n<div id=\"info\">\n"
      "<h1>{3}</h1>\n<p class=\"author\">作者：<a href=\"#\">{4}</a></p>\n<p class=\"status\">状态：{5}</p>\n"
      "<p class=\"category\">类别：{6}</p>\n</div>\n<div id=\"intro\"><p>{7}</p></div>\n</div>\n"
      "<div id=\"list\"><dl><dt>《{3}》章节目录（第{8}/{9}页）</dt>\n",
      l.prefix, Esc(site_name), CoverPath(l.prefix, l.book), Esc(l.info.title), Esc(l.info.author),
      Esc(l.info.status), Esc(l.info.category), Esc(l.info.intro), l.page, l.pages);
  for (int c = l.first; c <= l.last; ++c) {
    body += fmt::format("<dd><a href=\"{}\">{}</a></dd>\n", l.ChapterUrl(c), Esc(ChapterTitle(c)));
  }
  body += "</dl></div>\n<div class=\"page-nav\">";
  if (l.page > 1) body += fmt::format("<a class=\"prev\" href=\"{}\">上一页</a>", l.PageUrl(l.page - 1));
  body += fmt::format("<span class=\"cur\">{}/{}</span>", l.page, l.pages);
  // A reader that follows next links stops here: on the last page the link is left out, not
  // disabled.
  if (l.page < l.pages) body += fmt::format("<a class=\"next\" href=\"{}\">下一页</a>", l.PageUrl(l.page + 1));
  body += "</div>";
  return body;
}

// The contents link goes to list page 1, whichever page holds the chapter. BookPages leaves first
// and last at 0 for chapter pages, so they must not be used here.
std::string ClassicChapter(const ListPage& l, int c, const std::vector<std::string>& lines) {
  std::string body = fmt::format(
      "<div class=\"bookname\"><h1>{}</h1>\n<div class=\"bottem1\"><a href=\"{}\">章节目录</a></div></div>\n"
      "<div id=\"content\">\n",
      Esc(ChapterTitle(c)), l.PageUrl(1));
  for (const std::string& line : lines) body += fmt::format("<p>{}</p>\n", Esc(line));
  body += "</div>";
  return body;
}

// The values sit in em elements inside items told apart by data-k, with the label outside the em.
// Unlike the classic layout, the pager shows no page count, and its links carry only a rel
// attribute.
std::string KanshuList(const ListPage& l) {
  std::string body = fmt::format(
      "<header class=\"top\">看书网</header>\n<section class=\"book-info\">\n"
      "<div class=\"cover\"><img class=\"cover-img\" src=\"{}\" alt=\"封面\"></div>\n<div class=\"meta\">\n"
      "<h2 class=\"book-name\">{}</h2>\n<ul class=\"book-attrs\"><li data-k=\"author\">作者：<em>{}</em></li>"
      "<li data-k=\"status\">状态：<em>{}</em></li><li data-k=\"category\">分类：<em>{}</em></li></ul>\n"
      "<div class=\"summary\">{}</div>\n</div>\n</section>\n<ul class=\"chapter-list\">\n",
      CoverPath(l.prefix, l.book), Esc(l.info.title), Esc(l.info.author), Esc(l.info.status),
      Esc(l.info.category), Esc(l.info.intro));
  for (int c = l.first; c <= l.last; ++c) {
    // The title is written twice, as an attribute and as link text, and is escaped in both places.
    body += fmt::format("<li><a href=\"{}\" title=\"{}\">{}</a></li>\n", l.ChapterUrl(c), Esc(ChapterTitle(c)),
                        Esc(ChapterTitle(c)));
  }
  body += "</ul>\n<div class=\"pager\">";
  if (l.page > 1) body += fmt::format("<a rel=\"prev\" href=\"{}\">上一页</a>", l.PageUrl(l.page - 1));
  if (l.page < l.pages) body += fmt::format("<a rel=\"next\" href=\"{}\">下一页</a>", l.PageUrl(l.page + 1));
  body += "</div>";
  return body;
}

std::string KanshuChapter(const ListPage& l, int c, const std::vector<std::string>& lines) {
  std::string body = fmt::format("<header class=\"top\">看书网</header>\n<article class=\"chapter\">\n"
                                 "<h2 class=\"chapter-title\">{}</h2>\n<div class=\"chapter-body\">\n",
                                 Esc(ChapterTitle(c)));
  for (const std::string& line : lines) body += fmt::format("<p>{}</p>\n", Esc(line));
  body += fmt::format("</div>\n</article>\n<a class=\"back\" href=\"{}\">返回目录</a>", l.PageUrl(1));
  return body;
}

// This layout has no category and no link to the previous page. The rowspan of 4 matches the
// title, author, status and intro rows, so adding a row means changing it too.
std::string XiaoshuoList(const ListPage& l) {
  std::string body = fmt::format(
      "<div class=\"book-head\"><table class=\"book-table\">\n<tr><td rowspan=\"4\"><img id=\"bookCover\" src=\"{}\">"
      "</td><th>书名</th><td id=\"bookTitle\">{}</td></tr>\n<tr><th>作者</th><td id=\"bookAuthor\">{}</td></tr>\n"
      "<tr><th>状态</th><td id=\"bookStatus\">{}</td></tr>\n<tr><th>简介</th><td id=\"bookIntro\">{}</td></tr>\n"
      "</table></div>\n<table class=\"catalog\">\n",
      CoverPath(l.prefix, l.book), Esc(l.info.title), Esc(l.info.author), Esc(l.info.status), Esc(l.info.intro));
  for (int c = l.first; c <= l.last; ++c) {
    body += fmt::format("<tr><td class=\"num\">{}</td><td class=\"ch\"><a href=\"{}\">{}</a></td></tr>\n", c,
                        l.ChapterUrl(c), Esc(ChapterTitle(c)));
  }
  body += "</table>\n<p class=\"turn\">";
  // The last page shows a plain span in place of the link, so the text at this spot is not proof
  // of another page.
  if (l.page < l.pages) body += fmt::format("<a id=\"pageNext\" href=\"{}\">下一页</a>", l.PageUrl(l.page + 1));
  else body += "<span class=\"end\">已是最后一页</span>";
  body += "</p>";
  return body;
}

// The ListPage stays unnamed because this layout has no link back to the contents.
std::string XiaoshuoChapter(const ListPage&, int c, const std::vector<std::string>& lines) {
  std::string body = fmt::format("<div class=\"read-title\">{}</div>\n<div class=\"read-content\">\n",
                                 Esc(ChapterTitle(c)));
  for (const std::string& line : lines) body += fmt::format("<div class=\"line\">{}</div>\n", Esc(line));
  body += "</div>";
  return body;
}

// Author and status labels share one class, so itemprop is what tells the values apart. The
// category is not shown.
std::string WenxueList(const ListPage& l) {
  std::string body = fmt::format(
      "<main class=\"book\">\n<figure><img src=\"{}\" class=\"pic\"></figure>\n<div class=\"detail\">\n"
      "<h3 itemprop=\"name\">{}</h3>\n<p><span class=\"k\">作者</span><span class=\"v\" itemprop=\"author\">{}</span></p>\n"
      "<p><span class=\"k\">状态</span><span class=\"v\" itemprop=\"status\">{}</span></p>\n"
      "<p class=\"desc\" itemprop=\"description\">{}</p>\n</div>\n<section class=\"toc\"><ol>\n",
      CoverPath(l.prefix, l.book), Esc(l.info.title), Esc(l.info.author), Esc(l.info.status), Esc(l.info.intro));
  for (int c = l.first; c <= l.last; ++c) {
    body += fmt::format("<li><a href=\"{}\">{}</a></li>\n", l.ChapterUrl(c), Esc(ChapterTitle(c)));
  }
  body += fmt::format("</ol></section>\n<nav class=\"pages\">");
  // With a single page the nav holds just the 1/1 counter.
  if (l.page < l.pages) body += fmt::format("<a class=\"page-next\" href=\"{}\">下一页</a>", l.PageUrl(l.page + 1));
  body += fmt::format("<span class=\"cur\">{}/{}</span></nav>\n</main>", l.page, l.pages);
  return body;
}

std::string WenxueChapter(const ListPage&, int c, const std::vector<std::string>& lines) {
  std::string body = fmt::format("<h1 class=\"title\">{}</h1>\n<div id=\"chaptercontent\">", Esc(ChapterTitle(c)));
  // All lines share one div, separated by br and without paragraph tags. The break goes before
  // each line but the first, so none trails at the end.
  for (size_t i = 0; i < lines.size(); ++i) body += fmt::format("{}{}", i ? "<br>\n" : "\n", Esc(lines[i]));
  body += "\n</div>";
  return body;
}

// Serves /{prefix}/book/{id}/..., /{prefix}/cover/{id}.png for one book of `chapters` chapters.
Response BookPages(std::string_view prefix, std::string_view site_name, int book, int chapters, int per_page,
                   std::string_view rest) {
  // Starts as page 1 with the page count rounded up: 12 chapters at 5 per page give (12 + 4) / 5 =
  // 3. per_page must not be 0. The chapter range stays 0 to 0 until a list page is confirmed.
  ListPage l{std::string(prefix), book, NovelBook(prefix, book), 1, (chapters + per_page - 1) / per_page, 0, 0};
  std::string_view mid;
  if (Cut(rest, "cover/", ".png", mid)) {
    int id = 0;
    if (!ParseId(mid, id) || id != book) return NotFound();
    // Each step adds to the three colour bytes without a carry between them: the largest factor,
    // 6, gives 0x90E098. Book 88 has factor 4 and gets 0x70B090.
    uint32_t rgb = 0x305080u + static_cast<uint32_t>(book % 7) * 0x101804u;
    return Response{200, "image/png", MakePng(60, 80, rgb), ""};
  }
  // The trailing slash is part of the match, so book 7 does not also answer for book/70/.
  std::string book_dir = fmt::format("book/{}/", book);
  if (!Cut(rest, book_dir, "", mid)) return NotFound();
  int n = 0;
  bool list = false;
  // An empty remainder is list page 1. The index_ form is tried before the plain .html form, whose
  // pattern would match it too. The chain relies on a failed Cut leaving mid as it was, since the
  // next test reads it again.
  if (mid.empty()) {
    list = true;
  } else if (Cut(mid, "index_", ".html", mid)) {
    // Numbers below 2 are refused, so page 1 has a single address, the directory itself.
    if (!ParseId(mid, n) || n < 2 || n > l.pages) return NotFound();
    l.page = n;
    list = true;
  } else if (Cut(mid, "", ".html", mid)) {
    // Only the upper bound is tested here; the lower one is left to ParseId.
    if (!ParseId(mid, n) || n > chapters) return NotFound();
  } else {
    return NotFound();
  }
  std::string css =
      ".header,.top{background:#2b5f3b;color:#fff;padding:8px}#content p,.chapter-body p{text-indent:2em;line-height:1.8}"
      "#chaptercontent{line-height:1.8}.read-content .line{margin:6px 0}";
  if (list) {
    // For 12 chapters at 5 per page, page 3 covers chapter 11 to min(12, 15) = 12.
    l.first = (l.page - 1) * per_page + 1;
    l.last = std::min(chapters, l.page * per_page);
    std::string body;
    // A prefix not named here falls through to the classic layout, which is how novel and shuge
    // get it. The chapter chain further down must name the same prefixes, or a site would mix two
    // layouts.
    if (prefix == "kanshu") body = KanshuList(l);
    else if (prefix == "xiaoshuo") body = XiaoshuoList(l);
    else if (prefix == "wenxue") body = WenxueList(l);
    else body = ClassicList(l, site_name);
    return Html(Page(site_name, fmt::format("{}最新章节目录", l.info.title), css, body));
  }
  std::vector<std::string> lines = ChapterLines(prefix, book, n);
  std::string body;
  if (prefix == "kanshu") body = KanshuChapter(l, n, lines);
  else if (prefix == "xiaoshuo") body = XiaoshuoChapter(l, n, lines);
  else if (prefix == "wenxue") body = WenxueChapter(l, n, lines);
  else body = ClassicChapter(l, n, lines);
  return Html(Page(site_name, fmt::format("{} {}", ChapterTitle(n), l.info.title), css, body));
}

// Expects page to lie within 1 to kNovelLatestPages, which RenderNovel has to ensure.
Response Latest(int page) {
  std::string body = "<div class=\"header\"><a href=\"/novel/latest/1.html\">小说网</a></div>\n"
                     "<div id=\"newscontent\"><div class=\"l\"><h2>最近更新小说列表</h2>\n<ul>\n";
  for (int i = 0; i < kNovelLatestPerPage; ++i) {
    // Ids run on from page to page without gaps. kNovelBookCount must cover all of them, or
    // RenderNovel would answer NotFound for books listed here.
    int id = kNovelFirstBookId + (page - 1) * kNovelLatestPerPage + i;
    BookInfo b = NovelBook("novel", id);
    // The second link goes to the book's last chapter. The day is 1 to 28, valid in any month: id
    // 30 gives 12-03.
    body += fmt::format(
        "<li><span class=\"s1\">[{}]</span><span class=\"s2\"><a href=\"/novel/book/{}/\">{}</a></span>"
        "<span class=\"s3\"><a href=\"/novel/book/{}/{}.html\">{}</a></span><span class=\"s4\">{}</span>"
        "<span class=\"s5\">12-{:02}</span></li>\n",
        Esc(b.category), id, Esc(b.title), id, kNovelChapters, Esc(ChapterTitle(kNovelChapters)), Esc(b.author),
        1 + id % 28);
  }
  body += "</ul></div></div>\n<div class=\"page_b\">";
  for (int p = 1; p <= kNovelLatestPages; ++p) {
    // The current page is plain strong text, so it is the one number without a link.
    body += p == page ? fmt::format("<strong>{}</strong>", p) : fmt::format("<a href=\"/novel/latest/{0}.html\">{0}</a>", p);
  }
  body += "</div>";
  return Html(Page("小说网", "最近更新", ".s1,.s2,.s3,.s4,.s5{display:inline-block;margin-right:12px}", body));
}

}  // namespace

Response RenderNovel(std::string_view path) {
  std::string_view mid;
  int a = 0;
  if (Cut(path, "/novel/latest/", ".html", mid)) {
    if (ParseId(mid, a) && a <= kNovelLatestPages) return Latest(a);
    return NotFound();
  }
  // The path must start with /novel/, because the prefix is cut off by length without a check;
  // substr throws if the path is shorter than that.
  std::string_view rest = path.substr(std::string_view("/novel/").size());
  // The book id decides which book; it must be one of the listed books.
  std::string_view id_part;
  // The id is read ahead because BookPages serves one given book and has to be told which. For a
  // cover, Cut has already left the bare id in id_part, so that branch has nothing to do.
  if (Cut(rest, "book/", "", id_part)) {
    // Keeps the part before the first slash, or everything if there is none; in the latter case
    // BookPages still refuses the path for its missing slash.
    id_part = id_part.substr(0, id_part.find('/'));
  } else if (Cut(rest, "cover/", ".png", id_part)) {
  } else {
    return NotFound();
  }
  if (!ParseId(id_part, a) || a < kNovelFirstBookId || a >= kNovelFirstBookId + kNovelBookCount) return NotFound();
  // Passes the whole rest, not the id, since BookPages matches the path again from book/ or
  // cover/.
  return BookPages("novel", "小说网", a, kNovelChapters, kNovelChaptersPerPage, rest);
}

// Here rest is the path after the site's own prefix, such as book/7/index_2.html. The site has one
// book, so any other id ends in NotFound.
Response RenderBookSite(const BookSite& site, std::string_view rest) {
  return BookPages(site.prefix, site.name, site.book_id, site.chapters, site.per_page, rest);
}

}  // namespace internal

// The prefixes select the layout in BookPages, so a new row with an unknown prefix gets the
// classic one. The list is built on first use and the reference stays valid until the program
// ends.
const std::vector<BookSite>& BookSites() {
  static const std::vector<BookSite> sites = {
      {"shuge", "书阁", 7, 12, 5},       // list pages of 5, 5, 2
      {"kanshu", "看书网", 21, 9, 4},    // 4, 4, 1
      {"xiaoshuo", "小说屋", 305, 7, 3}, // 3, 3, 1
      {"wenxue", "文学馆", 88, 10, 10},  // one page, no next link at all
  };
  return sites;
}

// Depends on nothing but its two arguments, so each page that shows a book gets the same details.
// It reads lists set up during static initialisation, so it must not be called from another file's
// static initialiser.
BookInfo NovelBook(std::string_view site_prefix, int book_id) {
  long n = book_id + static_cast<long>(internal::SmallHash(site_prefix) % 37);
  BookInfo b;
  // The second index gains an extra step every three books: n = 11 gives 11 and 14, n = 12 gives
  // 12 and 16. This varies how the two name halves pair up.
  b.title = internal::Pick(internal::kNameA, n) + internal::Pick(internal::kNameB, n / 3 + n);
  b.author = internal::Pick(internal::kAuthors, n);
  // Every third value of n is a finished book: 21 is, 22 and 23 are not.
  b.status = n % 3 == 0 ? "已完结" : "连载中";
  b.category = internal::Pick(internal::kCategories, n);
  b.intro = fmt::format("少年自{}而来，一路披荆斩棘，终在{}之中寻得本心。", internal::Pick(internal::kNameA, n + 4),
                        internal::Pick(internal::kNameA, n + 7));
  return b;
}

// The title depends on the chapter number alone, so chapter 3 has the same title in every book.
std::string ChapterTitle(int chapter) {
  return fmt::format("第{}章 {}", internal::ChineseNumber(chapter), internal::Pick(internal::kChapterWords, chapter));
}

}  // namespace trawlmate::demo_site
