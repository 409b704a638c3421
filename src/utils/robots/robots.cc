#include "utils/robots/robots.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "utils/strings/strings.h"

namespace trawlmate::utils::robots {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `pattern` matches the start of `path` (or all of it, for a pattern ending in '$').
bool Matches(std::string_view pattern, std::string_view path) {
  bool anchored = !pattern.empty() && pattern.back() == '$';
  if (anchored) pattern.remove_suffix(1);
  // Greedy match with backtracking to the last '*': linear in practice for robots patterns.
  size_t p = 0, s = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (p == pattern.size() && !anchored) {
      return true;  // the pattern is a prefix of the path
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      out += '%';
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 1])));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 2])));
      i += 2;
    } else if (c >= 0x80 || c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Rules Rules::Parse(std::string_view text, std::string_view product_token) {
  if (text.size() > kMaxBytes) text = text.substr(0, kMaxBytes);
  struct Group {
    bool named = false;  // names the product token
    bool any = false;    // names "*"
    std::vector<Rule> rules;
    std::optional<double> crawlDelay;
  };
  std::vector<Group> groups;
  bool inAgents = false;  // the last line read was a user-agent line
  while (!text.empty()) {
    size_t eol = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = strings::TrimSpace(line.substr(0, colon));
    std::string_view value = strings::TrimSpace(line.substr(colon + 1));
    if (strings::EqualFold(key, "user-agent")) {
      if (!inAgents) groups.emplace_back();
      inAgents = true;
      Group& g = groups.back();
      if (value == "*") {
        g.any = true;
      } else {
        // The product token is the name up to the first character not allowed in it.
        size_t end = 0;
        while (end < value.size() &&
               (std::isalpha(static_cast<unsigned char>(value[end])) || value[end] == '_' ||
                value[end] == '-')) {
          ++end;
        }
        if (end > 0 && strings::EqualFold(value.substr(0, end), product_token)) g.named = true;
      }
      continue;
    }
    const bool allow = strings::EqualFold(key, "allow");
    const bool disallow = strings::EqualFold(key, "disallow");
    const bool delay = strings::EqualFold(key, "crawl-delay");
    if (!allow && !disallow && !delay) continue;  // sitemap and unknown lines end no group
    inAgents = false;
    if (groups.empty()) continue;  // a rule before any user-agent line belongs to no group
    Group& g = groups.back();
    if (delay) {
      double seconds = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec == std::errc() && ptr == value.data() + value.size() && std::isfinite(seconds) &&
          seconds >= 0 && !g.crawlDelay) {
        g.crawlDelay = seconds;
      }
      continue;
    }
    if (value.empty()) continue;  // "Disallow:" alone disallows nothing
    std::string pattern = NormalisePath(value);
    if (pattern.front() != '/' && pattern.front() != '*') pattern.insert(0, "/");
    g.rules.push_back({allow, std::move(pattern)});
  }

  // The groups that name the token, even empty ones (they allow everything); else those of "*".
  const bool ours = std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.named; });
  Rules out;
  for (Group& g : groups) {
    if (ours ? !g.named : !g.any) continue;
    for (Rule& r : g.rules) out.rules_.push_back(std::move(r));
    if (!out.crawlDelay_) out.crawlDelay_ = g.crawlDelay;
  }
  return out;
}

bool Rules::Allowed(std::string_view path) const {
  // A full URL is cut to its path and query.
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  const std::string normal = NormalisePath(path.empty() ? std::string_view("/") : path);
  if (normal == "/robots.txt") return true;
  const Rule* best = nullptr;
  for (const Rule& r : rules_) {
    if (!Matches(r.pattern, normal)) continue;
    if (best == nullptr || r.pattern.size() > best->pattern.size() ||
        (r.pattern.size() == best->pattern.size() && r.allow && !best->allow)) {
      best = &r;
    }
  }
  return best == nullptr || best->allow;
}

}  // namespace trawlmate::utils::robots
