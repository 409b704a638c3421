/*
 * Looks up media types by file extension in one table, built on the first lookup and kept for the
 * life of the process. LoadTable starts from the built-in entries, lets the system file override
 * them and adds the charset last, so entries from both sources get it.
 */
#include "http/media_type.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace trawlmate::http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Changes only "text/" types that name no charset: "text/css" becomes "text/css; charset=utf-8",
// while "application/json" stays as it is.
std::string WithCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

std::unordered_map<std::string, std::string> LoadTable() {
  std::unordered_map<std::string, std::string> table = {
      {".avif", "image/avif"},         {".css", "text/css"},         {".gif", "image/gif"},
      {".htm", "text/html"},           {".html", "text/html"},       {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},          {".js", "text/javascript"},   {".json", "application/json"},
      {".mjs", "text/javascript"},     {".pdf", "application/pdf"},  {".png", "image/png"},
      {".svg", "image/svg+xml"},       {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml"},            {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},          {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},          {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".epub", "application/epub+zip"},
  };
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    // A line is a type followed by its extensions: "text/html html htm" sets ".html" and ".htm".
    // Assignment replaces a built-in entry, and a "#" word ends the line.
    while (words >> ext) {
      if (ext[0] == '#') break;
      std::string key(1, '.');
      key.append(Lower(ext));
      table[key] = type;
    }
  }
  for (auto& [ext, type] : table) type = WithCharset(type);
  return table;
}

}  // namespace

std::string MediaTypeByExtension(std::string_view ext) {
  // Initialising a local static is thread-safe, so concurrent first calls load one table. Later
  // edits to the system file are not seen.
  static const std::unordered_map<std::string, std::string> table = LoadTable();
  auto it = table.find(Lower(ext));
  return it == table.end() ? std::string() : it->second;
}

// The result points into `name`, which must outlive it.
std::string_view ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace trawlmate::http
