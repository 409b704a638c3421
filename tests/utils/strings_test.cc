// The shared text helpers, checked byte for byte on the inputs where they could go wrong.
#include "utils/strings/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace trawlmate::utils::strings {
namespace {

TEST(Base64Decode, DecodesPaddedTextAndRejectsTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // the bytes, or the error message
  };
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJD\r\nREVG", true, "ABCDEF"},  // line breaks are skipped
      {std::string("AP8=", 4), true, std::string("\x00\xff", 2)},
      {"QQ", false, "illegal base64 data at input byte 0"},  // padding is required
      {"QUJDRA", false, "illegal base64 data at input byte 4"},
      {"QU=D", false, "illegal base64 data at input byte 3"},  // no data after padding
      {"Q===", false, "illegal base64 data at input byte 1"},
      {"QQ==QUJD", false, "illegal base64 data at input byte 2"},  // padding only at the end
      {"QU*D", false, "illegal base64 data at input byte 2"},
      {"QU D", false, "illegal base64 data at input byte 2"},
      {"QUJD-_==", false, "illegal base64 data at input byte 4"},  // not the URL alphabet
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? r.value : r.err.message(), c.want) << c.in;
  }
  const std::string bytes("\x00\x01\xfe\xff" "text", 8);
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value, bytes);
}

TEST(DecodeUtf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    size_t len;  // 0: not a sequence
    uint32_t cp;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe4\xb8\xad", 3, 0x4e2d},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},              // a continuation byte on its own
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},          // overlong forms
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},      // encoded surrogates
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe4\xb8", 0, 0},          // cut short
      {"\xe4\x41\xad", 0, 0},      // a continuation byte missing
  };
  for (const auto& c : cases) {
    uint32_t cp = 0xdeadbeef;
    EXPECT_EQ(DecodeUtf8(c.in, 0, &cp), c.len) << testing::PrintToString(c.in);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
  // A sequence is read at its offset and never past the end of the view.
  std::string text = "x\xe4\xb8\xad";
  uint32_t cp = 0;
  EXPECT_EQ(DecodeUtf8(text, 1, &cp), 3u);
  EXPECT_EQ(cp, 0x4e2du);
  EXPECT_EQ(DecodeUtf8(std::string_view(text).substr(0, 3), 1, &cp), 0u);
}

TEST(JsonQuoted, ExactForms) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain 中文", "\"plain 中文\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},           // a cut sequence, byte by byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuoted(c.in), c.want) << testing::PrintToString(c.in);
    std::string appended = "x";
    AppendJsonQuoted(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

}  // namespace
}  // namespace trawlmate::utils::strings
