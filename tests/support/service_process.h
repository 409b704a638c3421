// Runs the built service binary as a child process for end-to-end tests: a fresh temporary
// working folder, TRAWLMATE_ENV=test, free ports for the main and the statistics listener
// (TRAWLMATE_PORT, TRAWLMATE_STATS_PORT), standard output and error captured in files. The
// service is killed when the thread that made it ends (with the test process, even on a crash).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trawlmate::testing {

struct ServiceOptions {
  std::vector<std::string> args;                            // after the program name
  std::vector<std::pair<std::string, std::string>> env;     // set or replaced
  std::vector<std::string> unset_env;                       // removed
  // Runs in the test process before the service starts, given the working folder.
  std::function<void(const std::string& workdir)> before_start;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options);
  ~ServiceProcess();  // kills the process if it still runs and removes the folder
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Polls GET /ping until it answers 200; false if the process ended or the time ran out.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit status (exit code, or 128 + signal); nullopt if it still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int sig);

  std::string Stdout() const;
  std::string Stderr() const;
  uint16_t port() const { return port_; }
  uint16_t stats_port() const { return stats_port_; }
  const std::string& workdir() const { return workdir_; }
  pid_t pid() const { return pid_; }

  // Path of the built service binary.
  static std::string BinaryPath();

 private:
  std::string workdir_;
  uint16_t port_ = 0;
  uint16_t stats_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace trawlmate::testing
