/*
 * Creates a uniquely named folder under the system's temporary directory and removes it again,
 * ignoring removal errors so that the destructor does not throw.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trawlmate::testing {

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trawlmate-test-XXXXXX").string();
  // mkdtemp writes the final name into `tmpl` itself, so `path_` is taken afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace trawlmate::testing
