// The process table as the browser layer reads it from /proc, and the few process and folder
// operations built on it: reading a process's state, start time, executable and environment,
// signalling a process through a process descriptor (so a reused id is never hit), and removing
// a profile folder tree. Every reader answers "unknown" (false, -1, empty) for a process that is
// gone or not readable; nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace trawlmate::spider_engine::browser::proc {

// The whole content of a file; empty when it can't be read.
std::string ReadFile(const std::string& path);

struct Stat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t start_time = 0;  // clock ticks after boot (field 22 of /proc/<pid>/stat)
  std::string comm;
};

// The status line of `pid`; false when there is no such process.
bool ReadStat(pid_t pid, Stat* out);

// The start time of `pid` (0 when there is no such process).
uint64_t StartTime(pid_t pid);

// The target of /proc/<pid>/exe ("" when unreadable); a replaced file keeps its " (deleted)".
std::string ExePath(pid_t pid);

// The owner uid of `pid`, or -1 when there is no such process.
long Uid(pid_t pid);

// 1 when the process carries `entry` ("NAME=value") in its environment, 0 when not, -1 when the
// environment can't be read (the process is ending, or not ours).
int HasEnvEntry(pid_t pid, const std::string& entry);

// Every process of the system with an id above `after` (0: all), in id order per listing.
template <typename Fn>
void ForEach(Fn fn, pid_t after = 0);

// A process descriptor of `pid` (-1 when it is gone), and SIGKILL through one: it reaches the
// process the descriptor was opened on, or nobody.
int PidfdOpen(pid_t pid);
void PidfdKill(int pidfd);

// Kills `pid` when it carries `entry` in its environment. The descriptor is opened before the
// environment is read, so the signal reaches the process that was read or, when that one ended
// meanwhile, nobody. 1 when killed, 0 when not marked, -1 when the environment can't be read
// (the process is ending). With `pidfd_out`, the descriptor of a killed process is handed over
// (the caller closes it) instead of closed.
int KillIfMarked(pid_t pid, const std::string& entry, int* pidfd_out = nullptr);

// Removes a folder tree below the open folder `parent_fd` (AT_FDCWD for a path).
void RemoveTree(int parent_fd, const char* name);

// The id of this boot (/proc/sys/kernel/random/boot_id) and this process's pid namespace (the
// link text of /proc/self/ns/pid); empty when unknown.
std::string BootId();
std::string PidNamespace();

// Lists /proc without the template in every includer.
void ForEachPid(void (*fn)(pid_t, void*), void* arg, pid_t after);

template <typename Fn>
void ForEach(Fn fn, pid_t after) {
  ForEachPid(
      [](pid_t pid, void* arg) {
        Stat st;
        if (ReadStat(pid, &st)) (*static_cast<Fn*>(arg))(st);
      },
      &fn, after);
}

}  // namespace trawlmate::spider_engine::browser::proc
