// GET /download: a result file from the folder of its kind, and nothing outside those folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "biz/handler/trawlmate/handlers.h"
#include "global_var/settings.h"
#include "support/temp_dir.h"

namespace trawlmate::biz {
namespace {

namespace fs = std::filesystem;
namespace h = ::trawlmate::biz::handler::trawlmate;

// Every byte but letters, digits, "." and "_" as %XX, so the handler sees the name as given.
std::string QueryEscape(const std::string& s) {
  std::string out;
  // Read as unsigned because std::isalnum is undefined for negative values, and a byte such as
  // 0xE4 in a signed char would print as FFFFFFE4 rather than E4.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {global_var::StoreExcelDir, global_var::StoreTxtDir, global_var::StoreEpubDir()};
    for (const char* d : {"excel", "txt", "epub", "elsewhere"}) fs::create_directories(Dir(d));
    global_var::StoreExcelDir = Dir("excel");
    global_var::StoreTxtDir = Dir("txt");
    global_var::SetStoreEpubDir(Dir("epub"));
    Write("txt/x.txt", "text book");
    Write("excel/a.xlsx", "workbook");
    Write("epub/b.epub", "book");
    Write("elsewhere/secret.txt", "secret");
    // Same name as txt/x.txt but other text, so "../x.txt" has a real file to hit if the name were
    // followed.
    Write("x.txt", "one folder up");
    // Both links sit in the txt folder under plain .txt names. Only where they lead, a file and a
    // directory outside it, sets them apart from x.txt.
    fs::create_symlink(Dir("elsewhere/secret.txt"), Dir("txt/link.txt"));
    fs::create_symlink(Dir("elsewhere"), Dir("txt/dir.txt"));
  }
  // The folders are process-wide settings and would otherwise still point into this test's
  // directory when later tests run.
  void TearDown() override {
    global_var::StoreExcelDir = saved_[0];
    global_var::StoreTxtDir = saved_[1];
    global_var::SetStoreEpubDir(saved_[2]);
  }
  std::string Dir(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  // The folder must exist already, since ofstream creates none. The temporary stream closes at the
  // end of the statement, so the text is on disk before a request reads it.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(Dir(rel)) << text; }

  http::Response Fetch(const std::string& name) {
    http::Request r("GET", "/download?file_name=" + QueryEscape(name));
    return h::DownFile(r);
  }

  testing::TempDir tmp_;
  // Excel, txt and epub folders in that order; TearDown restores them by index.
  std::vector<std::string> saved_;
};

TEST_F(Download, ServesAFileOfEachKindFromItsFolder) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {{"x.txt", "text book"}, {"a.xlsx", "workbook"}, {"b.epub", "book"}};
  for (const auto& c : cases) {
    http::Response r = Fetch(c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Disposition"),
              std::string("attachment; filename=\"") + c.name + "\"");
  }
  EXPECT_EQ(Fetch("a.xlsx").Header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

TEST_F(Download, AnythingButAPlainNameInsideTheFoldersIsNotFound) {
  // Fetch escapes once more, so "%2e%2e%2fx.txt" arrives with its percent signs as literal text.
  // The name with a NUL gets its length of 11 (5 + 1 + 5) because a plain literal would end at the
  // NUL and become "x.txt", which is served.
  for (const std::string& name : std::vector<std::string>{
           "../x.txt",
           "a/b.txt",
           "a\\b.txt",
           "/etc/x.txt",
           "%2e%2e%2fx.txt",
           "..%5cx.txt",
           "x.txt%00",
           std::string("x.txt\0.xlsx", 11),
           "..",
           "link.txt",
           "dir.txt",
           "missing.txt",
           "notes",
           "x.doc",
       }) {
    http::Response r = Fetch(name);
    // A link that leads outside answers with the same status and body as a missing file, so the
    // reply does not tell the two apart.
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found") << name;
  }
}

}  // namespace
}  // namespace trawlmate::biz
