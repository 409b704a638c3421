// The request reader on its own: limits that hold however the bytes are cut into reads, and the
// fuzzing seed corpus (with any crash inputs kept there) replayed through the fuzz target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "http/request_reader.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace trawlmate::http::internal {
namespace {

using State = RequestReader::State;

// Reads `in` in reads of at most `piece` bytes: the paths of the requests read, then the
// refusal status that ended the stream ("0" at its clean end).
std::string Read(const std::string& in, size_t piece) {
  RequestReader reader({.header_limit = 64, .body_limit = 16});
  std::string out;
  size_t pos = 0;
  for (;;) {
    reader.Begin();
    State state;
    while ((state = reader.Parse()) == State::kNeedMore) {
      if (pos == in.size()) {
        state = reader.End();
        break;
      }
      auto room = reader.Prepare();
      size_t n = std::min({room.size(), piece, in.size() - pos});
      std::memcpy(room.data(), in.data() + pos, n);
      reader.Commit(n);
      pos += n;
    }
    if (state == State::kFailed) return out + std::to_string(reader.error_status());
    auto msg = reader.Take();
    out += ToRequest(msg).path() + " ";
  }
}

TEST(RequestReader, LimitsHoldHoweverTheBytesAreCut) {
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto pad = [](size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // The request line and fields: 64 bytes in all pass, 65 do not.
      {"GET /a HTTP/1.1\r\nX: " + pad(40) + "\r\n\r\n", "/a 0"},
      {"GET /a HTTP/1.1\r\nX: " + pad(41) + "\r\n\r\n", "431"},
      // Chunk lines and the trailer are held to the same limit, each on its own.
      {chunked + "1;" + pad(40) + "\r\nx\r\n0\r\n\r\n", "/c 0"},
      {chunked + "1;" + pad(70) + "\r\nx\r\n0\r\n\r\n", "431"},
      {chunked + "1\r\nx\r\n0\r\nT: " + pad(40) + "\r\n\r\n", "/c 0"},
      {chunked + "1\r\nx\r\n0\r\nT: " + pad(70) + "\r\n\r\n", "431"},
      // Many small chunks pass; their sum is held to the body limit.
      {chunked + "1\r\nx\r\n1\r\nx\r\n1\r\nx\r\n0\r\n\r\n", "/c 0"},
      {chunked + "8\r\nxxxxxxxx\r\n9\r\nxxxxxxxxx\r\n0\r\n\r\n", "413"},
      {"POST /p HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + pad(16) + "GET /n HTTP/1.1\r\n\r\n",
       "/p /n 0"},
      {"GET /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"GET /p HTTP/1.1\r\nHo", "0"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.in.size()}) {
      EXPECT_EQ(Read(c.in, piece), c.want) << c.in << " in reads of " << piece;
    }
  }
}

// Each input goes through the fuzz target, which aborts on a broken invariant.
TEST(RequestReader, CorpusReplay) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TRAWLMATE_SOURCE_DIR) / "fuzz" / "corpus" / "http_request";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string bytes = testing::ReadFileText(entry.path());
    std::fprintf(stderr, "replaying %s\n", entry.path().filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace trawlmate::http::internal
