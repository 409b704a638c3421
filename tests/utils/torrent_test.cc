/*
 * Builds torrent files in memory and checks what TorrentFactory makes of them: the fields, the
 * hash of the info dictionary, the magnet text and the error messages. The builders nest, with an
 * info dictionary wrapped by Torrent into a whole file, so a test can hash the inner bytes itself
 * and compare. The same bytes then go through the torrent_to_magnet transfer, whose messages
 * either wrap the parser's error or replace it with a fixed text. The last tests call the bencode
 * decoder directly for spans and limits, and replay the corpus directory through TorrentFactory.
 */
#include "utils/torrent/torrent.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/data_exact/plugin/file_transfer/file_transfer.h"
#include "support/bencode_writer.h"
#include "utils/torrent/bencode.h"

namespace trawlmate::utils::torrent {
namespace {

using test::Bencode;

// Byte i has the value i (modulo 256), so hashes cut from the string differ: with n = 40 the
// second 20-byte hash starts with byte 20.
std::string Pieces(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The info dictionaries below, hashed independently (Python hashlib over the same bencoding).
constexpr const char* kSingleInfoHash = "9BA5742E4D5118A3E26C286C7DCAFF89DC608C51";
constexpr const char* kMultiInfoHash = "6EF68D10D69B4A9351716134CD67FE62C22A6259";

// The default 40 bytes of pieces are two hashes. Any change to a key, a value or their order
// changes the bencoded bytes, so kSingleInfoHash must then be computed anew.
Bencode SingleInfo(std::string pieces = Pieces(40)) {
  return Bencode::Dict({{"length", Bencode::Int(12345)},
                        {"name", Bencode::Str("demo.bin")},
                        {"piece length", Bencode::Int(16384)},
                        {"pieces", Bencode::Str(pieces)},
                        {"private", Bencode::Int(1)}});
}

// Has a files list in place of the top-level length, and 20 bytes of pieces, which is one hash.
// kMultiInfoHash depends on these exact bytes.
Bencode MultiInfo() {
  return Bencode::Dict(
      {{"files", Bencode::List({Bencode::Dict({{"length", Bencode::Int(3)},
                                               {"path", Bencode::List({Bencode::Str("a"), Bencode::Str("b.txt")})}}),
                                Bencode::Dict({{"length", Bencode::Int(4)}, {"path", Bencode::List({Bencode::Str("c.txt")})}})})},
       {"name", Bencode::Str("dir")},
       {"piece length", Bencode::Int(16384)},
       {"pieces", Bencode::Str(std::string(20, '\x01'))}});
}

std::string Torrent(const Bencode& info, std::vector<std::pair<std::string, Bencode>> extra = {}) {
  std::vector<std::pair<std::string, Bencode>> top{
      {"announce", Bencode::Str("http://127.0.0.1:6969/announce")},
      {"announce-list", Bencode::List({Bencode::List({Bencode::Str("http://127.0.0.1:1/a")}),
                                       Bencode::List({Bencode::Str("udp://127.0.0.1:2"), Bencode::Str("udp://127.0.0.1:3")})})},
      {"comment", Bencode::Str("test")},
      {"creation date", Bencode::Int(1700000000)},
  };
  // Extra keys follow the defaults, so a repeated key such as announce-list comes second and is
  // the one that counts, as the last of two equal keys wins.
  top.insert(top.end(), extra.begin(), extra.end());
  top.emplace_back("info", info);
  return Bencode::Dict(top).bytes();
}

// Upper case with two digits a byte, to compare equal to the hash constants; a 20-byte hash gives
// 40 digits.
std::string Hex(const Hash& h) {
  std::string s;
  for (uint8_t b : h) s += fmt::format("{:02X}", b);
  return s;
}

TEST(TorrentFactory, SingleFileWithExtraInfoKey) {
  Bencode info = SingleInfo();
  // Checks the test's own writer first, so that a later hash mismatch points at the parser and not
  // at the input.
  ASSERT_EQ(test::Sha1Hex(info.bytes()), kSingleInfoHash);
  auto t = TorrentFactory(Torrent(info, {{"created by", Bencode::Str("me")}}));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(Hex(t.value.InfoHash), kSingleInfoHash);
  EXPECT_EQ(t.value.Name, "demo.bin");
  EXPECT_EQ(t.value.Length, 12345);
  EXPECT_EQ(t.value.PieceLength, 16384);
  EXPECT_EQ(t.value.PieceHashes.size(), 2u);
  // The second hash begins at offset 20 of Pieces(40), where the byte is 20; a wrong split would
  // show here.
  EXPECT_EQ(t.value.PieceHashes[1][0], 20);
  EXPECT_EQ(t.value.Announce, "http://127.0.0.1:6969/announce");
  // The tiers are flattened in order: one address from the first and two from the second give
  // three.
  EXPECT_EQ(t.value.AnnounceList,
            (std::vector<std::string>{"http://127.0.0.1:1/a", "udp://127.0.0.1:2", "udp://127.0.0.1:3"}));
  std::string magnet = GetMagnet(t.value);
  EXPECT_EQ(magnet, std::string("magnet:?xt=urn:btih:") + kSingleInfoHash);
  // The prefix is 20 characters and the hash 40 hex digits.
  EXPECT_EQ(magnet.size(), 60u);
}

TEST(TorrentFactory, MultiFile) {
  Bencode info = MultiInfo();
  ASSERT_EQ(test::Sha1Hex(info.bytes()), kMultiInfoHash);
  auto t = TorrentFactory(Torrent(info));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(Hex(t.value.InfoHash), kMultiInfoHash);
  ASSERT_EQ(t.value.File.size(), 2u);
  EXPECT_EQ(t.value.File[0].Path, (std::vector<std::string>{"a", "b.txt"}));
  EXPECT_EQ(t.value.File[1].Length, 4);
}

TEST(TorrentFactory, HashIsOfTheInfoBytesAsStored) {
  // Keys out of order and a repeated key: a re-encoding would change the bytes, the hash must not.
  Bencode info = Bencode::Dict({{"pieces", Bencode::Str(Pieces(20))},
                                {"name", Bencode::Str("z")},
                                {"name", Bencode::Str("y")},
                                {"length", Bencode::Int(1)}});
  auto t = TorrentFactory(Torrent(info));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(Hex(t.value.InfoHash), test::Sha1Hex(info.bytes()));
  // The name is stored as "z" and then "y"; the later one is kept.
  EXPECT_EQ(t.value.Name, "y");
}

TEST(TorrentFactory, EveryTruncationIsUnexpectedEof) {
  std::string full = Torrent(SingleInfo());
  // Starts at 1 because empty input has an error of its own. The outer dictionary closes only with
  // the last byte, so every shorter prefix is incomplete.
  for (size_t n = 1; n < full.size(); ++n) {
    auto t = TorrentFactory(std::string_view(full).substr(0, n));
    ASSERT_FALSE(t.ok()) << n;
    EXPECT_NE(t.err.message().find("unexpected EOF"), std::string::npos) << n << ": " << t.err.message();
  }
}

// One bad input with both errors it must give. An empty transfer_err means the transfer wraps
// TorrentFactory's message by way of Other; kNotStandard also means the error must be of kind
// kMalformed.
struct FailCase {
  std::string name;
  std::string bytes;
  std::string factory_err;  // part of TorrentFactory's error
  std::string transfer_err;  // the transfer's whole message
};

const std::string kNotStandard = "[file_transfer:torrent_to_magnet] 种子转磁力失败，目标文件不是标准的种子文件";
std::string Other(const std::string& why) {
  return "[file_transfer:torrent_to_magnet] 种子转磁力失败，异常信息：[" + why + "]";
}

std::vector<FailCase> FailCases() {
  // 50 is not a multiple of the 20-byte hash size: two hashes and 10 bytes over.
  std::string pieces50 = Torrent(SingleInfo(std::string(50, 'p')));
  std::string bad_kind = Torrent(Bencode::Dict({{"piece length", Bencode::Str("16384")}, {"pieces", Bencode::Str("")}}));
  std::string no_info = Bencode::Dict({{"announce", Bencode::Str("x")}}).bytes();
  std::string bad_tier = Torrent(SingleInfo(), {{"announce-list", Bencode::List({Bencode::Str("x")})}});
  std::string bad_path = Torrent(Bencode::Dict(
      {{"files", Bencode::List({Bencode::Dict({{"path", Bencode::List({Bencode::Int(1)})}})})}, {"pieces", Bencode::Str("")}}));
  // Broken syntax expects kNotStandard, while empty input, exceeded limits and well-formed bencode
  // of the wrong shape do not. An oversized string length reads as an unexpected EOF, but an
  // oversized integer value is an overflow.
  return {
      {"empty", "", "TorrentFactory arr is empty", Other("TorrentFactory arr is empty")},
      {"garbage", "<html>not found</html>", "Unexpected character '<' at offset 0", kNotStandard},
      {"key_not_string", "di1ei2ee", "Unexpected character 'i' at offset 1", kNotStandard},
      {"bad_integer", "di1e", "Unexpected character", kNotStandard},
      {"huge_length", "d4:info99999999999999999999999:x", "unexpected EOF", kNotStandard},
      {"deep", std::string(100000, 'l'), "nesting deeper than 64 levels", ""},
      {"overflow", "d1:ai99999999999999999999ee", "integer overflow", ""},
      {"pieces_50", pieces50, "Received malformed pieces of length 50",
       Other("Received malformed pieces of length 50")},
      {"wrong_kind", bad_kind, "key \"piece length\" has the wrong kind: want integer, got string", ""},
      {"no_info", no_info, "no \"info\" dictionary", ""},
      {"top_list", "le", "must be a dictionary", ""},
      {"bad_tier", bad_tier, "announce-list", ""},
      {"bad_path", bad_path, "path", ""},
  };
}

TEST(TorrentFactory, FailuresAreCleanErrors) {
  namespace ft = spider_engine::chrome_action::component::data_exact::plugin::file_transfer;
  const auto* transfer = ft::GetFileTransfer("torrent_to_magnet");
  ASSERT_NE(transfer, nullptr);
  for (const auto& c : FailCases()) {
    auto t = TorrentFactory(c.bytes);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.err.message().find(c.factory_err), std::string::npos) << c.name << ": " << t.err.message();
    // Input that is not bencode at all is told apart by the error's kind.
    EXPECT_EQ(t.err.Is(ErrorKind::kMalformed), c.transfer_err == kNotStandard) << c.name;
    // The type is the accepted "torrent", so the failure comes from the bytes.
    auto out = transfer->DoFileTransfer(Context::Background(), "f", "torrent", c.bytes, {});
    ASSERT_FALSE(out.ok()) << c.name;
    if (!c.transfer_err.empty()) {
      EXPECT_EQ(out.err.message(), c.transfer_err) << c.name;
    } else {
      EXPECT_EQ(out.err.message(), Other(t.err.message())) << c.name;
    }
  }
}

TEST(FileTransferTorrentToMagnet, ConvertsAndChecksTheFileType) {
  namespace ft = spider_engine::chrome_action::component::data_exact::plugin::file_transfer;
  const auto* transfer = ft::GetFileTransfer("torrent_to_magnet");
  auto ok = transfer->DoFileTransfer(Context::Background(), "f", "torrent", Torrent(SingleInfo()), {});
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value, std::string("magnet:?xt=urn:btih:") + kSingleInfoHash);
  // The bytes are valid here; the type name alone makes the transfer refuse.
  auto wrong = transfer->DoFileTransfer(Context::Background(), "f", "application/x-bittorrent", Torrent(SingleInfo()), {});
  EXPECT_EQ(wrong.err.message(), "[file_transfer:torrent_to_magnet] 种子转磁力失败，目标文件不只是种子类型");
  EXPECT_EQ(ft::GetFileTransfer("zip"), nullptr);
}

TEST(Bencode, SpansLimitsAndTrailingBytes) {
  // Decoding stops after the first complete value, so " trailing" is neither an error nor part of
  // raw. A nested raw keeps its markers, while bytes holds just the payload: "x" from "1:x".
  auto r = bencode::Decode("d1:ai-5e1:bl1:xi0eee trailing");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.raw, "d1:ai-5e1:bl1:xi0eee");
  EXPECT_EQ(r.value.Find("a")->integer, -5);
  EXPECT_EQ(r.value.Find("b")->raw, "l1:xi0ee");
  EXPECT_EQ(r.value.Find("b")->items[0].bytes, "x");
  EXPECT_EQ(r.value.Find("c"), nullptr);

  // Its magnitude is one more than INT64_MAX, so reading the digits as a positive int64_t and
  // negating afterwards would overflow.
  auto min = bencode::Decode("i-9223372036854775808e");
  ASSERT_TRUE(min.ok()) << min.err.message();
  EXPECT_EQ(min.value.integer, INT64_MIN);

  // Depth 3 admits two lists around an integer and refuses three. The list counts as a value
  // itself, so four integers inside it make five. Seventeen digits are not valid bencode either,
  // yet the size limit is what gets reported.
  bencode::Limits small{.max_depth = 3, .max_values = 4, .max_input = 16};
  EXPECT_TRUE(bencode::Decode("lli1eee", small).ok());
  EXPECT_NE(bencode::Decode("llli1eeee", small).err.message().find("nesting deeper"), std::string::npos);
  EXPECT_NE(bencode::Decode("li1ei2ei3ei4ee", small).err.message().find("more than 4 values"), std::string::npos);
  EXPECT_NE(bencode::Decode(std::string(17, '1'), small).err.message().find("exceeds the limit"), std::string::npos);
  // In turn: a sign without digits, no digits, no closing e, a string one byte short, no length, a
  // negative length, a doubled sign.
  for (const char* bad : {"i-e", "ie", "i1", "3:ab", ":", "-1:a", "i--1e"}) {
    EXPECT_FALSE(bencode::Decode(bad).ok()) << bad;
  }
}

// Replays the fuzzing seed corpus (and any crash inputs kept there) through the decoder.
TEST(Bencode, CorpusReplay) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TRAWLMATE_SOURCE_DIR) / "fuzz" / "corpus" / "bencode";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Binary mode keeps the bytes as stored on platforms that translate line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    auto t = TorrentFactory(bytes);
    // Either outcome is accepted for a corpus file; a parsed one must still give a magnet of full
    // length.
    if (t.ok()) {
      EXPECT_EQ(GetMagnet(t.value).size(), 60u) << entry.path();
    }
    ++files;
  }
  // An empty directory would otherwise pass without testing anything.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace trawlmate::utils::torrent
