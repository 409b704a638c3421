// A temporary folder for one test, removed with its contents when the object goes away. Its path
// is a `std::filesystem::path` (store_helpers.h has `TempDir`, whose path is text).
#pragma once

#include <filesystem>
#include <string>

namespace trawlmate::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty text when it cannot be read.
std::string ReadFileText(const std::filesystem::path& p);

}  // namespace trawlmate::testing
