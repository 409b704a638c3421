// The lottery site: a listing paged in place by script and one detail page of 27 fields per draw.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common.h"

namespace trawlmate::demo_site {
namespace internal {
namespace {

// Serves a lottery results site whose data is computed on request, not stored. RenderLottery maps
// a path to List, Detail or NotFound, and both page builders take their numbers from MakeDraw,
// which derives a whole Draw from its index alone. The listing and the detail page agree about a
// draw because they share that one source. List ships the draws as a script array and leaves
// paging to the browser, while Detail writes its values straight into the markup.
struct Draw {
  int issue = 0;
  std::string date, week, deadline;
  std::array<int, 6> order{};  // red balls in drawing order
  std::array<int, 6> reds{};   // sorted
  int blue = 0;
  int64_t sales = 0, pool = 0;
  std::array<int64_t, 6> prize_num{}, prize_money{};
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves the origin to 0000-03-01, so that years start in March and a leap day falls at the very
  // end. Day 19724 becomes 739192: era 5, day 8707 of the era, year 23, day 307 of that year,
  // month slot 10, and so 2024-01-02.
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative z; plain integer division
  // rounds towards zero and would leave doe negative.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
  // 400-year era, 0 to 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, hence the added 1.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

std::string DateText(int64_t days) {
  int y, m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{}-{:02}-{:02}", y, m, d);
}

// The generator is seeded from the issue number, so repeated calls for one n return the same draw.
// The order of the next() calls is part of the result: adding, removing or moving one changes the
// values drawn after it.
Draw MakeDraw(int n) {  // n = 0 .. kLotteryDraws - 1, oldest first
  // Indexed by day % 7, and day 0 was a Thursday, so the list starts there. 19724 % 7 is 5, which
  // gives 星期二.
  static const char* kWeek[] = {"星期四", "星期五", "星期六", "星期日", "星期一", "星期二", "星期三"};
  Draw d;
  d.issue = kLotteryFirstIssue + n;
  // Draws fall on Tuesday, Thursday and Sunday, starting Tuesday 2024-01-02 (day 19724).
  int64_t day = 19724 + (n / 3) * 7 + std::array<int, 3>{0, 2, 5}[n % 3];
  // For n = 4 the day is 19724 + 7 + 2 = 19733, which is Thursday 2024-01-11.
  d.date = DateText(day);
  d.week = kWeek[day % 7];
  d.deadline = DateText(day + 60);
  uint32_t x = static_cast<uint32_t>(d.issue) * 2654435761u;
  auto next = [&x] {
    // Relies on unsigned arithmetic wrapping modulo 2^32. The low bits of such a sequence repeat
    // in short cycles, so the shift below drops the lowest eight.
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  std::vector<int> pool(33);
  for (int i = 0; i < 33; ++i) pool[i] = i + 1;
  // A partial shuffle: slot i takes its ball from slots i to 32, so a ball already drawn cannot
  // come up again and the six reds are distinct.
  for (int i = 0; i < 6; ++i) {
    size_t j = i + next() % (33 - i);
    std::swap(pool[i], pool[j]);
    d.order[i] = pool[i];
  }
  // Sorting works on a copy because order must keep the drawing sequence for the detail page.
  d.reds = d.order;
  std::sort(d.reds.begin(), d.reds.end());
  d.blue = static_cast<int>(next() % 16) + 1;
  d.sales = 300000000 + static_cast<int64_t>(next() % 90000000);
  d.pool = 1500000000 + static_cast<int64_t>(next() % 900000000);
  // The first two entries are fillers that keep the index equal to i; those two prizes get a drawn
  // amount below.
  static const int64_t kFixed[] = {0, 0, 3000, 200, 10, 5};
  for (int i = 0; i < 6; ++i) {
    // The first prize has 1 to 20 winners and the second 10 to 29; for i = 2 the range is 10 to
    // 6009.
    d.prize_num[i] = static_cast<int64_t>(next() % (i < 2 ? 20 : 2000 * (i + 1))) + (i == 0 ? 1 : 10);
    d.prize_money[i] = i == 0 ? 5000000 + static_cast<int64_t>(next() % 3000000)
                     : i == 1 ? 100000 + static_cast<int64_t>(next() % 200000)
                              : kFixed[i];
  }
  return d;
}

// Builds the text from the last digit forwards, with a comma after each third digit: 1234567
// becomes 1,234,567. Meant for amounts of zero or more, since a minus sign would be treated like a
// digit.
std::string Money(int64_t v) {
  std::string s = std::to_string(v), out;
  int c = 0;
  for (size_t i = s.size(); i-- > 0;) {
    out.insert(out.begin(), s[i]);
    // The i > 0 test stops a leading comma when the digit count is a multiple of three, as in
    // 300,000,000.
    if (++c % 3 == 0 && i > 0) out.insert(out.begin(), ',');
  }
  return out;
}

std::string Ball(int v) { return fmt::format("{:02}", v); }

constexpr std::string_view kSite = "彩票开奖网";
// Shared by both pages. The ball and pager class names also appear in kListScript and Detail, so
// rename them together.
constexpr std::string_view kCss =
    ".kj-table td,.kj-table th{border:1px solid #e5e5e5;padding:4px 8px}"
    ".ball{display:inline-block;width:24px;height:24px;border-radius:12px;color:#fff;text-align:center;line-height:24px;margin:1px}"
    ".ball.red{background:#e33}.ball.blue{background:#36c}.pager a{margin:0 4px;cursor:pointer}"
    ".pager a.current{font-weight:bold;color:#e33}";

// The listing: rows are drawn by script from DRAWS; window.turnToPage(n) switches the page in
// place and resolves to whether page n exists and is now shown.
constexpr std::string_view kListScript = R"JS(
var PER_PAGE = 10;
var PAGES = Math.ceil(DRAWS.length / PER_PAGE);
var current = 0;
function ball(v, color) { return '<span class="ball ' + color + '">' + (v < 10 ? '0' : '') + v + '</span>'; }
function render(n) {
  var rows = DRAWS.slice((n - 1) * PER_PAGE, n * PER_PAGE).map(function (d) {
    return '<tr><td class="issue">' + d.issue + '</td><td class="date">' + d.date + '</td><td class="reds">' +
      d.reds.map(function (r) { return ball(r, 'red'); }).join('') + '</td><td class="blue">' + ball(d.blue, 'blue') +
      '</td><td><a class="detail" href="/lottery/draw/' + d.issue + '.html">详情</a></td></tr>';
  });
  document.querySelector('#draw-table tbody').innerHTML = rows.join('');
  var pager = '';
  if (n > 1) pager += '<a class="prev" data-page="' + (n - 1) + '">上一页</a>';
  for (var p = 1; p <= PAGES; p++) pager += '<a data-page="' + p + '"' + (p === n ? ' class="current"' : '') + '>' + p + '</a>';
  if (n < PAGES) pager += '<a class="next" data-page="' + (n + 1) + '">下一页</a>';
  document.getElementById('pager').innerHTML = pager;
  current = n;
}
window.turnToPage = async function (n) {
  n = Number(n);
  if (!Number.isInteger(n) || n < 1 || n > PAGES) return false;
  if (n !== current) {
    document.getElementById('draw-table').classList.add('loading');
    await new Promise(function (r) { setTimeout(r, 150); });
    render(n);
    document.getElementById('draw-table').classList.remove('loading');
  }
  var cur = document.querySelector('#pager a.current');
  return current === n && cur !== null && cur.dataset.page === String(n);
};
document.getElementById('pager').addEventListener('click', function (e) {
  var p = e.target.dataset && e.target.dataset.page;
  if (p) window.turnToPage(p);
});
render(1);
)JS";

Response List() {
  std::string data = "var DRAWS = [\n";
  // Newest draw first, so page 1 of the script's paging shows the latest results.
  for (int n = kLotteryDraws - 1; n >= 0; --n) {
    Draw d = MakeDraw(n);
    // Doubled braces are literal ones in a format string. kListScript is appended without
    // formatting, so its braces stay single.
    data += fmt::format("{{issue: '{}', date: '{}', reds: [{}], blue: {}}},\n", d.issue, d.date,
                        fmt::join(d.reds, ", "), d.blue);
  }
  data += "];\n";
  std::string body = fmt::format(
      "<div class=\"kj-list\">\n<h2>双色球开奖结果</h2>\n<table id=\"draw-table\" class=\"kj-table\">\n"
      "<thead><tr><th>期号</th><th>开奖日期</th><th>红球</th><th>蓝球</th><th>详情</th></tr></thead>\n"
      "<tbody></tbody>\n</table>\n<div class=\"pager\" id=\"pager\"></div>\n<p class=\"total\">共{}期</p>\n</div>",
      kLotteryDraws);
  // The data must come before the script, which reads DRAWS as soon as it runs and then renders
  // page 1.
  return Html(Page(kSite, "双色球开奖结果", kCss, body, data + std::string(kListScript)));
}

Response Detail(const Draw& d) {
  static const char* kLevel[] = {"一等奖", "二等奖", "三等奖", "四等奖", "五等奖", "六等奖"};
  std::string balls;
  for (int r : d.reds) balls += fmt::format("<span class=\"ball red\">{}</span>", Ball(r));
  balls += fmt::format("<span class=\"ball blue\">{}</span>", Ball(d.blue));
  std::string order;
  // The separator goes in front of each ball but the first, so the text has no trailing space.
  for (int r : d.order) {
    if (!order.empty()) order += ' ';
    order += Ball(r);
  }
  int sum = 0;
  for (int r : d.reds) sum += r;
  std::string prizes;
  for (int i = 0; i < 6; ++i) {
    prizes += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", kLevel[i], d.prize_num[i],
                          Money(d.prize_money[i]));
  }
  std::string body = fmt::format(
      "<div class=\"kj-detail\">\n<h1 class=\"kj-title\">双色球 第<span id=\"issue\">{}</span>期 开奖公告</h1>\n"
      "<p class=\"kj-meta\">开奖日期：<span id=\"draw-date\">{}</span> <span id=\"week\">{}</span> "
      "兑奖截止日期：<span id=\"deadline\">{}</span></p>\n<div class=\"ball-box\">{}</div>\n"
      "<p class=\"order\">出球顺序：<span id=\"red-order\">{}</span></p>\n<table class=\"info-table\">\n"
      "<tr><th>红球和值</th><td id=\"red-sum\">{}</td></tr>\n<tr><th>本期销量(元)</th><td id=\"sales\">{}</td></tr>\n"
      "<tr><th>奖池滚存(元)</th><td id=\"pool\">{}</td></tr>\n</table>\n<table class=\"prize-table kj-table\">\n"
      "<thead><tr><th>奖项</th><th>中奖注数</th><th>单注奖金(元)</th></tr></thead>\n<tbody>\n{}</tbody>\n</table>\n"
      "<p><a href=\"/lottery/ssq.html\">返回开奖列表</a></p>\n</div>",
      d.issue, d.date, d.week, d.deadline, balls, order, sum, Money(d.sales), Money(d.pool), prizes);
  return Html(Page(kSite, fmt::format("双色球第{}期开奖公告", d.issue), kCss, body));
}

}  // namespace

Response RenderLottery(std::string_view path) {
  if (path == "/lottery/ssq.html") return List();
  std::string_view mid;
  int issue = 0;
  // The operands run left to right: Cut fills mid, ParseId turns it into issue, and only then is
  // the range tested. The range keeps the index passed to MakeDraw within 0 to kLotteryDraws - 1.
  if (Cut(path, "/lottery/draw/", ".html", mid) && ParseId(mid, issue) && issue >= kLotteryFirstIssue &&
      issue < kLotteryFirstIssue + kLotteryDraws) {
    return Detail(MakeDraw(issue - kLotteryFirstIssue));
  }
  return NotFound();
}

}  // namespace internal

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. It holds 4 + 6 + 5 + 12 = 27 names.
const std::vector<std::string>& LotteryDrawFields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> f = {"pt", "draw_date", "week", "deadline"};
    for (int i = 1; i <= 6; ++i) f.push_back(fmt::format("red_{}", i));
    for (const char* s : {"blue", "red_order", "red_sum", "sales", "pool"}) f.push_back(s);
    // Count and amount alternate per prize: prize1_num, prize1_money, prize2_num and so on.
    for (int i = 1; i <= 6; ++i) {
      f.push_back(fmt::format("prize{}_num", i));
      f.push_back(fmt::format("prize{}_money", i));
    }
    return f;
  }();
  return fields;
}

}  // namespace trawlmate::demo_site
