/*
 * Gives the test process its own temporary folder and finds what browsers left behind by reading
 * /proc and that folder. The global environment makes the folder before the first test and removes
 * it after the last; the counting functions can be called at any point between.
 */
#include "support/browser_test_env.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "spider_engine/browser/chrome_process.h"
#include "utils/clock/clock.h"

namespace trawlmate::testing {

namespace {

// A file that cannot be opened yields "", so a process that ends during a /proc scan is simply not
// counted.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    spider_engine::browser::BecomeChildSubreaper();
    // LeftoverProfiles iterates over this folder and would throw if it did not exist.
    std::filesystem::create_directories(TestTmpDir());
    ::setenv("TMPDIR", TestTmpDir().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(TestTmpDir(), ec);
  }
};

// Registered during static initialization, before main runs the tests; googletest takes ownership
// of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env());

}  // namespace

const std::string& TestTmpDir() {
  // The process id keeps test binaries that run at the same time out of each other's folders.
  static const std::string dir = std::string(TRAWLMATE_BINARY_DIR) + "/browser-test-tmp-" +
                                 std::to_string(::getpid());
  return dir;
}

int LiveBrowserProcesses() {
  // Every process started by a browser of this test carries the profile root in its mark.
  std::string needle = std::string(spider_engine::browser::kProcessMarkEnv) + "=" + TestTmpDir();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string env = ReadAll(e.path().string() + "/environ");
    if (env.find(needle) != std::string::npos) ++n;
  }
  return n;
}

int ZombieChildren() {
  int n = 0;
  pid_t self = ::getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadAll(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "42 (a) b) Z 7" gives state Z and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == self) {
      ++n;
    }
  }
  return n;
}

int LeftoverProfiles() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(TestTmpDir())) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (e.path().filename().string().rfind("trawlmate-chrome-", 0) == 0) ++n;
  }
  return n;
}

void ExpectNoBrowserLeft() {
  EXPECT_EQ(LiveBrowserProcesses(), 0);
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(LeftoverProfiles(), 0);
}

}  // namespace trawlmate::testing
