/*
 * Starts the service binary with fork and execve and follows the child until it ends. The
 * constructor settles ports, environment and arguments in the parent, then the child moves to the
 * working folder, redirects its output to files there and becomes the service. WaitReady and Wait
 * both poll, and Wait keeps the exit status in `status_` once the child is reaped. From then on no
 * signal is sent, since the system may give the pid to another process.
 */
#include "support/service_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace trawlmate::testing {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string ServiceProcess::BinaryPath() { return std::string(TRAWLMATE_BINARY_DIR) + "/src/trawlmate"; }

ServiceProcess::ServiceProcess(ServiceOptions options) {
  char tmpl[] = "/tmp/trawlmate-e2e-XXXXXX";
  workdir_ = ::mkdtemp(tmpl);
  port_ = FreePort();
  stats_port_ = FreePort();
  while (stats_port_ == port_) stats_port_ = FreePort();

  std::vector<std::pair<std::string, std::string>> env{
      {"TRAWLMATE_ENV", "test"},
      {"TRAWLMATE_PORT", std::to_string(port_)},
      {"TRAWLMATE_STATS_PORT", std::to_string(stats_port_)},
  };
  // An entry of the options replaces the default of the same name. A port given this way is also
  // copied to the member, so that WaitReady and the accessors use the port the service was told.
  for (const auto& [k, v] : options.env) {
    bool replaced = false;
    for (auto& kv : env) {
      if (kv.first == k) {
        kv.second = v;
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(k, v);
    if (k == "TRAWLMATE_PORT") port_ = static_cast<uint16_t>(std::atoi(v.c_str()));
    if (k == "TRAWLMATE_STATS_PORT") stats_port_ = static_cast<uint16_t>(std::atoi(v.c_str()));
  }
  if (options.before_start) options.before_start(workdir_);
  std::vector<std::string> env_strings;
  // The inherited environment goes in without the names that are set above or listed in
  // `unset_env`. A name in both lists is still passed, because the set entries are appended
  // afterwards.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced |= k == key;
    for (const auto& k : options.unset_env) replaced |= k == key;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  std::string binary = BinaryPath();
  std::vector<std::string> args{binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // These pointers refer to the text inside `args` and `env_strings`, so neither vector may change
  // from here until execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = workdir_ + "/stdout.txt", err = workdir_ + "/stderr.txt";

  // Taken before the fork: if the parent dies before prctl takes effect, the child sees another
  // parent pid and exits by itself.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The service ends with the test process, also when the test crashes: left running, it would
    // hold the test's output open and keep ctest waiting. (The forking thread must outlive it.)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    // A child that fails before the service runs exits with 125, 126 or 127, which Wait returns
    // like any exit code.
    if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
    FILE* o = std::freopen(out.c_str(), "w", stdout);
    FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(workdir_, ec);
}

bool ServiceProcess::WaitReady(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HttpGet(port_, "/ping").status == 200) return true;
    // A zero limit makes this a single check that stops the polling early when the service has
    // died.
    if (Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServiceProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ServiceProcess::Stdout() const { return ReadAll(workdir_ + "/stdout.txt"); }
std::string ServiceProcess::Stderr() const { return ReadAll(workdir_ + "/stderr.txt"); }

}  // namespace trawlmate::testing
