/*
 * Checks how JSON maps are decoded into structs, and how an audit names keys that no decoder asked
 * for. Each struct lists its fields in a Decode method, the decoder fills them and gathers errors,
 * and Finish hands those errors over at the end. An audit records only while its Active object
 * lives, so the tests use block scope to switch it on and off.
 */
#include <gtest/gtest.h>

#include "utils/decode/decoder.h"

namespace trawlmate {
namespace {

struct Inner {
  std::string name;
  // Optional, so that an absent key can be told from an explicit false.
  std::optional<bool> secure;
  void Decode(Decoder& d) { d.Field("name", &name).Field("secure", &secure); }
};

struct Conf {
  std::string sel_key;
  int64_t limit = 0;
  int32_t small = 0;
  double scale = 0;
  std::optional<int64_t> expires;
  std::vector<Inner> items;
  std::vector<std::string> words;
  Value any;
  void Decode(Decoder& d) {
    d.Field("sel_key", &sel_key)
        .Field("limit", &limit)
        .Field("small", &small)
        .Field("scale", &scale)
        .Field("expires", &expires)
        .Field("items", &items)
        .Field("words", &words)
        .Field("any", &any);
  }
};

Result<Conf> DecodeText(const char* json) {
  Conf c;
  Value v = ParseJson(json).value;
  Decoder d(v);
  c.Decode(d);
  // Finish comes after Decode because the errors pile up while the fields are read. The struct is
  // returned even when there are errors.
  return Result<Conf>(c, d.Finish());
}

// With both "SEL_KEY" and "sel_key" present the exact spelling wins, so the result is "a"; "Limit"
// has no exact rival and is matched by ignoring case. The number 2.9 is cut to 2 for an integer
// field.
TEST(DecoderTest, MatchesExactThenCaseInsensitiveAndIgnoresUnknownKeys) {
  auto r = DecodeText(R"({"SEL_KEY": "b", "sel_key": "a", "Limit": 3, "small": 2.9, "scale": 2,
                          "action": "click", "items": [{"NAME": "x", "secure": true}],
                          "words": ["p", "q"], "any": {"k": [1]}})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.sel_key, "a");
  EXPECT_EQ(r.value.limit, 3);
  EXPECT_EQ(r.value.small, 2);
  EXPECT_EQ(r.value.scale, 2.0);
  EXPECT_FALSE(r.value.expires.has_value());
  ASSERT_EQ(r.value.items.size(), 1u);
  EXPECT_EQ(r.value.items[0].name, "x");
  EXPECT_EQ(r.value.items[0].secure, true);
  EXPECT_EQ(r.value.words, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r.value.any["k"][0], 1.0);
}

TEST(DecoderTest, CollectsEveryWrongKind) {
  auto r = DecodeText(R"({"sel_key": 1, "limit": "3", "items": [{"name": 5}], "expires": null})");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.err.message();
  // Three errors, not four: the null for the optional "expires" is accepted, and decoding goes on
  // past each wrong kind.
  EXPECT_EQ(msg.rfind("3 error(s) decoding:", 0), 0u) << msg;
  EXPECT_NE(msg.find("'sel_key' expected type 'string', got unconvertible type 'float64', value: '1'"), std::string::npos);
  EXPECT_NE(msg.find("'limit' expected type 'int64', got unconvertible type 'string', value: '3'"), std::string::npos);
  EXPECT_NE(msg.find("'items[0].name' expected type 'string'"), std::string::npos);
}

TEST(DecoderTest, NonMapInputIsAnError) {
  Conf c;
  Value text("text");
  Decoder d(text);
  c.Decode(d);
  EXPECT_FALSE(d.Finish().ok());
}

// While an audit is active, the keys no decoder asked for are named with their path and the
// nearest asked key; keys asked in another letter case, or by a second reader of the same map
// (Record), are known. Without an audit nothing is recorded.
TEST(KeyAuditTest, NamesTheKeysNoDecoderAskedFor) {
  Value v = ParseJson(R"({"SEL_KEY": "a", "limt": 3, "action": "click", "zzzzzzzz": 1,
                          "items": [{"name": "x"}, {"nmae": "y", "secure": true}],
                          "words": ["p"], "any": {"inner_typo": 1}})")
                .value;
  KeyAudit audit;
  {
    KeyAudit::Active on(&audit);
    KeyAudit::Scope scope("user_actions[3]");
    Conf c;
    Decoder d(v);
    c.Decode(d);
    // Stands for a second reader of the same map, which is why "action" is missing from the list
    // below.
    KeyAudit::Record("", v, {"action"});
  }
  std::vector<std::string> found;
  for (const UnknownKey& k : audit.Unknown()) found.push_back(k.path + " -> " + k.nearest);
  // "limt" is one letter short of "limit", while "zzzzzzzz" is close to nothing and gets an empty
  // suggestion. "inner_typo" isn't listed because "any" is taken over as a raw value, with no
  // fields asked for inside it.
  EXPECT_EQ(found, (std::vector<std::string>{"user_actions[3].limt -> limit",
                                             "user_actions[3].zzzzzzzz -> ",
                                             "user_actions[3].items[1].nmae -> name"}));

  // Never made active, so the same decoding leaves it empty.
  KeyAudit idle;
  Conf c;
  Decoder d(v);
  c.Decode(d);
  EXPECT_TRUE(idle.Unknown().empty());
}

TEST(KeyAuditTest, DistanceCountsASwapAsOneEditAndIgnoresCase) {
  // "sel_kye" swaps two neighbouring letters and costs 1, where plain substitution would cost 2.
  // "optimiser" to "optimizers" needs one changed and one added letter, so 2, and an empty text
  // costs the full length of the other.
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  } cases[] = {{"sel_kye", "sel_key", 1}, {"uniq_feild", "uniq_field", 1},
               {"optimiser", "optimizers", 2}, {"user_action", "user_actions", 1},
               {"Sel_Key", "sel_key", 0},  {"", "url", 3}};
  for (const Case& c : cases) EXPECT_EQ(KeyDistance(c.a, c.b), c.d) << c.a << " " << c.b;
}

}  // namespace
}  // namespace trawlmate
