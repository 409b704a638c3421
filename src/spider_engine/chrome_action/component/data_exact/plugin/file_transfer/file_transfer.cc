/*
 * Converts downloaded bytes into a value through a transfer looked up by name. GetFileTransfer
 * finds the object in a fixed registry, and its DoFileTransfer checks the type, parses the bytes
 * and builds the magnet link.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/file_transfer/file_transfer.h"

#include <map>

#include "client/log.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/torrent/torrent.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_transfer {

namespace cm = utils::context_map;

Result<Value> FileTransferTorrentToMagnet::DoFileTransfer(const utils::ContextPtr&, const std::string& field_name,
                                                          const std::string& file_type, std::string_view bytes,
                                                          const cm::ContextMap& context_map) const {
  // Logs before returning, since the message is moved into the error afterwards.
  auto fail = [&](std::string msg) -> Result<Value> {
    client::Fields fields = ContextLogFields(context_map);
    fields.emplace_back("fieldName", field_name);
    client::FileDownloadLog().Error(msg, fields);
    return Error::Msg(std::move(msg));
  };
  // The configured type has to be exactly "torrent"; it is compared before the bytes are parsed.
  if (file_type != "torrent") {
    return fail("[file_transfer:torrent_to_magnet] 种子转磁力失败，目标文件不只是种子类型");
  }
  auto torrent = utils::torrent::TorrentFactory(bytes);
  if (torrent.ok()) return Value(utils::torrent::GetMagnet(torrent.value));
  const std::string& why = torrent.err.message();
  // Malformed content gets a fixed message; other failures include the parser's own text.
  if (torrent.err.Is(ErrorKind::kMalformed)) {
    return fail("[file_transfer:torrent_to_magnet] 种子转磁力失败，目标文件不是标准的种子文件");
  }
  return fail(fmt::format("[file_transfer:torrent_to_magnet] 种子转磁力失败，异常信息：[{}]", why));
}

const FileTransferService* GetFileTransfer(std::string_view name) {
  // Never freed, so returned pointers stay valid until the process ends; callers must not delete
  // them. std::less<> allows lookup by string_view without building a string.
  static const auto* registry = new std::map<std::string, std::unique_ptr<FileTransferService>, std::less<>>([] {
    std::map<std::string, std::unique_ptr<FileTransferService>, std::less<>> m;
    m.emplace(kTorrentToMagnet, std::make_unique<FileTransferTorrentToMagnet>());
    return m;
  }());
  auto it = registry->find(name);
  return it == registry->end() ? nullptr : it->second.get();
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_transfer
