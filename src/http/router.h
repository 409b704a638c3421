// The route table of a server: method plus path pattern to handler. A pattern is a sequence of
// "/"-separated segments, each literal, ":name" (one segment) or, last only, "*name" (the rest of
// the path, with its leading slash). Literal routes win over parameter routes; parameter routes
// are tried in the order they were added.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/http.h"

namespace trawlmate::http {

struct Route {
  std::string pattern;
  Handler handler;
  WebSocketHandler websocket;  // set for WebSocket routes (handler is empty then)
  RunMode mode = RunMode::kInline;
  WebSocketOptions websocket_options;
};

class Router {
 public:
  // Fails on a malformed pattern or a pattern already taken for the method.
  Error Add(std::string_view method, std::string_view pattern, Route route);
  // The route for a cleaned path, with its parameters appended to `params`; null when none.
  const Route* Find(std::string_view method, std::string_view path, KeyValues* params) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kCatchAll } kind;
    std::string text;
  };
  struct Dynamic {
    std::vector<Segment> segments;
    Route route;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Table {
    std::unordered_map<std::string, Route, StringHash, std::equal_to<>> literal;
    std::vector<Dynamic> dynamic;
  };
  std::map<std::string, Table, std::less<>> tables_;
};

}  // namespace trawlmate::http
