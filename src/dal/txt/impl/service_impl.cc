/*
 * Gathers batches of rows in memory and joins them into one text. Append routes by table name:
 * overview fields are kept once, chapter rows pile up under a key made from the position list, and
 * other tables are ignored. GetContent puts the title first, then the chapters in SortKeys order,
 * and leaves the stored data in place.
 */
#include "dal/txt/impl/service_impl.h"

#include "dal/book_index.h"
#include "utils/convert/convert.h"

namespace trawlmate::dal::txt::impl {

ServiceImpl::ServiceImpl(std::string fieldSplit, std::string titleSplit)
    : fieldSplit(std::move(fieldSplit)), titleSplit(std::move(titleSplit)) {}

void ServiceImpl::Append(const std::string& table, const std::vector<std::string>& createFields,
                         const std::vector<ValueMap>& rows, const std::vector<int>& indexArr) {
  if (table == "overview") {
    if (rows.empty()) return;
    std::lock_guard lock(overviewLock);
    // A first row holding none of the fields leaves the map empty, so a later batch can still fill
    // it.
    if (!overviewMap.empty()) return;
    for (const auto& f : createFields) {
      if (auto it = rows[0].find(f); it != rows[0].end()) {
        overviewMap[f] = utils::convert::ToAny<std::string>(it->second);
      }
    }
  } else if (table == "chapter") {
    std::string key = getIndex(indexArr);
    std::lock_guard lock(chapterLock);
    for (const ValueMap& row : rows) {
      std::string text;
      for (const auto& f : createFields) {
        if (auto it = row.find(f); it != row.end()) text += utils::convert::ToAny<std::string>(it->second);
        // The separator is added for an absent field too, so later fields keep their position.
        text += fieldSplit;
      }
      auto [it, inserted] = chapterMap.try_emplace(key, text);
      // Rows sharing a key are joined with one more separator: with "|", rows a,b and c,d become
      // "a|b||c|d|".
      if (!inserted) it->second += fieldSplit + text;
    }
  }
}

std::string ServiceImpl::GetContent() {
  std::string out;
  {
    std::lock_guard lock(overviewLock);
    if (auto it = overviewMap.find("title"); it != overviewMap.end()) out = it->second + titleSplit;
  }
  std::lock_guard lock(chapterLock);
  std::vector<std::string> keys;
  keys.reserve(chapterMap.size());
  for (const auto& kv : chapterMap) keys.push_back(kv.first);
  // The map orders its keys as plain text, where "10" comes before "2", so they are sorted again
  // here.
  for (const auto& key : SortKeys(std::move(keys))) {
    out += chapterMap[key] + "   " + key + titleSplit;
  }
  return out;
}

}  // namespace trawlmate::dal::txt::impl
