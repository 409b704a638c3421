/*
 * Answers the greeting, the task catalogue and result file downloads, and decides whether a peer
 * address is local. A download passes through stages whose order matters: the name is checked as
 * text, mapped to a folder by its kind, resolved to a real path inside a result folder, and only
 * then read. After binding, each refusal on that way gives the same 404, so the answer does not
 * tell which stage refused.
 */
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <string>

#include "biz/handler/bind.h"
#include "biz/handler/trawlmate/handlers.h"
#include "biz/view_service/all_tasks.h"
#include "global_var/settings.h"
#include "utils/file_path/file_path.h"
#include "utils/strings/strings.h"

namespace trawlmate::biz::handler::trawlmate {

namespace {

namespace api = ::trawlmate::biz::model::trawlmate;
namespace fs = std::filesystem;

// A name that could step out of its folder.
bool ClimbingName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
         name == "." || name == "..";
}

// The real path of `name` inside `dir`, when it is a regular file that really lies there.
std::optional<fs::path> ResolveInside(const std::string& dir, const std::string& name,
                                      const utils::file_path::AttachDirs& dirs) {
  // canonical resolves links and fails for a missing file, so the checks below see where the file
  // really is.
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(dir) / name, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  for (const std::string& folder : {dirs.Excel, dirs.Txt, dirs.Epub}) {
    if (folder.empty()) continue;
    // The root is resolved too, so both sides are free of links. If /data links to /mnt/d, the
    // file /mnt/d/a.xlsx would look outside an unresolved /data.
    fs::path root = fs::canonical(folder, ec);
    if (ec) continue;
    auto rel = real.lexically_relative(root);
    // With root /r/xlsx, /r/xlsx/a.xlsx gives "a.xlsx" and passes, while /r/other/a.xlsx gives
    // "../other/a.xlsx" and is refused.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return real;
  }
  return std::nullopt;
}

}  // namespace

http::Response Hello(http::Request& request) {
  api::HelloReq req;
  if (Error err = Bind(request, req)) return http::Response::Text(400, err.message());
  api::HelloResp resp;
  resp.Data = "Welcome !";
  return http::Response::Json(200, resp.ToValue());
}

http::Response GetAllTasks(const Engine& engine, http::Request& request) {
  api::GetAllTasksReq req;
  if (Error err = Bind(request, req)) return http::Response::Text(400, err.message());
  api::GetAllTasksResp resp;
  view_service::GetAllTasks(*engine.Definitions, req, resp);
  return http::Response::Json(200, resp.ToValue());
}

http::Response DownFile(http::Request& request) {
  api::DownFileReq req;
  if (Error err = Bind(request, req)) return http::Response::Text(400, err.message());
  const std::string& name = req.FileName;
  // The decoded form is checked as well because "..%2Fa.xlsx" holds no slash until it is decoded
  // to "../a.xlsx". The lookup below still uses the name as it was bound.
  if (ClimbingName(name) || ClimbingName(utils::strings::PercentDecode(name))) {
    return http::Response::NotFound();
  }
  utils::file_path::AttachDirs dirs{global_var::StoreExcelDir, global_var::StoreTxtDir,
                                    global_var::StoreEpubDir()};
  std::string dir = utils::file_path::FilePath(name, dirs);
  if (dir.empty()) return http::Response::NotFound();
  auto real = ResolveInside(dir, name, dirs);
  if (!real) return http::Response::NotFound();
  http::Response r = http::Response::Attachment(real->string(), name);
  // Read errors name the path; the client learns only that there is nothing to fetch.
  if (r.status != 200) return http::Response::NotFound();
  return r;
}

bool IsLoopbackPeer(std::string_view remote_address) {
  // The last colon splits off the port, so "::1:5000" leaves "::1". An address without a port is
  // treated as not local.
  size_t colon = remote_address.rfind(':');
  if (colon == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(remote_address.substr(0, colon)), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

}  // namespace trawlmate::biz::handler::trawlmate
