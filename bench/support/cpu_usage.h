// CPU readings shared by the benchmarks: this process, its reaped children, and the whole machine.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

namespace trawlmate::bench {

inline rusage Usage(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru;
}

inline double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

inline double CpuSeconds(const rusage& ru) { return Seconds(ru.ru_utime) + Seconds(ru.ru_stime); }

// CPU seconds of this process.
inline double OwnCpuSeconds() { return CpuSeconds(Usage(RUSAGE_SELF)); }

// CPU seconds of the child processes that have ended and been reaped (the browsers).
inline double ChildrenCpuSeconds() { return CpuSeconds(Usage(RUSAGE_CHILDREN)); }

// Busy CPU seconds of the whole machine (every processor, every program), from /proc/stat: the
// browsers' own processes included, wherever they were re-parented to.
inline double MachineCpuSeconds() {
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  unsigned long long v[8] = {};
  int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n != 8) return 0;
  unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace trawlmate::bench
