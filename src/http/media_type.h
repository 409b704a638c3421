// File extension to media type, as the system's table /etc/mime.types gives it (read once), with a
// small built-in table for when that file lacks an entry or is missing. Text types carry
// "; charset=utf-8".
#pragma once

#include <string>
#include <string_view>

namespace trawlmate::http {

// `ext` with its dot (".svg"); matched case-insensitively. Empty when unknown.
std::string MediaTypeByExtension(std::string_view ext);
// The text from the last "." of `name` to its end (".map" for "dash.js.map"); empty without one.
std::string_view ExtensionOf(std::string_view name);

}  // namespace trawlmate::http
