// Read-only file trees compiled into the program (the dashboard files, the task definitions).
// A tree is a table made at build time by cmake/Embed.cmake; names are exact paths such as
// "static_resource/assets/js/dash.js", so a name holding ".." or an encoded form names nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result/result.h"

namespace trawlmate::embed {

struct Entry {
  const char* name;
  const char* begin;
  const char* end;
};

class FS {
 public:
  explicit FS(const Entry* entries) : entries_(entries) {}

  // The file's bytes; "open <name>: file does not exist" when there is no such file.
  Result<std::string_view> ReadFile(std::string_view name) const;
  // Names of the files directly or indirectly below `folder` ("task_conf/all_task_json").
  std::vector<std::string_view> List(std::string_view folder) const;

 private:
  const Entry* entries_;
};

}  // namespace trawlmate::embed
