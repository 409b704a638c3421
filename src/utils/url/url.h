// URL text as the browser reads it. Definitions write their addresses the way people type them
// into a browser (non-ASCII words, spaces, braces in queries); the browser percent-encodes such
// characters itself before it sends the request. These helpers apply the same reading, so a load
// check accepts what the browser accepts, and a navigation knows the address the browser will
// report for its request.
#pragma once

#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate::utils::url {

// The address the browser requests for `url`: tabs and line breaks dropped, leading and trailing
// spaces and controls trimmed, "\" read as "/" in the path of a web address (http, https, ws,
// wss, ftp, file), and in the path, query and fragment the characters Chromium escapes written
// as %XX of their UTF-8 bytes (non-ASCII and control bytes; the space, '"', '<' and '>'; in the
// path also '`', '{', '}', '|' and '^'; in a web address's query also "'"; in the fragment also
// '`'). The scheme and the authority stay as they are (the browser's host normalisation, such as
// lower case and IDNA, is not applied); a malformed escape stays as it is, as the browser keeps it.
std::string BrowserForm(std::string_view url);

// Fine when the browser's URL parser would accept `url` as a URL reference; relative references
// (such as the bare "$biz_id") are accepted. Characters that the browser escapes or keeps in the
// user info, path, query and fragment are accepted; the host may hold no forbidden character
// (space, '<', '>', '^', '|', '\', a stray '%' and the like), a web address needs a host, and the
// port is a number up to 65535. Otherwise the error reads "invalid character at position N" (N
// counts bytes of `url` from 0), "invalid port at position N" or "empty host".
Error CheckReference(std::string_view url);

// Fine when `text` is a URL reference as RFC 3986 writes one, read as an IRI (RFC 3987), so
// non-ASCII characters are accepted as they are. Unlike CheckReference this is the strict
// reading for text that people hand in as identifiers: a control character, a space, a '%' that
// does not start a well-formed escape, or any other character RFC 3986 does not allow where it
// stands fails with "invalid character at position N" (N counts bytes of `text` from 0).
Error CheckStrictReference(std::string_view text);

}  // namespace trawlmate::utils::url
