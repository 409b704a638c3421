#include "spider_engine/task_result/model/po/finish_task_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/task_result/model/po/finish_task_codec.h"
#include "utils/convert/convert.h"
#include "utils/file_path/file_path.h"

namespace trawlmate::spider_engine::task_result::model::po {
namespace {

Error SysError(const char* op, const std::string& path) {
  return Error::Fmt("{} {}: {}", op, path, std::strerror(errno));
}

Error WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path);
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Writes `bytes` to a new file beside `path` and renames it over `path`; the temporary file is
// removed when anything fails. The permission bits are 0666 less the process's creation mask.
Error WriteReplacing(const std::string& path, const std::string& bytes) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", tmp);
  Error err = WriteAll(fd, bytes, tmp);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SysError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the file can be opened and read from (a folder cannot). Only the first byte is read.
bool Readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n >= 0;
}

std::string AttachPath(const std::string& name) {
  utils::file_path::AttachDirs dirs{global_var::StoreExcelDir, global_var::StoreTxtDir,
                                    global_var::StoreEpubDir()};
  return utils::file_path::FilePath(name, dirs) + "/" + name;
}

// The file name of the run `tag` without its extension. A tag comes from outside (biz ids):
// whatever bytes or length it has, its file stays in the folder, within the name limit, and apart
// from the files of other tags.
std::string NameOf(const std::string& tag) {
  return utils::file_path::KeyFileName(utils::convert::ConvertFileName(tag));
}

}  // namespace

std::string FinshTaskCache::FileOf(const std::string& tag) {
  return global_var::FinisTaskGobDir + "/" + NameOf(tag) + kFinishTaskFileExt;
}

bool FinshTaskCache::Set(const std::string& tag, const vo::FinishTaskResult& record) const {
  std::string name = NameOf(tag);
  if (Error err = WriteReplacing(FileOf(tag), EncodeFinishTaskResult(record))) {
    client::CacheLog().Error(err.message(), {{"tag", name}});
    return false;
  }
  return true;
}

void FinshTaskCache::CheckAttachment(vo::FinishTaskResult& record) {
  // An attachment deleted, moved, or left behind by a changed folder setting shows as expired.
  if (record.AttachFullName && !Readable(AttachPath(*record.AttachFullName))) {
    record.AttachFullName.reset();
  }
}

namespace {

AttachStamp::Folder StampFolder(const std::string& path) {
  AttachStamp::Folder f;
  f.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.inode = static_cast<uint64_t>(st.st_ino);
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return f;
}

}  // namespace

AttachStamp StampAttachments(const std::vector<std::string>& names) {
  AttachStamp stamp{global_var::StoreExcelDir, global_var::StoreTxtDir,
                    global_var::StoreEpubDir(), {}};
  std::set<std::string> folders;
  for (const std::string& name : names) {
    std::string path = AttachPath(name);
    size_t slash = path.rfind('/');
    folders.insert(slash == std::string::npos ? std::string(".")
                   : slash == 0                ? std::string("/")
                                               : path.substr(0, slash));
  }
  for (const std::string& folder : folders) stamp.folders.push_back(StampFolder(folder));
  return stamp;
}

bool StillTheSame(const AttachStamp& stamp) {
  if (stamp.excelDir != global_var::StoreExcelDir || stamp.txtDir != global_var::StoreTxtDir ||
      stamp.epubDir != global_var::StoreEpubDir()) {
    return false;
  }
  for (const AttachStamp::Folder& folder : stamp.folders) {
    if (!(StampFolder(folder.path) == folder)) return false;
  }
  return true;
}

Result<vo::FinishTaskResult> FinshTaskCache::Get(const std::string& tag) const {
  std::string name = NameOf(tag);
  std::string path = FileOf(tag);
  Result<std::string> bytes = ReadAll(path);
  Result<vo::FinishTaskResult> record;
  if (bytes.ok()) {
    record = DecodeFinishTaskResult(bytes.value);
    if (!record.ok()) {
      record.err = record.err.Rewrap("decode " + path + ": " + record.err.message());
    }
  } else {
    record.err = bytes.err;
  }
  if (!record.ok()) {
    client::CacheLog().Error(record.err.message(), {{"tag", name}});
    return record.err;
  }
  CheckAttachment(record.value);
  return record;
}

Error InitFinishTaskLogCache() { return utils::file_path::DeleteFiles(global_var::FinisTaskGobDir); }

}  // namespace trawlmate::spider_engine::task_result::model::po
