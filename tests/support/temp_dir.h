// A temporary folder for one test, removed with its contents when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace trawlmate::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file; empty text when it cannot be read.
std::string ReadFileText(const std::filesystem::path& p);

}  // namespace trawlmate::testing
