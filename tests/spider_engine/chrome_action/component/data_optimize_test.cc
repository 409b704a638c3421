/*
 * Drives the optimizers through the path a rule takes at run time: GetService turns a tag and a
 * parsed JSON configuration into a service, then DoOptimize turns one field value into another or
 * into an error. Tables cover single runs and configurations that fail to load; separate tests
 * cover patterns that cannot be compiled, chaining, and the ReplaceN string helper. Configuration
 * mistakes surface from GetService, except for a bad regular expression, which surfaces only once
 * a value is processed.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/optimizers.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "utils/strings/strings.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize {
namespace {

// Shared by the DoOptimize calls in these tests; no expected error text names its keys.
const utils::context_map::ContextMap kCtx{{"task_id", 1}, {"biz_id", "b"}, {"depth", 1}, {"describe", ""}};

// One configured optimizer applied to one value. When want_err is set, want is not compared, so
// the failing rows fill that column with nullptr.
struct RunCase {
  const char* tag;
  const char* conf;
  Value input;
  Value want;            // when ok
  const char* want_err;  // exact error text, or nullptr
};

class Optimize : public testing::TestWithParam<RunCase> {};

// The load must succeed before svc.value is dereferenced, hence ASSERT rather than EXPECT on the
// first check.
TEST_P(Optimize, Runs) {
  const auto& c = GetParam();
  auto svc = GetService(c.tag, Value::parse(c.conf), 1);
  ASSERT_TRUE(svc.ok()) << svc.err.message();
  auto out = svc.value->DoOptimize(utils::Context::Background(), "f", c.input, kCtx);
  if (c.want_err != nullptr) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.err.message(), c.want_err);
  } else {
    ASSERT_TRUE(out.ok()) << out.err.message();
    EXPECT_EQ(out.value, c.want);
    // Equality between numbers may overlook their kind, so the type is pinned too: the input 7.0
    // with field_type "int" has to come out as an integer 7, not as the unchanged floating value.
    EXPECT_EQ(out.value.type(), c.want.type());
  }
}

// 20 bytes of scheme and prefix plus 40 hash characters make 60. The short_magnet rows use it
// around the limit: "&dn=x" gives 65 bytes and stays whole, while "&dn=xy" gives 66 and is cut
// back to these 60. Long text that is no magnet link, and values that are not strings, pass
// through unchanged.
const std::string kMagnet60 = "magnet:?xt=urn:btih:" + std::string(40, 'A');

// For replace_str, index caps the number of replacements: -1 means no cap, and leaving it out
// replaces nothing. Matches are taken left to right without overlap, so "aaaaa" with "aa" to "b"
// gives "bba". The regex tag returns the whole first match: [\d]{3,7} skips "12" and stops after
// seven digits, at "3456789". regex_sub_string returns the last group, "22" from "x1y22", an empty
// string if that group took no part, or the whole match if the pattern has no groups. The int32
// conversion wraps: 4294967297 is 2^32 + 1 and becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Optimize,
    testing::Values(
        RunCase{"add_prefix", R"j({"prefix": "pre-"})j", "x", "pre-x", nullptr},
        RunCase{"add_prefix", R"j({"prefix": "pre-"})j", 3.0, nullptr,
                "[optimize:add_prefix] 添加前缀失败，字段值不是字符串类型"},
        RunCase{"replace_str", R"j({"old_str": "ab", "new_str": "", "index": -1})j", "abcab", "c", nullptr},
        RunCase{"replace_str", R"j({"old_str": "ab", "new_str": "", "index": 1})j", "abcab", "cab", nullptr},
        RunCase{"replace_str", R"j({"old_str": "ab", "new_str": "X"})j", "abcab", "abcab", nullptr},
        RunCase{"replace_str", R"j({"old_str": "aa", "new_str": "b", "index": 5})j", "aaaaa", "bba", nullptr},
        RunCase{"replace_str", R"j({"old_str": "a", "new_str": "b", "index": -1})j", true, nullptr,
                "[optimize:replace_str] 字符串替换失败，字段值不是字符串类型"},
        RunCase{"regex", R"j({"represent": "[\\d]{3,7}"})j", "id 12 and 345678901", "3456789", nullptr},
        RunCase{"regex", R"j({"represent": "第(.*?)集"})j", "看第12集和第3集", "第12集", nullptr},
        RunCase{"regex", R"j({"represent": "\\d+"})j", "none", nullptr,
                "[optimize:regexg] 正则提取失败，表达式：[\\d+]，没有匹配的字符串"},
        RunCase{"regex", R"j({"represent": "\\d+"})j", 5.0, nullptr,
                "[optimize:regex] 正则提取失败，表达式：[\\d+]，字段值不是字符串类型"},
        RunCase{"regex_sub_string", R"j({"represent": "a(b)?c"})j", "ac", "", nullptr},
        RunCase{"regex_sub_string", R"j({"represent": "x(\\d+)y(\\d+)"})j", "x1y22", "22", nullptr},
        RunCase{"regex_sub_string", R"j({"represent": "abc"})j", "xabcx", "abc", nullptr},
        RunCase{"regex_sub_string", R"j({"represent": "（(\\d+)）"})j", "集数（42）", "42", nullptr},
        RunCase{"regex_sub_string", R"j({"represent": "q(\\d)"})j", "abc", nullptr,
                "[optimize:regex_sub_string] 正则提取失败，表达式：[q(\\d)]，没有匹配的字符串"},
        RunCase{"regex_sub_string", R"j({"represent": "q"})j", nullptr, nullptr,
                "[optimize:regex_sub_string] 正则提取失败，表达式：[q]，字段值不是字符串类型"},
        RunCase{"converter", R"j({"field_type": "int64"})j", "0042", int64_t{42}, nullptr},
        RunCase{"converter", R"j({"field_type": "int64"})j", "0", int64_t{0}, nullptr},
        RunCase{"converter", R"j({"field_type": "string"})j", "000", "", nullptr},
        RunCase{"converter", R"j({"field_type": "int64"})j", "000", nullptr,
                "[optimize:convert] 类型转换失败，字段类型：[int64]，错误信息：[unable to cast \"\" of type string to int64]"},
        RunCase{"converter", R"j({"field_type": "string"})j", "0123", "123", nullptr},
        RunCase{"converter", R"j({"field_type": "string"})j", "0.5", ".5", nullptr},
        RunCase{"converter", R"j({"field_type": "int"})j", 7.0, int64_t{7}, nullptr},
        RunCase{"converter", R"j({"field_type": "int32"})j", "4294967297", int32_t{1}, nullptr},
        RunCase{"converter", R"j({"field_type": "int64"})j", "0x", nullptr,
                "[optimize:convert] 类型转换失败，字段类型：[int64]，错误信息：[unable to cast \"x\" of type string to int64]"},
        RunCase{"converter", R"j({"field_type": "float"})j", "1", nullptr,
                "[optimize:convert] 类型转换失败，字段类型：[float]，错误信息：[fieldType:[float] unconfiged]"},
        RunCase{"short_magnet", R"j({})j", kMagnet60 + "&dn=x", kMagnet60 + "&dn=x", nullptr},  // 65 bytes
        RunCase{"short_magnet", R"j({})j", kMagnet60 + "&dn=xy", kMagnet60, nullptr},           // 66 bytes
        RunCase{"short_magnet", R"j({})j", "http://127.0.0.1/" + std::string(80, 'a'),
                "http://127.0.0.1/" + std::string(80, 'a'), nullptr},
        RunCase{"short_magnet", R"j({})j", 1.0, 1.0, nullptr}));

struct LoadCase {
  const char* tag;
  const char* conf;
  // Only the start is fixed because a decode error goes on with details after the opening bracket.
  const char* want_err;  // prefix of the error text
};

class OptimizeLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(OptimizeLoad, Fails) {
  const auto& c = GetParam();
  auto svc = GetService(c.tag, Value::parse(c.conf), 1);
  ASSERT_FALSE(svc.ok());
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(svc.err.message().rfind(c.want_err, 0), 0u) << svc.err.message();
}

// Two stages can reject a configuration. A value of the wrong JSON type stops at decoding, with no
// coercion: "index": "2" fails although the text is a number. A missing required key decodes to an
// empty string and is then refused by the check, which prints the empty value in brackets. An
// unknown tag fails in GetService itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizeLoad,
    testing::Values(
        LoadCase{"add_prefix", R"j({"optimizer": "add_prefix"})j", "[OptimizeAddPrefix.DecodeAndCheckConf] CheckConf false, Prefix:[]"},
        LoadCase{"add_prefix", R"j({"prefix": 1})j", "[OptimizeAddPrefix.DecodeAndCheckConf] Decode error["},
        LoadCase{"replace_str", R"j({"new_str": "x"})j", "[OptimizeReplaceStr.DecodeAndCheckConf] CheckConf false, OldStr:[]"},
        LoadCase{"replace_str", R"j({"old_str": "a", "index": "2"})j", "[OptimizeReplaceStr.DecodeAndCheckConf] Decode error["},
        LoadCase{"regex", R"j({})j", "[OptimizeRegex.DecodeAndCheckConf] CheckConf false, Represent:[]"},
        LoadCase{"regex_sub_string", R"j({"represent": []})j", "[OptimizeRegexSubString.DecodeAndCheckConf] Decode error["},
        LoadCase{"regex_sub_string", R"j({})j", "[OptimizeRegexSubString.DecodeAndCheckConf] CheckConf false, Represent:[]"},
        LoadCase{"converter", R"j({})j", "[OptimizeConvert.DecodeAndCheckConf] CheckConf false, FieldType:[]"},
        LoadCase{"converter", R"j({"field_type": 1})j", "[OptimizeConvert.DecodeAndCheckConf] Decode error["},
        LoadCase{"shorten", R"j({})j", "data_optimize.GetService error, optimizeTag:[shorten] not configed"}));

TEST(OptimizeLoad, KeysMatchWithoutRegardToCaseAndPatternsAreNotCompiled) {
  auto svc = GetService("regex", Value::parse(R"j({"optimizer": "regex", "REPRESENT": "(["})j"), 1);
  ASSERT_TRUE(svc.ok()) << svc.err.message();
  // The cast is valid only because the tag "regex" yields an OptimizeRegex.
  EXPECT_EQ(static_cast<OptimizeRegex&>(*svc.value).Represent, "([");
}

// The unclosed group in "a(b" passes loading and then throws out of DoOptimize instead of coming
// back in its error, so a caller that checks only the returned error will not catch it.
TEST(Optimize, UncompilablePatternAborts) {
  for (const char* tag : {"regex", "regex_sub_string"}) {
    auto svc = GetService(tag, Value::parse(R"j({"represent": "a(b"})j"), 1);
    ASSERT_TRUE(svc.ok());
    EXPECT_THROW(svc.value->DoOptimize(utils::Context::Background(), "f", "ab", kCtx), std::runtime_error) << tag;
  }
}

TEST(Optimize, ChainFeedsEachOutputToTheNext) {
  const char* confs[] = {R"j({"optimizer": "regex_sub_string", "represent": "/d/(\\d+)"})j",
                         R"j({"optimizer": "converter", "field_type": "int64"})j"};
  Value v = "http://127.0.0.1/d/0077.html";
  for (const char* conf : confs) {
    Value c = Value::parse(conf);
    // The full configuration is passed on, including the "optimizer" key that selected the
    // service; the decoders accept that extra key.
    auto svc = GetService(c["optimizer"].get<std::string>(), c, 1);
    ASSERT_TRUE(svc.ok());
    auto out = svc.value->DoOptimize(utils::Context::Background(), "f", v, kCtx);
    ASSERT_TRUE(out.ok()) << out.err.message();
    v = out.value;
  }
  // The first step captures "0077" from the path; the converter drops the leading zeros and casts
  // the rest, giving the integer 77.
  EXPECT_EQ(v, int64_t{77});
}

TEST(ReplaceN, Table) {
  struct Case {
    const char* s;
    const char* o;
    const char* n;
    int64_t count;
    const char* want;
  } cases[] = {
      {"aaa", "a", "b", -1, "bbb"}, {"aaa", "a", "b", 2, "bba"}, {"aaa", "a", "b", 0, "aaa"},
      {"xyz", "q", "b", -1, "xyz"}, {"", "a", "b", -1, ""},      {"abab", "ab", "abab", -1, "abababab"},
  };
  // A count of -1 replaces all matches and 0 replaces none. The last row shows that inserted text
  // is not searched again: each "ab" in "abab" becomes "abab" once, giving eight characters,
  // although the new text contains the old.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::strings::ReplaceN(c.s, c.o, c.n, c.count), c.want) << c.s << " " << c.count;
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::data_optimize
