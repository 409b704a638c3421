#include "utils/file_path/file_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace trawlmate::utils::file_path {

std::string FilePath(std::string_view name, const AttachDirs& dirs) {
  if (name.find(".xlsx") != std::string_view::npos) return dirs.Excel;
  if (name.find(".txt") != std::string_view::npos) return dirs.Txt;
  if (name.find(".epub") != std::string_view::npos) return dirs.Epub;
  return "";
}

Error DeleteFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return Error();
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return Error::Fmt("read {}: {}", dir, ec.message());
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return Error::Fmt("remove {}: {}", entry.string(), ec.message());
  }
  return Error();
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool UnsafeInName(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '%'; }

// Removes the temporary file on every way out but the one that gave it its name.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Gives `tmp` the name `path` unless a file already has it: 0, or the errno of the failure
// (EEXIST when the name is taken). File systems without an atomic no-replace rename fall back to
// a hard link, which fails the same way on a taken name.
int NameWithoutReplacing(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

std::string KeyFileName(std::string_view key, size_t maxBytes) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (UnsafeInName(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  if (out == "." || out == "..") out = "%2e" + out.substr(1);
  if (out.size() <= maxBytes) return out;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
  std::string tail = "~";
  for (unsigned int i = 0; i < size; ++i) {
    tail += kHex[digest[i] >> 4];
    tail += kHex[digest[i] & 15];
  }
  // The kept beginning ends on a whole character and a whole escape.
  size_t cut = maxBytes > tail.size() ? maxBytes - tail.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  for (size_t back = 1; back <= 2 && back <= cut; ++back) {
    if (out[cut - back] == '%') {
      cut -= back;
      break;
    }
  }
  out.resize(cut);
  return out + tail;
}

namespace {

// The temporary files of the writes in progress, and whether writing has ended for the process.
struct Writes {
  std::mutex mu;
  std::set<std::string> temporaries;
  bool ended = false;
};

Writes& InProgress() {
  static Writes* writes = new Writes;  // never destroyed: writes may end as the process exits
  return *writes;
}

// Lists a write's temporary file for its life (nothing while the path is empty).
struct ListedTemporary {
  const std::string path;
  ~ListedTemporary() {
    Writes& w = InProgress();
    std::lock_guard lock(w.mu);
    w.temporaries.erase(path);
  }
};

Error WritingEnded() { return Error::Msg("the process is ending: no file is written"); }

}  // namespace

void EndFileWrites() {
  Writes& w = InProgress();
  std::lock_guard lock(w.mu);
  w.ended = true;
  for (const std::string& path : w.temporaries) ::unlink(path.c_str());
  w.temporaries.clear();
}

Result<std::string> WriteUnderFreeName(const std::string& dir, const std::string& stem,
                                       const std::string& ext,
                                       const std::function<Error(const std::string& tmpPath)>& write) {
  Writes& writes = InProgress();
  TempFile tmp{dir + "/.trawlmate-XXXXXX.part"};
  {
    std::lock_guard lock(writes.mu);
    if (writes.ended) {
      tmp.path.clear();
      return WritingEnded();
    }
    int fd = ::mkstemps(tmp.path.data(), 5);
    if (fd < 0) {
      Error err = Error::Fmt("create a temporary file in {}: {}", dir, std::strerror(errno));
      tmp.path.clear();
      return err;
    }
    ::close(fd);
    writes.temporaries.insert(tmp.path);
  }
  ListedTemporary listed{tmp.path};
  if (Error err = write(tmp.path)) return err;
  if (::chmod(tmp.path.c_str(), 0644) != 0) {
    return Error::Fmt("chmod {}: {}", tmp.path, std::strerror(errno));
  }
  // Named under the lock: a file takes its name whole, or not at all once writing has ended.
  std::lock_guard lock(writes.mu);
  if (writes.ended) return WritingEnded();
  constexpr int kMaxTries = 100000;
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string path = n == 1 ? dir + "/" + stem + ext
                              : dir + "/" + stem + "-" + std::to_string(n) + ext;
    int e = NameWithoutReplacing(tmp.path, path);
    if (e == 0) {
      tmp.path.clear();
      return path;
    }
    if (e != EEXIST) return Error::Fmt("name {}: {}", path, std::strerror(e));
  }
  return Error::Fmt("no free name for {}/{}{}", dir, stem, ext);
}

}  // namespace trawlmate::utils::file_path
