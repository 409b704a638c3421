/*
 * Gathers, for each map path, the keys held and the keys asked for, then reports the held ones
 * without a matching request. The guards set two thread-local values, the audit in use and the
 * path prefix, and restore them when destroyed, so guards must end in reverse order on the thread
 * that made them. Recording prepends the prefix and merges into the active audit; the final
 * listing only reads what was merged.
 */
#include "utils/decode/key_audit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "utils/strings/strings.h"

namespace trawlmate {

namespace {

thread_local KeyAudit* t_active = nullptr;
thread_local std::string t_scope;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A name is suggested only when it is close to the unknown key: two edits, or a third of its length.
bool Near(size_t distance, std::string_view key) {
  // A 7-character key accepts distance 2 but not 3, since 9 > 7; the second test first widens the
  // limit at 9 characters, where 3 edits pass.
  return distance <= 2 || distance * 3 <= key.size();
}

}  // namespace

std::string JoinKeyPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (b.front() != '[') out += '.';
  out += b;
  return out;
}

size_t KeyDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // Cell d[i][j] holds the distance between the first i characters of a and the first j of b; row
  // and column 0 are pure deletions or insertions.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "sel_kye" and "sel_key", the last cell sees the crossed "ye" and "ey" and takes
      // d[5][5] + 1 = 1, where substitutions alone would give 2.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

KeyAudit::Active::Active(KeyAudit* audit) : saved_(t_active) { t_active = audit; }
KeyAudit::Active::~Active() { t_active = saved_; }

KeyAudit::Scope::Scope(std::string_view segment) : saved_size_(t_scope.size()) {
  t_scope = JoinKeyPath(t_scope, segment);
}
// Cutting back to the saved length suffices because joining only ever appends to the prefix.
KeyAudit::Scope::~Scope() { t_scope.resize(saved_size_); }

std::string KeyAudit::Qualified(std::string_view path) {
  if (t_active == nullptr) return std::string(path);
  return JoinKeyPath(t_scope, path);
}

void KeyAudit::Record(std::string_view path, const Value& map, const std::vector<std::string>& asked) {
  if (t_active == nullptr || !map.is_object()) return;
  t_active->Add(JoinKeyPath(t_scope, path), map, asked);
}

void KeyAudit::Record(std::string_view path, const Value& map,
                      std::initializer_list<std::string_view> asked) {
  if (t_active == nullptr || !map.is_object()) return;
  t_active->Add(JoinKeyPath(t_scope, path), map, std::vector<std::string>(asked.begin(), asked.end()));
}

void KeyAudit::Add(const std::string& path, const Value& map, std::vector<std::string> asked) {
  // A path recorded again extends its entry, so several readers of one map pool their requests;
  // order_ keeps first-seen order, which the sorted map would lose.
  auto [it, fresh] = seen_.try_emplace(path);
  if (fresh) order_.push_back(path);
  Seen& seen = it->second;
  for (const auto& [key, value] : map.items()) {
    if (std::find(seen.held.begin(), seen.held.end(), key) == seen.held.end()) seen.held.push_back(key);
  }
  for (std::string& key : asked) {
    if (std::find(seen.asked.begin(), seen.asked.end(), key) == seen.asked.end()) {
      seen.asked.push_back(std::move(key));
    }
  }
}

std::vector<UnknownKey> KeyAudit::Unknown() const {
  std::vector<UnknownKey> out;
  for (const std::string& path : order_) {
    const Seen& seen = seen_.at(path);
    for (const std::string& key : seen.held) {
      bool known = std::any_of(seen.asked.begin(), seen.asked.end(), [&](const std::string& a) {
        return utils::strings::EqualFold(a, key);
      });
      if (known) continue;
      UnknownKey u{JoinKeyPath(path, key), key, ""};
      size_t best = SIZE_MAX;
      for (const std::string& a : seen.asked) {
        size_t d = KeyDistance(key, a);
        // The strict comparison leaves a tie with the key asked for first.
        if (d < best && Near(d, key)) {
          best = d;
          u.nearest = a;
        }
      }
      out.push_back(std::move(u));
    }
  }
  return out;
}

}  // namespace trawlmate
