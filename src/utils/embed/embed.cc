/*
 * Both lookups scan the table up to the entry with a null name, which must therefore close it, and
 * return views into the table's own memory.
 */
#include "utils/embed/embed.h"

namespace trawlmate::embed {

Result<std::string_view> FS::ReadFile(std::string_view name) const {
  for (const Entry* e = entries_; e->name != nullptr; ++e) {
    if (name == e->name) return std::string_view(e->begin, static_cast<size_t>(e->end - e->begin));
  }
  return Error::Fmt("open {}: file does not exist", name);
}

std::vector<std::string_view> FS::List(std::string_view folder) const {
  std::vector<std::string_view> names;
  for (const Entry* e = entries_; e->name != nullptr; ++e) {
    std::string_view n(e->name);
    // The slash test keeps "conf2/a" out of folder "conf"; a folder given with a trailing slash
    // matches no ordinary name.
    if (n.size() > folder.size() && n.substr(0, folder.size()) == folder && n[folder.size()] == '/') {
      names.push_back(n);
    }
  }
  return names;
}

}  // namespace trawlmate::embed
