#include "spider_engine/browser/leftovers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "client/log.h"
#include "spider_engine/browser/chrome_process.h"
#include "spider_engine/browser/process_table.h"
#include "utils/clock/waits.h"

namespace trawlmate::spider_engine::browser {

namespace clock = utils::clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kProfilePrefix = "trawlmate-chrome-";
constexpr const char* kOwnerRecordTemp = ".trawlmate-owner.tmp";
// Rounds of looking for marked processes: a process forked by a browser process just before its
// kill is found by the next round.
constexpr int kKillRounds = 5;

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string Format(const OwnerRecord& r) {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("service_pid", std::to_string(r.service_pid));
  line("service_start", std::to_string(r.service_start));
  line("boot_id", r.boot_id);
  line("pid_namespace", r.pid_namespace);
  line("browser_pid", std::to_string(r.browser_pid));
  line("browser_start", std::to_string(r.browser_start));
  line("exe", r.exe);
  line("mark", r.mark);
  return out;
}

bool Parse(const std::string& text, OwnerRecord* r) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;  // records end with a line break
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"service_pid", "service_start", "boot_id", "pid_namespace", "browser_pid",
                          "browser_start", "exe", "mark"}) {
    if (!fields.contains(key)) return false;
  }
  if (!ParseNumber(fields["service_pid"], &r->service_pid) ||
      !ParseNumber(fields["service_start"], &r->service_start) ||
      !ParseNumber(fields["browser_pid"], &r->browser_pid) ||
      !ParseNumber(fields["browser_start"], &r->browser_start)) {
    return false;
  }
  r->boot_id = fields["boot_id"];
  r->pid_namespace = fields["pid_namespace"];
  r->exe = fields["exe"];
  r->mark = fields["mark"];
  return r->service_pid > 0 && r->browser_pid >= 0 && !r->mark.empty();
}

enum class Owner { kLive, kGone, kUnknown };

Owner OwnerState(const OwnerRecord& r) {
  if (r.boot_id.empty() || r.boot_id != proc::BootId()) {
    // Every process of an earlier boot has ended; without a boot id nothing is known.
    return r.boot_id.empty() ? Owner::kUnknown : Owner::kGone;
  }
  // Ids of another namespace say nothing about the processes seen here.
  if (r.pid_namespace != proc::PidNamespace()) return Owner::kUnknown;
  return proc::StartTime(r.service_pid) == r.service_start ? Owner::kLive : Owner::kGone;
}

// Kills the processes of the browser of `r` and waits (up to the limit) until they have gone.
// True when the browser's main process was verified and killed.
bool EndLeftBrowser(const OwnerRecord& r) {
  const long uid = static_cast<long>(::getuid());
  const pid_t self = ::getpid();
  std::vector<int> killed;
  bool leader = false;
  if (r.browser_pid > 0 && r.browser_pid != self) {
    // The descriptor is opened before the checks, so the kill reaches the process checked.
    int fd = proc::PidfdOpen(r.browser_pid);
    if (fd >= 0) {
      std::string exe = proc::ExePath(r.browser_pid);
      if (proc::Uid(r.browser_pid) == uid && proc::StartTime(r.browser_pid) == r.browser_start &&
          !r.exe.empty() && (exe == r.exe || exe == r.exe + " (deleted)")) {
        proc::PidfdKill(fd);
        killed.push_back(fd);
        leader = true;
      } else {
        ::close(fd);
      }
    }
  }
  const std::string entry = std::string(kProcessMarkEnv) + "=" + r.mark;
  for (int round = 0; round < kKillRounds; ++round) {
    size_t before = killed.size();
    proc::ForEach([&](const proc::Stat& st) {
      if (st.pid == self || st.state == 'Z' || proc::Uid(st.pid) != uid) return;
      int fd = -1;
      if (proc::KillIfMarked(st.pid, entry, &fd) == 1) killed.push_back(fd);
    });
    if (killed.size() == before) break;
  }
  // Killed processes of other parents are reaped by them (or by init); a descriptor turns
  // readable once its process has exited.
  const auto give_up = clock::SteadyNow() + clock::Scaled(clock::waits::kLeftBrowserExitLimit);
  std::vector<pollfd> fds;
  for (int fd : killed) fds.push_back({fd, POLLIN, 0});
  while (!fds.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - clock::SteadyNow());
    if (left <= 0ms) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
  }
  for (int fd : killed) ::close(fd);
  return leader;
}

}  // namespace

OwnerRecord OwnRecord(const std::string& mark) {
  OwnerRecord r;
  r.service_pid = ::getpid();
  r.service_start = proc::StartTime(r.service_pid);
  r.boot_id = proc::BootId();
  r.pid_namespace = proc::PidNamespace();
  r.mark = mark;
  return r;
}

Error WriteOwnerRecord(const std::string& dir, const OwnerRecord& record) {
  const std::string temp = dir + "/" + kOwnerRecordTemp;
  const std::string text = Format(record);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Fmt("write [{}] error:[{}]", temp, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Error::Fmt("write [{}] error:[{}]", temp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string final_path = dir + "/" + kOwnerRecordFile;
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    return Error::Fmt("rename [{}] error:[{}]", temp, std::strerror(errno));
  }
  return {};
}

Result<std::optional<OwnerRecord>> ReadOwnerRecord(const std::string& dir) {
  const std::string path = dir + "/" + kOwnerRecordFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OwnerRecord>();
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("read [{}] error:[{}]", path, std::strerror(errno)));
  }
  ::close(fd);
  OwnerRecord r;
  if (!Parse(proc::ReadFile(path), &r)) {
    return Error::Of(ErrorKind::kMalformed, fmt::format("[{}] is not an owner record", path));
  }
  // The mark of a profile folder is that folder's path: a record naming another folder is not
  // this folder's.
  if (std::filesystem::path(r.mark).filename() != std::filesystem::path(dir).filename()) {
    return Error::Of(ErrorKind::kMalformed,
                     fmt::format("[{}] names another folder:[{}]", path, r.mark));
  }
  return std::optional<OwnerRecord>(std::move(r));
}

int ReapLeftBrowsers(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (name.rfind(kProfilePrefix, 0) == 0 && e.is_directory(type_ec) && !e.is_symlink(type_ec)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  int reaped = 0;
  for (const std::string& name : names) {
    const std::string dir = root + "/" + name;
    auto record = ReadOwnerRecord(dir);
    if (record.err) {
      client::Default().Warn("a browser profile folder with an unreadable owner record is left",
                             {{"dir", dir}, {"error", record.err.message()}});
      continue;
    }
    if (!record.value) continue;  // being made right now, or from before owner records
    const OwnerRecord& r = *record.value;
    if (OwnerState(r) != Owner::kGone) continue;
    EndLeftBrowser(r);
    proc::RemoveTree(AT_FDCWD, dir.c_str());
    ++reaped;
    // A warning: the default channel shows nothing below, and an ended service that left its
    // browsers is worth one.
    client::Default().Warn("reaped a browser left by an ended service",
                           {{"pid", r.browser_pid}, {"owner", r.service_pid}, {"dir", dir}});
  }
  return reaped;
}

}  // namespace trawlmate::spider_engine::browser
