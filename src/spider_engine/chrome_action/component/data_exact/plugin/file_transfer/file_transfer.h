// File transfers: turn a downloaded file into the value to store. The process-wide registry maps
// a transfer name to a stateless transfer; it is built once and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/context/context.h"
#include "utils/context_map/context_map.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_transfer {

inline constexpr const char* kTorrentToMagnet = "torrent_to_magnet";

class FileTransferService {
 public:
  virtual ~FileTransferService() = default;
  virtual Result<Value> DoFileTransfer(const utils::ContextPtr& ctx, const std::string& field_name,
                                       const std::string& file_type, std::string_view bytes,
                                       const utils::context_map::ContextMap& context_map) const = 0;
};

// "torrent_to_magnet": a BitTorrent metainfo file becomes its magnet link.
class FileTransferTorrentToMagnet : public FileTransferService {
 public:
  Result<Value> DoFileTransfer(const utils::ContextPtr& ctx, const std::string& field_name,
                               const std::string& file_type, std::string_view bytes,
                               const utils::context_map::ContextMap& context_map) const override;
};

// The registered transfer, or nullptr.
const FileTransferService* GetFileTransfer(std::string_view name);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_transfer
