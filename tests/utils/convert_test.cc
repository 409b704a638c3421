/*
 * Fixes the casting rules for JSON values: what each target type accepts, how it rounds or wraps,
 * and the exact error text when it refuses. Most tests walk a table through one strict cast, whose
 * result carries both a value and an error. The later ones cover the lenient form, which yields
 * only a value, the choice of target by type name, and the cleaning of file names.
 */
#include <gtest/gtest.h>

#include "utils/convert/convert.h"

namespace trawlmate::utils::convert {
namespace {

struct Case {
  Value in;
  std::string want;  // the value's text, or the error message when `fails`
  bool fails = false;
};

TEST(ConvertTest, ToStringE) {
  // Doubles must print as plain decimals: 42.0 loses its fraction and 1e21 is written out in full
  // digits without an exponent. Null is a valid input with empty text, while maps and arrays are
  // refused with their contents quoted in the message.
  const Case cases[] = {
      {42.0, "42"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-7, "-7"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {true, "true"},
      {nullptr, ""},
      {"text", "text"},
      {Value::binary({'a', 'b'}), "ab"},
      {Value::object({{"a", 1}}), "unable to cast map[string]interface {}{\"a\":1} of type map[string]interface {} to string", true},
      {Value::array({1, 2}), "unable to cast []interface {}{1, 2} of type []interface {} to string", true},
  };
  for (const auto& c : cases) {
    auto r = ToStringE(c.in);
    if (c.fails) {
      EXPECT_EQ(r.err.message(), c.want) << c.in.dump();
    } else {
      EXPECT_TRUE(r.ok()) << c.in.dump();
      EXPECT_EQ(r.value, c.want) << c.in.dump();
    }
  }
}

TEST(ConvertTest, ToInt64E) {
  struct IntCase {
    Value in;
    int64_t want;
    std::string err;
  };
  // Text follows integer literal rules: "0x1F" is 16 + 15 = 31, and a leading zero means octal, so
  // "010" is 8. A fraction in text is dropped only when it is all zeros, so "7.000" passes and
  // "7.5" fails, whereas the number 7.9 is cut toward zero to 7. An underscore may stand only
  // between digits, so "_1" and "1__0" fail.
  const IntCase cases[] = {
      {"0x1F", 31, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"7.000", 7, ""},
      {"12.00", 12, ""},
      {"0", 0, ""},
      {7.9, 7, ""},
      {-7.9, -7, ""},
      {true, 1, ""},
      {nullptr, 0, ""},
      {"7.5", 0, "unable to cast \"7.5\" of type string to int64"},
      {"12.", 0, "unable to cast \"12.\" of type string to int64"},
      {"1e3", 0, "unable to cast \"1e3\" of type string to int64"},
      {"_1", 0, "unable to cast \"_1\" of type string to int64"},
      {"1__0", 0, "unable to cast \"1__0\" of type string to int64"},
      {"", 0, "unable to cast \"\" of type string to int64"},
      {"9223372036854775808", 0, "unable to cast \"9223372036854775808\" of type string to int64"},
  };
  for (const auto& c : cases) {
    auto r = ToInt64E(c.in);
    EXPECT_EQ(r.value, c.want) << c.in.dump();
    // An empty text in the table means that no error is expected.
    EXPECT_EQ(r.err.ok() ? "" : r.err.message(), c.err) << c.in.dump();
  }
}

TEST(ConvertTest, WidthsSignsAndTargetsInMessages) {
  // Values too wide for the target keep their low bits: 4294967297 is 2^32 + 1 and leaves 1, and
  // 300 - 256 leaves 44.
  EXPECT_EQ(ToInt32E("4294967297").value, 1);
  EXPECT_EQ(ToInt8E(300).value, 44);
  EXPECT_EQ(ToIntE(Value::array({1})).err.message(),
            "unable to cast []interface {}{1} of type []interface {} to int");
  EXPECT_EQ(ToUint8E(-1).err.message(), "unable to cast negative value");
  // This is the largest 64-bit unsigned value, which a detour through int64 or double could not
  // carry exactly.
  EXPECT_EQ(ToUint64E("18446744073709551615").value, 18446744073709551615ULL);
  EXPECT_EQ(ToFloat64E("1e3").value, 1000.0);
  EXPECT_EQ(ToFloat64E("abc").err.message(), "unable to cast \"abc\" of type string to float64");
  EXPECT_FLOAT_EQ(ToFloat32E(2.5).value, 2.5f);
}

TEST(ConvertTest, ToUint64E) {
  struct UintCase {
    Value in;
    uint64_t want;
    std::string err;
  };
  // The sign has to be judged before the fraction is cut off: -0.5 would truncate to 0 and pass,
  // yet it must be refused. Negative zero isn't below zero, so -0.0 is accepted as 0.
  const UintCase cases[] = {
      {uint64_t{18446744073709551615ULL}, 18446744073709551615ULL, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"0x1F", 31, ""},
      {7, 7, ""},
      {7.9, 7, ""},
      {0.5, 0, ""},
      {-0.0, 0, ""},
      {true, 1, ""},
      {nullptr, 0, ""},
      {-1, 0, "unable to cast negative value"},
      {"-1", 0, "unable to cast negative value"},
      {-1.0, 0, "unable to cast negative value"},
      {-0.5, 0, "unable to cast negative value"},
      {-1e300, 0, "unable to cast negative value"},
      {"x", 0, "unable to cast \"x\" of type string to uint64"},
  };
  for (const auto& c : cases) {
    auto r = ToUint64E(c.in);
    EXPECT_EQ(r.value, c.want) << c.in.dump();
    EXPECT_EQ(r.err.ok() ? "" : r.err.message(), c.err) << c.in.dump();
  }
  // Every unsigned width refuses a negative fraction the same way.
  EXPECT_EQ(ToUint8E(-0.5).err.message(), "unable to cast negative value");
  EXPECT_EQ(ToUint32E(-0.25).err.message(), "unable to cast negative value");
  EXPECT_EQ(ToUintE(-0.75).err.message(), "unable to cast negative value");
}

TEST(ConvertTest, ToBoolE) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBoolE(t).value) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ToBoolE(f);
    // A false value alone proves little, since false is also the zero value, so the absence of an
    // error is checked with it.
    EXPECT_TRUE(r.ok() && !r.value) << f;
  }
  // Only the quoted input is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(ToBoolE("yes").err.message().find("\"yes\""), std::string::npos);
  EXPECT_TRUE(ToBoolE(int64_t{2}).value);
  EXPECT_EQ(ToBoolE(1.5).err.message(), "unable to cast 1.5 of type float64 to bool");
}

TEST(ConvertTest, LenientFormGivesZeroValues) {
  // The lenient form hides the failure: a refused input and a real zero look the same to its
  // caller.
  EXPECT_EQ(ToAny<std::string>(Value::array({1})), "");
  EXPECT_EQ(ToAny<int64_t>("x"), 0);
  EXPECT_EQ(ToAny<double>("x"), 0.0);
  EXPECT_EQ(ToAny<bool>("x"), false);
  EXPECT_EQ(ToAny<int64_t>(42.0), 42);
}

TEST(ConvertTest, ToInterfaceByTypeName) {
  auto i = ToInterface("12", "int");
  EXPECT_TRUE(i.ok());
  // The result is again a JSON value, so the test checks that the text "12" became an integer and
  // did not stay a string.
  EXPECT_TRUE(i.value.is_number_integer());
  EXPECT_EQ(i.value.get<int64_t>(), 12);
  EXPECT_EQ(ToInterface(3.0, "string").value, "3");
  EXPECT_EQ(ToInterface("4294967297", "int32").value.get<int64_t>(), 1);

  auto bad = ToInterface("x", "int64");
  // A failed cast still holds an integer 0, so callers must look at the error to notice it.
  EXPECT_EQ(bad.value.get<int64_t>(), 0);
  EXPECT_FALSE(bad.ok());

  // An unknown type name hands the input back unchanged along with the error.
  auto unknown = ToInterface(1.5, "float");
  EXPECT_EQ(unknown.value, 1.5);
  EXPECT_EQ(unknown.err.message(), "fieldType:[float] unconfiged");
}

TEST(ConvertTest, ConvertFileName) {
  // Slash, colon and dot each become an underscore, while spaces and non-ASCII letters stay as
  // they are.
  EXPECT_EQ(ConvertFileName("a/b:c.d"), "a_b_c_d");
  EXPECT_EQ(ConvertFileName("书名 1"), "书名 1");
}

}  // namespace
}  // namespace trawlmate::utils::convert
