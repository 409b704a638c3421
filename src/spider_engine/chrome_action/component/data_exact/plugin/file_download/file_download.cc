/*
 * Replaces a link by the content behind it. DecodeAndCheck fills the settings, DownFile passes
 * them to the caller's download routine, and DoFileTransfer turns the bytes it returns into the
 * stored value. A failed download is logged and returned with the original link.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"

#include "client/log.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_transfer/file_transfer.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/decode/decoder.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download {

namespace cm = utils::context_map;

Error FileDownload::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("file_type", &FileType)
      .Field("exclude_key_words", &ExcludeKeyWords)
      .Field("include_key_words", &IncludeKeyWords)
      .Field("schema_prefix", &SchemaPrefix)
      .Field("file_transfer", &FileTransfer);
  Error err = FinishDecode(d, "FileDownload.DecodeAndCheckConf", task_id, DecodeReturns::kLoggedLine);
  if (err) return err;
  // The type is needed on both paths of DoFileTransfer: as the media type of the data URL and as
  // the type handed to a transfer.
  if (FileType.empty()) {
    return ConfCheckFail(fmt::format("[FileDownload.DecodeAndCheckConf] fileType:[{}] is invalid", FileType), task_id);
  }
  return Error();
}

Result<Value> FileDownload::DownFile(const utils::ContextPtr& ctx, const DownloadRoutine& download,
                                     const std::string& field_name, const Value& input,
                                     const cm::ContextMap& context_map) const {
  // The exclude list goes before the include list; both have the same type, so swapping them would
  // still compile.
  auto bytes = download(ctx, SchemaPrefix, ExcludeKeyWords, IncludeKeyWords, input, context_map);
  if (bytes.err) {
    client::Fields fields = ContextLogFields(context_map);
    fields.emplace_back("fieldName", field_name);
    fields.emplace_back("inputValue", input);
    client::FileDownloadLog().Error(
        fmt::format("[file_download] 文件下载失败，错误信息：[{}]", bytes.err.message()), fields);
    return Result<Value>(input, bytes.err);
  }
  // No bytes is a success that keeps the link. Without this return, a skipped link would be stored
  // as a data URL with no content.
  if (bytes.value.empty()) return input;
  return DoFileTransfer(ctx, field_name, bytes.value, context_map);
}

Result<Value> FileDownload::DoFileTransfer(const utils::ContextPtr& ctx, const std::string& field_name,
                                           std::string_view bytes, const cm::ContextMap& context_map) const {
  // An unregistered name is an error and does not fall back to the data URL.
  if (FileTransfer) {
    const auto* transfer = file_transfer::GetFileTransfer(*FileTransfer);
    if (transfer == nullptr) return Error::Fmt("file_transfer:[{}] not exist", *FileTransfer);
    return transfer->DoFileTransfer(ctx, field_name, FileType, bytes, context_map);
  }
  // FileType "text/plain" and the bytes "Man" give "data:text/plain;base64,TWFu".
  return Value(fmt::format("data:{};base64,{}", FileType, Base64Encode(bytes)));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download
