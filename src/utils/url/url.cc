#include "utils/url/url.h"

#include <uriparser/Uri.h>

#include <vector>

#include <fmt/format.h>

namespace trawlmate::utils::url {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool In(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != npos;
}
int HexValue(unsigned char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The text as the browser's parser takes it in: leading and trailing controls and spaces trimmed,
// tabs and line breaks dropped. `at` keeps each byte's position in the given text.
struct Text {
  std::string s;
  std::vector<size_t> at;
};

Text Clean(std::string_view url) {
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  Text t;
  for (size_t i = b; i < e; ++i) {
    if (url[i] == '\t' || url[i] == '\n' || url[i] == '\r') continue;
    t.s += url[i];
    t.at.push_back(i);
  }
  return t;
}

// Where the parts of a reference lie in the cleaned text: [b, e) ranges; the query starts at its
// '?' and the fragment at its '#'.
struct Parts {
  size_t scheme_end = npos;  // the ':' after the scheme; npos for a relative reference
  bool special = false;      // a web address: its authority is read after any slashes
  bool has_authority = false;
  size_t auth_b = 0, auth_e = 0;
  size_t path_b = 0, path_e = 0;
  size_t query_b = npos, query_e = npos;
  size_t frag_b = npos;
};

Parts Split(const std::string& s) {
  Parts p;
  size_t colon = s.find_first_of(":/?#");
  if (colon != npos && colon > 0 && s[colon] == ':' && IsAlpha(s[0])) {
    bool ok = true;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = s[i];
      ok = ok && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
      scheme += static_cast<char>(IsAlpha(c) ? (c | 0x20) : c);
    }
    if (ok) {
      p.scheme_end = colon;
      p.special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                  scheme == "ftp" || scheme == "file";
      // The browser reads a file address's host only after two slashes, as RFC 3986 does.
      if (scheme == "file") p.special = false;
    }
  }
  size_t pos = p.scheme_end == npos ? 0 : p.scheme_end + 1;
  if (p.special) {
    // "http:x", "http:/x" and "http:///x" all name the host x.
    while (pos < s.size() && (s[pos] == '/' || s[pos] == '\\')) ++pos;
    p.has_authority = true;
  } else if (s.compare(pos, 2, "//") == 0) {
    pos += 2;
    p.has_authority = true;
  }
  if (p.has_authority) {
    p.auth_b = pos;
    pos = s.find_first_of(p.special ? "/\\?#" : "/?#", pos);
    if (pos == npos) pos = s.size();
    p.auth_e = pos;
  }
  p.path_b = pos;
  p.path_e = std::min(s.find_first_of("?#", pos), s.size());
  pos = p.path_e;
  if (pos < s.size() && s[pos] == '?') {
    p.query_b = pos;
    p.query_e = std::min(s.find('#', pos), s.size());
    pos = p.query_e;
  }
  if (pos < s.size()) p.frag_b = pos;
  return p;
}

class Out {
 public:
  void Put(char c, size_t at) {
    s_ += c;
    at_.push_back(at);
  }
  void Escape(unsigned char c, size_t at) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Put('%', at);
    Put(kHex[c >> 4], at);
    Put(kHex[c & 15], at);
  }
  const std::string& str() const { return s_; }
  size_t At(size_t i, size_t end) const { return i < at_.size() ? at_[i] : end; }

 private:
  std::string s_;
  std::vector<size_t> at_;
};

// RFC 3986 character classes.
constexpr std::string_view kUnreservedMarks = "-._~";
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool Unreserved(unsigned char c) { return IsAlpha(c) || IsDigit(c) || In(kUnreservedMarks, c); }
bool PathChar(unsigned char c) {
  return Unreserved(c) || In(kSubDelims, c) || c == ':' || c == '@';
}

// Copies s[b, e) into `out`, escaping every byte that RFC 3986 does not allow there; a '%' that
// starts a well-formed escape stays.
void PutEscapedRange(const Text& t, size_t b, size_t e, bool (*allowed)(unsigned char), Out& out,
                     bool backslash_is_slash = false) {
  for (size_t i = b; i < e; ++i) {
    unsigned char c = t.s[i];
    if (backslash_is_slash && c == '\\') c = '/';
    bool escape_start = c == '%' && i + 2 < e && IsHex(t.s[i + 1]) && IsHex(t.s[i + 2]);
    if (allowed(c) || escape_start) {
      out.Put(static_cast<char>(c), t.at[i]);
    } else {
      out.Escape(c, t.at[i]);
    }
  }
}

bool PathOrSlash(unsigned char c) { return PathChar(c) || c == '/'; }
bool QueryChar(unsigned char c) { return PathChar(c) || c == '/' || c == '?'; }
bool UserInfoChar(unsigned char c) { return Unreserved(c) || In(kSubDelims, c) || c == ':'; }
bool RegNameChar(unsigned char c) { return Unreserved(c) || In(kSubDelims, c); }

// Characters that no host may hold (the URL standard's forbidden host code points).
bool ForbiddenInHost(unsigned char c) { return c == 0 || In(" #/:<>?@[\\]^|", c); }

// Checks a host (without port) and writes it in a form uriparser reads. A web address's host is
// read after percent-decoding and may hold no control, '%' or DEL either.
Error PutHost(const Text& t, size_t b, size_t e, bool special, Out& out) {
  if (b < e && t.s[b] == '[') {
    // An IP literal: uriparser checks it.
    for (size_t i = b; i < e; ++i) out.Put(t.s[i], t.at[i]);
    return Error();
  }
  for (size_t i = b; i < e; ++i) {
    unsigned char c = t.s[i];
    size_t at = t.at[i];
    if (special && c == '%') {
      if (i + 2 >= e || !IsHex(t.s[i + 1]) || !IsHex(t.s[i + 2])) {
        return Error::Fmt("invalid character at position {}", at);
      }
      c = static_cast<unsigned char>(HexValue(t.s[i + 1]) * 16 + HexValue(t.s[i + 2]));
      i += 2;
      if (c < 0x20 || c == '%' || c == 0x7F || ForbiddenInHost(c)) {
        return Error::Fmt("invalid character at position {}", at);
      }
    } else if (ForbiddenInHost(c) || (special && (c < 0x20 || c == 0x7F))) {
      return Error::Fmt("invalid character at position {}", at);
    }
    if (RegNameChar(c) || (!special && c == '%')) {
      out.Put(static_cast<char>(c), at);
    } else {
      out.Escape(c, at);
    }
  }
  return Error();
}

Error PutAuthority(const Text& t, const Parts& p, Out& out) {
  size_t b = p.auth_b, e = p.auth_e;
  size_t at_sign = t.s.rfind('@', e == 0 ? 0 : e - 1);
  if (at_sign != npos && at_sign >= b && at_sign < e) {
    PutEscapedRange(t, b, at_sign, UserInfoChar, out);
    out.Put('@', t.at[at_sign]);
    b = at_sign + 1;
  }
  size_t host_e = b;
  if (host_e < e && t.s[host_e] == '[') {
    size_t close = t.s.find(']', host_e);
    host_e = close != npos && close < e ? close + 1 : e;
  } else {
    while (host_e < e && t.s[host_e] != ':') ++host_e;
  }
  if (p.special && host_e == b) return Error::Msg("empty host");
  if (Error err = PutHost(t, b, host_e, p.special, out)) return err;
  if (host_e < e) {
    if (t.s[host_e] != ':') return Error::Fmt("invalid character at position {}", t.at[host_e]);
    out.Put(':', t.at[host_e]);
    uint32_t port = 0;
    for (size_t i = host_e + 1; i < e; ++i) {
      unsigned char c = t.s[i];
      if (!IsDigit(c)) return Error::Fmt("invalid port at position {}", t.at[i]);
      port = port * 10 + (c - '0');
      if (port > 65535) return Error::Fmt("invalid port at position {}", t.at[host_e + 1]);
      out.Put(static_cast<char>(c), t.at[i]);
    }
  }
  return Error();
}

}  // namespace

std::string BrowserForm(std::string_view url) {
  Text t = Clean(url);
  Parts p = Split(t.s);
  std::string out;
  auto put = [&out](unsigned char c, bool escape) {
    if (escape) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  };
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  out.append(t.s, 0, p.path_b);
  for (size_t i = p.path_b; i < p.path_e; ++i) {
    unsigned char c = t.s[i];
    if (p.special && c == '\\') c = '/';
    put(c, !plain(c) || In("\"<>`{}|^", c));
  }
  if (p.query_b != npos) {
    for (size_t i = p.query_b; i < p.query_e; ++i) {
      unsigned char c = t.s[i];
      put(c, !plain(c) || In("\"<>", c) || (p.special && c == '\''));
    }
  }
  if (p.frag_b != npos) {
    for (size_t i = p.frag_b; i < t.s.size(); ++i) {
      unsigned char c = t.s[i];
      put(c, !plain(c) || In("\"<>`", c));
    }
  }
  return out;
}

Error CheckReference(std::string_view url) {
  Text t = Clean(url);
  Parts p = Split(t.s);
  Out out;
  size_t pos = 0;
  if (p.scheme_end != npos) {
    for (; pos <= p.scheme_end; ++pos) out.Put(t.s[pos], t.at[pos]);
  }
  if (p.has_authority) {
    size_t slashes = pos < t.s.size() ? t.at[pos] : url.size();
    out.Put('/', slashes);
    out.Put('/', slashes);
    if (Error err = PutAuthority(t, p, out)) return err;
  }
  PutEscapedRange(t, p.path_b, p.path_e, PathOrSlash, out, p.special);
  if (p.query_b != npos) {
    out.Put('?', t.at[p.query_b]);
    PutEscapedRange(t, p.query_b + 1, p.query_e, QueryChar, out);
  }
  if (p.frag_b != npos) {
    out.Put('#', t.at[p.frag_b]);
    PutEscapedRange(t, p.frag_b + 1, t.s.size(), QueryChar, out);
  }
  UriUriA uri;
  const char* error_pos = nullptr;
  const std::string& text = out.str();
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) {
    size_t i = error_pos != nullptr ? static_cast<size_t>(error_pos - text.c_str()) : 0;
    return Error::Fmt("invalid character at position {}", out.At(i, url.size()));
  }
  uriFreeUriMembersA(&uri);
  return Error();
}

Error CheckStrictReference(std::string_view text) {
  // uriparser reads ASCII only: each byte of a non-ASCII character is given to it as an escape.
  Out out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c >= 0x80) {
      out.Escape(c, i);
    } else {
      out.Put(static_cast<char>(c), i);
    }
  }
  UriUriA uri;
  const char* error_pos = nullptr;
  const std::string& s = out.str();
  if (uriParseSingleUriExA(&uri, s.data(), s.data() + s.size(), &error_pos) != URI_SUCCESS) {
    size_t i = error_pos != nullptr ? static_cast<size_t>(error_pos - s.data()) : 0;
    return Error::Fmt("invalid character at position {}", out.At(i, text.size()));
  }
  uriFreeUriMembersA(&uri);
  return Error();
}

}  // namespace trawlmate::utils::url
