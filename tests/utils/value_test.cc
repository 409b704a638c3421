#include <gtest/gtest.h>

#include "utils/clock/clock.h"
#include "utils/value/value.h"

namespace trawlmate {
namespace {

TEST(ValueTest, ParseJsonReadsNumbersAsFloats) {
  auto r = ParseJson(R"({"a": 1, "b": [2, 3.5], "c": "x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value["a"].is_number_float());
  EXPECT_TRUE(r.value["b"][0].is_number_float());
  auto exact = ParseJson(R"({"a": 1})", false);
  EXPECT_TRUE(exact.value["a"].is_number_integer());
  EXPECT_FALSE(ParseJson("{bad").ok());
}

TEST(ValueTest, MarshalJsonIsCompactSortedAndEscaped) {
  Value v = {{"z", "<a href=\"x\">&</a>"}, {"a", 1.0}, {"m", 0.5}, {"n", nullptr},
             {"l", Value::array({true, int64_t{-3}})}, {"u", "\u2028\x01"}};
  EXPECT_EQ(MarshalJson(v),
            R"({"a":1,"l":[true,-3],"m":0.5,"n":null,"u":"\u2028\u0001","z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
  EXPECT_EQ(MarshalJson(Value("bad \xff utf8")), R"("bad \ufffd utf8")");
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

TEST(ClockTest, FormatDuration) {
  using namespace std::chrono;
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
  for (const char* bad : {"", "s", "1x", "-1s", "1.2.3s", "ten", "1s2", ".", "1e3s", "9999999999h"}) {
    EXPECT_FALSE(utils::clock::ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace trawlmate
