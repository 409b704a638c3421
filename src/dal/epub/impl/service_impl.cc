/*
 * Collects crawled rows in maps under two locks and later turns them into one book. Append keeps
 * the first overview row that yields a field, and joins chapter bodies under a key made from the
 * position list. GetEpub copies the maps, empties the writer, then adds an introduction section
 * followed by one section per chapter key. A failed cover is logged and left out, while a failed
 * section ends the build with its error.
 */
#include "dal/epub/impl/service_impl.h"

#include <algorithm>
#include <cctype>

#include "client/log.h"
#include "dal/book_index.h"
#include "dal/epub/fetch.h"
#include "dal/text_util.h"
#include "utils/clock/waits.h"
#include "utils/convert/convert.h"
#include "utils/retry/retry.h"

namespace trawlmate::dal::epub::impl {

namespace {

constexpr int kCoverAttempts = 3;

std::string Trim(std::string_view s) {
  // The parameter is unsigned char because isspace is undefined for negative values, which UTF-8
  // bytes above 0x7F have where char is signed.
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One "\n<p>...</p>" per non-empty trimmed line.
std::string Paragraphs(const std::string& text) {
  std::string out;
  size_t start = 0;
  // `<=` admits a start at the very end, reached when the text ends in a newline; that last line
  // is empty and adds nothing. For "a\n\nb" the lines are "a", "" and "b", giving two paragraphs.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = Trim(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) out += "\n<p>" + XmlEscape(line) + "</p>";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

ServiceImpl::ServiceImpl(std::string fieldSplit, std::string title)
    : fieldSplit(std::move(fieldSplit)), title(std::move(title)) {}

void ServiceImpl::Append(const std::string& table, const std::vector<std::string>& createFields,
                         const ValueMap& row, const std::vector<int>& indexArr) {
  if (row.empty()) return;
  if (table == "overview") {
    std::lock_guard lock(overviewLock);
    // Later overview rows are ignored. A row holding none of the created fields leaves the map
    // empty, so the next one still gets its chance.
    if (!overviewMap.empty()) return;
    for (const auto& f : createFields) {
      if (auto it = row.find(f); it != row.end()) overviewMap[f] = utils::convert::ToAny<std::string>(it->second);
    }
    if (auto it = overviewMap.find("title"); it != overviewMap.end()) title = it->second;
  } else if (table == "chapter") {
    std::string key = getIndex(indexArr);
    std::lock_guard lock(chapterLock);
    auto name = row.find("chapter_name");
    chapterMap[key] = name == row.end() ? "" : utils::convert::ToAny<std::string>(name->second);
    std::string body;
    for (const auto& f : createFields) {
      if (f == "chapter_name") continue;
      if (auto it = row.find(f); it != row.end()) body += utils::convert::ToAny<std::string>(it->second);
      // The separator follows every body field, even one the row lacks.
      body += fieldSplit;
    }
    auto [it, inserted] = contentMap.try_emplace(key, body);
    // Rows with the same key extend one chapter: with "|" as separator, bodies "a|" and "b|"
    // become "a||b|". The name set above is that of the latest row.
    if (!inserted) it->second += fieldSplit + body;
  }
}

std::string ServiceImpl::GetTitle() {
  std::lock_guard lock(overviewLock);
  return title;
}

// Takes both locks itself, so the caller must hold neither. The title goes too, and GetTitle then
// returns empty text until another overview row supplies one.
void ServiceImpl::clear() {
  std::scoped_lock lock(overviewLock, chapterLock);
  overviewMap.clear();
  contentMap.clear();
  chapterMap.clear();
  title.clear();
}

Result<std::unique_ptr<Book>> ServiceImpl::GetEpub(const utils::ContextPtr& ctx) {
  std::map<std::string, std::string> overview, content, chapters;
  {
    // Both maps' locks are held only for the copying, so the slow cover fetch below doesn't block
    // Append.
    std::scoped_lock lock(overviewLock, chapterLock);
    overview = overviewMap;
    content = contentMap;
    chapters = chapterMap;
  }
  clear();  // the writer is spent whatever happens below

  std::vector<std::string> keys;
  for (const auto& kv : content) keys.push_back(kv.first);
  // The map orders keys as text, where "10" comes before "2", so the chapter order is set
  // separately here.
  keys = SortKeys(std::move(keys));

  auto get = [&](const char* k) -> const std::string* {
    auto it = overview.find(k);
    return it == overview.end() ? nullptr : &it->second;
  };
  std::string bookTitle = "title";
  if (const std::string* t = get("title"); t != nullptr && !Trim(*t).empty()) bookTitle = *t;
  auto created = Book::New(bookTitle);
  if (!created.ok()) {
    client::Default().Error(fmt::format("[epub.GetEpub] NewEpub error:[{}]", created.err.message()),
                            {{"title", bookTitle}});
    return created.err;
  }
  std::unique_ptr<Book> book = std::move(created.value);
  book->SetLang("cn");
  book->SetIdentifier(fmt::format("urn:isbn:{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                     utils::clock::Now().time_since_epoch()).count()));
  if (const std::string* a = get("author")) book->SetAuthor(*a);

  if (const std::string* cover = get("cover_img"); cover != nullptr && !cover->empty()) {
    std::string internalName = fmt::format("{}_{}", bookTitle, "cover.png");
    // Fetching, adding and setting the cover form one attempt, so an error in any of the three
    // counts as a failed attempt.
    Error err = utils::retry::Do(
        ctx,
        [&]() -> Error {
          auto bytes = FetchBytes(*cover);
          if (!bytes.ok()) return bytes.err;
          auto path = book->AddImage(std::move(bytes.value), internalName);
          if (!path.ok()) return path.err;
          return book->SetCover(path.value);
        },
        kCoverAttempts, utils::clock::waits::kEpubCoverRetryPause);
    if (err) client::Default().Warn("epub cover dropped", {{"cover_img", *cover}, {"error", err.message()}});
  }

  const std::string* author = get("author");
  const std::string* status = get("status");
  std::string intro = "<h1>简介</h1>\n<p>" + XmlEscape(author ? *author : "") + "</p>";
  intro += "\n<p>" + XmlEscape(status ? *status : "") + "</p>";
  std::string describe;
  if (const std::string* d = get("describe")) describe = Paragraphs(*d);
  // Paragraphs returns empty text for a blank description, so a missing and a blank one both get
  // the placeholder.
  intro += describe.empty() ? "\n<p>暂无。</p>" : describe;
  if (auto r = book->AddSection(intro, "简介"); !r.ok()) {
    client::Default().Error(fmt::format("[epub.GetEpub] AddSection error:[{}]", r.err.message()),
                            {{"title", bookTitle}});
    return r.err;
  }

  for (const auto& key : keys) {
    // Append fills chapterMap and contentMap together under one lock, so each content key has a
    // name here, possibly an empty one.
    const std::string& name = chapters[key];
    std::string body = "<h1>" + XmlEscape(name) + "</h1>" + Paragraphs(content[key]);
    if (auto r = book->AddSection(body, name); !r.ok()) {
      client::Default().Error(fmt::format("[epub.GetEpub] AddSection error:[{}]", r.err.message()),
                              {{"chapterName", name}});
      return r.err;
    }
  }
  return book;
}

}  // namespace trawlmate::dal::epub::impl
