// The "file_download" rule of a field or list property: the value is taken as a link, the page
// fetches the file, and the stored value becomes a data URL of the file or what a file transfer
// makes of it. Keyword lists decide which links are fetched; a skipped link keeps its value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/strings/strings.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download {

// The download routine of the open page (download_file::DownFile bound to the tab): bytes of the
// file, or none when the link was skipped or the body came back empty.
using DownloadRoutine = std::function<Result<std::string>(
    const utils::ContextPtr& ctx, const std::string& schema_prefix,
    const std::vector<std::string>& exclude_key_words,
    const std::vector<std::string>& include_key_words, const Value& input,
    const utils::context_map::ContextMap& context_map)>;

class FileDownload {
 public:
  std::string FileType;
  std::vector<std::string> ExcludeKeyWords;
  std::vector<std::string> IncludeKeyWords;
  std::string SchemaPrefix;
  std::optional<std::string> FileTransfer;

  // Failures are logged to the configuration-check log with the field "task_id" and returned. The
  // transfer name is not checked here.
  Error DecodeAndCheck(const Value& conf, int64_t task_id);

  // The stored value for one extracted value.
  Result<Value> DownFile(const utils::ContextPtr& ctx, const DownloadRoutine& download,
                         const std::string& field_name, const Value& input,
                         const utils::context_map::ContextMap& context_map) const;

  // Applies the named transfer, or makes the data URL "data:<file_type>;base64,<bytes>".
  Result<Value> DoFileTransfer(const utils::ContextPtr& ctx, const std::string& field_name,
                               std::string_view bytes,
                               const utils::context_map::ContextMap& context_map) const;
};

using utils::strings::Base64Encode;

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download
