/*
 * Checks and stores route patterns, then matches request paths against them. Add puts a literal
 * pattern into its method's hash table and cuts any other into typed segments kept in a list. Find
 * tries the hash table first and walks the list only on a miss. Both cut with SplitPath, so a
 * trailing slash counts the same way in a pattern and in a path.
 */
#include "http/router.h"

namespace trawlmate::http {

namespace {

// Empty parts are kept: "/a/b/" gives "a", "b" and "", and "/" gives one empty part. The parts
// point into `path`.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 1;  // paths start with "/"
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

Error Router::Add(std::string_view method, std::string_view pattern, Route route) {
  if (pattern.empty() || pattern[0] != '/') {
    return Error::Fmt("route {} {}: the path must begin with '/'", method, pattern);
  }
  route.pattern = std::string(pattern);
  Table& table = tables_[std::string(method)];
  bool dynamic = pattern.find_first_of(":*") != std::string_view::npos;
  if (!dynamic) {
    if (!table.literal.emplace(std::string(pattern), std::move(route)).second) {
      return Error::Fmt("route {} {}: already registered", method, pattern);
    }
    return Error();
  }
  Dynamic d;
  // The pattern without its parameter names, for finding duplicates: "/u/:id" and "/u/:name" both
  // give "/u/:". Literal segments cannot hold ":" or "*", so the marks are unambiguous.
  std::string shape;
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && (p[0] == ':' || p[0] == '*')) {
      if (p.size() < 2) return Error::Fmt("route {} {}: a parameter needs a name", method, pattern);
      if (p[0] == '*' && i + 1 != parts.size()) {
        return Error::Fmt("route {} {}: a catch-all must be the last segment", method, pattern);
      }
      d.segments.push_back({p[0] == ':' ? Segment::kParam : Segment::kCatchAll, std::string(p.substr(1))});
      shape += p[0] == ':' ? "/:" : "/*";
    } else {
      if (p.find_first_of(":*") != std::string_view::npos) {
        return Error::Fmt("route {} {}: ':' or '*' inside a segment", method, pattern);
      }
      d.segments.push_back({Segment::kLiteral, std::string(p)});
      shape += "/";
      shape += p;
    }
  }
  // Only equal shapes conflict. "/u/:id" and "/:kind/x" may both be added although "/u/x" fits
  // either; the earlier one then wins.
  for (const auto& other : table.dynamic) {
    std::string other_shape;
    for (const auto& s : other.segments) {
      other_shape += s.kind == Segment::kParam ? "/:" : s.kind == Segment::kCatchAll ? "/*" : "/" + s.text;
    }
    if (other_shape == shape) {
      return Error::Fmt("route {} {}: conflicts with {}", method, pattern, other.route.pattern);
    }
  }
  d.route = std::move(route);
  table.dynamic.push_back(std::move(d));
  return Error();
}

// The result points into the table, and a later Add may move the dynamic routes, so add them all
// before the first lookup.
const Route* Router::Find(std::string_view method, std::string_view path, KeyValues* params) const {
  auto t = tables_.find(method);
  if (t == tables_.end()) return nullptr;
  const Table& table = t->second;
  if (auto it = table.literal.find(path); it != table.literal.end()) return &it->second;
  if (table.dynamic.empty() || path.empty() || path[0] != '/') return nullptr;
  auto parts = SplitPath(path);
  for (const auto& d : table.dynamic) {
    KeyValues found;
    bool ok = true;
    size_t i = 0;
    for (const auto& seg : d.segments) {
      if (seg.kind == Segment::kCatchAll) {
        // The rest of the path from this segment on, with its leading slash.
        size_t offset = 0;
        for (size_t k = 0; k < i; ++k) offset += 1 + parts[k].size();
        // "/files" has no part left for the catch-all and does not match, while "/files/" does,
        // with "/" as the value.
        if (i >= parts.size()) {
          ok = false;
          break;
        }
        found.emplace_back(seg.text, std::string(path.substr(offset)));
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kLiteral) {
        if (parts[i] != seg.text) {
          ok = false;
          break;
        }
      } else {
        // A parameter needs at least one character, so "/u/" does not match "/u/:id".
        if (parts[i].empty()) {
          ok = false;
          break;
        }
        found.emplace_back(seg.text, std::string(parts[i]));
      }
      ++i;
    }
    // Parts left over mean the path is longer than the pattern. `params` is filled only on a full
    // match, so failed attempts leave nothing in it.
    if (ok && i == parts.size()) {
      if (params != nullptr) params->insert(params->end(), found.begin(), found.end());
      return &d.route;
    }
  }
  return nullptr;
}

}  // namespace trawlmate::http
