/*
 * Answers questions about processes from their entries under /proc and carries out the few
 * operations that need direct system calls. Nothing is cached: each call opens and reads anew, so
 * two answers about one id can concern different processes unless a descriptor pins it. ReadStat
 * feeds StartTime and the header's listing template, which ForEachPid drives through a plain
 * function pointer. ReadFile feeds HasEnvEntry, whose answer decides whether KillIfMarked signals.
 * RemoveTree stands apart and recurses through open folder descriptors.
 */
#include "spider_engine/browser/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trawlmate::spider_engine::browser::proc {

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before data arrives, so it is repeated; other errors end the
    // loop and leave what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ReadStat(pid_t pid, Stat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")": "7 (a) b) S 1 7" gives the name "a) b".
  char* open = std::strchr(buf, '(');
  char* close = std::strrchr(buf, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  out->pid = pid;
  out->comm.assign(open + 1, close);
  int ppid = 0, pgrp = 0;
  char state = 0;
  // From here a false return leaves pid and comm already written, so the output counts only after
  // true.
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  out->state = state;
  out->ppid = ppid;
  out->pgrp = pgrp;
  // The start time is the 20th field after the name (the state being the first).
  const char* at = close + 1;
  // The first pass stops at the space after the state, the 19th at the space before the 20th
  // field. The state is field 3 of the whole line, so this is field 3 + 19 = 22.
  for (int field = 0; field < 19; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  out->start_time = std::strtoull(at + 1, nullptr, 10);
  return true;
}

uint64_t StartTime(pid_t pid) {
  Stat st;
  return ReadStat(pid, &st) ? st.start_time : 0;
}

std::string ExePath(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target);
  // readlink adds no terminator and cuts silently, so a completely filled buffer counts as
  // unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<size_t>(n));
}

long Uid(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

int HasEnvEntry(pid_t pid, const std::string& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
  std::string env = ReadFile(path);
  // An empty environment can't be told from an unreadable one, so both give -1.
  if (env.empty()) return -1;
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    // Whole entries are compared: "A=1" matches neither "A=12" nor "BA=1".
    if (env.compare(pos, end - pos, entry) == 0) return 1;
    pos = end + 1;
  }
  return 0;
}

void ForEachPid(void (*fn)(pid_t, void*), void* arg, pid_t after) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    // Process folders are named by number without leading zeros; this skips "self", "." and the
    // like.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    auto pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= after) continue;
    fn(pid, arg);
  }
  ::closedir(dir);
}

// (The C library's declarations of these lack C linkage for C++, so the system calls are made
// directly.)
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void PidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

int KillIfMarked(pid_t pid, const std::string& entry, int* pidfd_out) {
  // This first look spares opening a descriptor for an unmarked process. It can't justify the
  // kill, since the id may pass to another process before the open; the second look decides.
  if (int first = HasEnvEntry(pid, entry); first != 1) return first;
  int fd = PidfdOpen(pid);
  if (fd < 0) return -1;
  int marked = HasEnvEntry(pid, entry);
  if (marked == 1) PidfdKill(fd);
  if (marked == 1 && pidfd_out != nullptr) {
    *pidfd_out = fd;
  } else {
    ::close(fd);
  }
  return marked;
}

// With the *at calls on open folders: no lookup of each path from the root, no status call where
// the listing tells the kind, and the folder is removed as soon as one listing has emptied it
// (the usual case) instead of after a last, empty listing.
void RemoveTree(int parent_fd, const char* name) {
  // A symbolic link or plain file fails to open here and is unlinked itself, so what a link points
  // to is left alone.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  alignas(dirent64) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Records vary in length, so the step is taken before any continue can skip it.
      at += e->d_reclen;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // Some file systems don't tell the kind. The unlink is then tried first, and EISDIR shows
      // that the entry is a folder.
      if (e->d_type == DT_DIR) {
        RemoveTree(fd, e->d_name);
      } else if (::unlinkat(fd, e->d_name, 0) < 0 && errno == EISDIR) {
        RemoveTree(fd, e->d_name);
      }
    }
    // This fails while entries remain, and the loop reads the next batch. An entry that can't be
    // removed doesn't loop forever, because the listing moves on to its end.
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// Process ids and start times repeat across boots, so they identify a process only together with
// this id.
std::string BootId() {
  std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::string PidNamespace() {
  char target[256];
  ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target
             ? std::string(target, static_cast<size_t>(n))
             : std::string();
}

}  // namespace trawlmate::spider_engine::browser::proc
