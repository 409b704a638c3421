/*
 * Pins down the exact text and limits of the JSON value helpers and the clock helpers. The value
 * tests parse text into a Value, write Values back as JSON or as Go source, and probe nesting
 * depth from both sides: ParseJson refuses text past kMaxValueDepth, while the writers must cope
 * with trees far deeper than that. The clock tests run tables of cases through capped
 * multiplication, duration formatting and duration parsing. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "utils/clock/capped.h"
#include "utils/clock/clock.h"
#include "utils/value/depth.h"
#include "utils/value/value.h"

namespace trawlmate {
namespace {

TEST(ValueTest, ParseJsonReadsNumbersAsFloats) {
  auto r = ParseJson(R"({"a": 1, "b": [2, 3.5], "c": "x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value["a"].is_number_float());
  EXPECT_TRUE(r.value["b"][0].is_number_float());
  // Passing false keeps integers as integers; by default even 1 becomes a float.
  auto exact = ParseJson(R"({"a": 1})", false);
  EXPECT_TRUE(exact.value["a"].is_number_integer());
  EXPECT_FALSE(ParseJson("{bad").ok());
}

TEST(ValueTest, MarshalJsonIsCompactSortedAndEscaped) {
  // Keys are listed out of order so the expected text proves sorting. 1.0 is written as 1, without
  // a fraction.
  Value v = {{"z", "<a href=\"x\">&</a>"}, {"a", 1.0}, {"m", 0.5}, {"n", nullptr},
             {"l", Value::array({true, int64_t{-3}})}, {"u", "\u2028\x01"}};
  EXPECT_EQ(MarshalJson(v),
            R"({"a":1,"l":[true,-3],"m":0.5,"n":null,"u":"\u2028\u0001","z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
  EXPECT_EQ(MarshalJson(Value("bad \xff utf8")), R"("bad \ufffd utf8")");
  // The exponent form depends on magnitude: 1e21 and 1e-7 use it, while 123456789.0 stays in plain
  // digits.
  EXPECT_EQ(MarshalJson(Value(1e21)), "1e+21");
  EXPECT_EQ(MarshalJson(Value(1e-7)), "1e-7");
  EXPECT_EQ(MarshalJson(Value(123456789.0)), "123456789");
}

TEST(ValueTest, TypeNamesAndSourceForms) {
  EXPECT_EQ(TypeName(Value("s")), "string");
  EXPECT_EQ(TypeName(Value(1.0)), "float64");
  EXPECT_EQ(GoSyntax(Value("a\"b")), R"("a\"b")");
  EXPECT_EQ(GoSyntax(Value::array({"x", 2.5})), R"([]interface {}{"x", 2.5})");
}

// `depth` lists inside each other, built without recursion: [[[...[leaf]...]]].
Value NestedLists(size_t depth, Value leaf) {
  Value root = Value::array();
  Value* at = &root;
  // Starts at 1 because root is already the first list. A depth of 1 skips the loop and puts the
  // leaf straight into root.
  for (size_t i = 1; i < depth; ++i) {
    at->push_back(Value::array());
    // The pointer stays valid because a list gets no further elements once its child has been
    // entered.
    at = &(*at)[0];
  }
  at->push_back(std::move(leaf));
  return root;
}

TEST(ValueTest, TextNestedDeeperThanTheLimitIsRefusedBeforeParsing) {
  auto nested = [](size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    std::string err;  // empty: parses
  } cases[] = {
      {nested(kMaxValueDepth), ""},
      {nested(kMaxValueDepth + 1), "nested deeper than 256 levels at offset 256"},
      {R"({"a":)" + nested(30000) + "}", "nested deeper than 256 levels at offset 260"},
      // Brackets inside texts (escaped quotes included) are no nesting.
      {"[\"" + std::string(1000, '[') + "\\\"{\"]", ""},
      // Unbalanced: refused by depth all the same, or by the parser.
      {std::string(100000, '['), "nested deeper than 256 levels at offset 256"},
  };
  // Offsets count from zero to the first bracket past the limit. In the map case the brace is
  // level 1 and the lists start at offset 5, so level 257 opens at 5 + 255 = 260.
  for (const Case& c : cases) {
    auto r = ParseJson(c.text, false);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
  // 200 brackets stay under the limit of 256, so this failure comes from the missing closers, not
  // from depth.
  EXPECT_FALSE(ParseJson(std::string(200, '[')).ok());
}

TEST(ValueTest, WritersAndDepthCheckTakeAnyDepth) {
  constexpr size_t kDeep = 200000;
  Value deep = NestedLists(kDeep, Value::object({{"k", "<v>"}}));
  std::string json = MarshalJson(deep);
  EXPECT_EQ(json, std::string(kDeep, '[') + R"({"k":"\u003cv\u003e"})" + std::string(kDeep, ']'));
  std::string go = GoSyntax(deep);
  const std::string leaf = GoSyntax(Value::object({{"k", "<v>"}}));
  EXPECT_EQ(go.size(), kDeep * std::string("[]interface {}{}").size() + leaf.size());
  // The text ends with one closing brace per list, so the leaf sits just before the last kDeep
  // characters.
  EXPECT_EQ(go.substr(go.size() - kDeep - leaf.size(), leaf.size()), leaf);
  EXPECT_TRUE(NestedDeeper(deep, kMaxValueDepth));
  // The leaf map adds a level, giving kDeep + 1 in total: deeper than kDeep, but not than kDeep +
  // 1. A bare number has depth 0.
  EXPECT_TRUE(NestedDeeper(deep, kDeep));
  EXPECT_FALSE(NestedDeeper(deep, kDeep + 1));
  EXPECT_FALSE(NestedDeeper(Value(1), 0));
  EXPECT_TRUE(JsonNestedDeeper(json, kMaxValueDepth));
  // Mixed lists and maps, siblings and empty containers write as before.
  Value mixed = {{"b", Value::array({Value::array(), Value::object(), 1, Value::array({2, 3})})},
                 {"a", Value::object({{"x", nullptr}})}};
  EXPECT_EQ(MarshalJson(mixed), R"({"a":{"x":null},"b":[[],{},1,[2,3]]})");
  EXPECT_EQ(GoSyntax(mixed),
            R"(map[string]interface {}{"a":map[string]interface {}{"x":<nil>}, )"
            R"("b":[]interface {}{[]interface {}{}, map[string]interface {}{}, 1, )"
            R"([]interface {}{2, 3}}})");
}

TEST(ClockTest, CappedTimesNeverWraps) {
  using namespace std::chrono;
  using utils::clock::CappedTimes;
  using utils::clock::kLongestDuration;
  // Zero and negative counts give zero. Nine 365-day years come back exact and ten hit the cap, so
  // kLongestDuration applies well before 64-bit nanoseconds would overflow.
  const struct {
    utils::clock::Duration unit;
    int64_t n;
    utils::clock::Duration want;
  } cases[] = {
      {minutes(10), 3, minutes(30)},
      {minutes(10), 0, nanoseconds(0)},
      {minutes(10), -5, nanoseconds(0)},
      {minutes(10), 2'000'000'000, kLongestDuration},
      {minutes(1), INT32_MAX, kLongestDuration},
      {minutes(1), INT64_MAX, kLongestDuration},
      {hours(24 * 365), 10, kLongestDuration},
      {hours(24 * 365), 9, hours(24 * 365 * 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(CappedTimes(c.unit, c.n), c.want) << c.n;
}

TEST(ClockTest, FormatDuration) {
  using namespace std::chrono;
  // From one second up, the text starts at the largest nonzero unit and keeps smaller zero ones,
  // as in 1h0m0s. 125034500000 ns is 125.0345 s, hence 2m5.0345s.
  const std::pair<utils::clock::Duration, const char*> cases[] = {
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {seconds(123), "2m3s"},
      {nanoseconds(125034500000), "2m5.0345s"},
      {hours(1), "1h0m0s"},
      {nanoseconds(0), "0s"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1200), "1.2µs"},
      {milliseconds(-1500), "-1.5s"},
      {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(utils::clock::FormatDuration(d), want);
}

TEST(ClockTest, ParseDurationReadsWhatFormatDurationWrites) {
  using namespace std::chrono;
  // Also covers input the formatter doesn't write: "us" for microseconds, and a bare number, which
  // counts as seconds.
  const std::pair<const char*, utils::clock::Duration> cases[] = {
      {"1.5s", milliseconds(1500)}, {"250ms", milliseconds(250)}, {"2m3s", seconds(123)},
      {"2m5.0345s", nanoseconds(125034500000)}, {"1h0m0s", hours(1)}, {"0s", nanoseconds(0)},
      {"1.2µs", nanoseconds(1200)}, {"3us", nanoseconds(3000)}, {"100ns", nanoseconds(100)},
      {"10", seconds(10)}, {"2.5", milliseconds(2500)},
  };
  for (const auto& [text, want] : cases) {
    auto d = utils::clock::ParseDuration(text);
    EXPECT_TRUE(d.ok()) << text << ": " << d.err.message();
    EXPECT_EQ(d.value, want) << text;
  }
  // Negative text is refused although FormatDuration can write it, so the round trip holds only
  // from zero up. The last entry is about 3.6e22 ns, beyond 64 bits.
  for (const char* bad : {"", "s", "1x", "-1s", "1.2.3s", "ten", "1s2", ".", "1e3s", "9999999999h"}) {
    EXPECT_FALSE(utils::clock::ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace trawlmate
