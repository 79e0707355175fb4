#include "plan/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvek::plan {
namespace {

TEST(ConfigStringTest, ValuesReadAsText) {
  Config c(nlohmann::json::parse(R"({
    "s": "  padded  ", "n12": 12, "million": 1000000, "big": 1234567, "six": 123456,
    "small": 0.00001, "tiny": 0.0001, "frac": 1.5, "neg": -2.25, "t": true, "f": false,
    "null": null, "arr": [1, "a"], "obj": {"b": 1, "a": 2}
  })"));
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"s", "padded"},         {"n12", "12"},        {"million", "1e+06"},
      {"big", "1.234567e+06"}, {"six", "123456"},    {"small", "1e-05"},
      {"tiny", "0.0001"},      {"frac", "1.5"},      {"neg", "-2.25"},
      {"t", "true"},           {"f", "false"},       {"null", ""},
      {"missing", ""},         {"arr", "[1,\"a\"]"}, {"obj", "{\"a\":2,\"b\":1}"},
  };
  for (const auto& c2 : cases) EXPECT_EQ(ConfigString(c, c2.key), c2.want) << c2.key;

  EXPECT_EQ(ConfigString(Config(), "s"), "");
  EXPECT_EQ(ConfigStringAny(c, {"missing", "null", "n12", "s"}), "12");
  EXPECT_EQ(ConfigStringAny(c, {"missing"}), "");
}

TEST(ConfigStringTest, FormatFloatGMatchesTheShortestGForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},       {1, "1"},           {0.1, "0.1"},    {100000, "100000"},   {999999, "999999"},
      {1e6, "1e+06"}, {2.5e6, "2.5e+06"}, {1e21, "1e+21"}, {1e-4, "0.0001"},     {1.25e-5, "1.25e-05"},
      {-7, "-7"},     {1e100, "1e+100"},  {0.3, "0.3"},    {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.v), c.want) << c.v;
}

TEST(ConfigTest, CopiesAreIndependentAndEmptyEqualsNone) {
  Config a(nlohmann::json::parse(R"({"x": 1})"));
  Config b = a;
  b.SetString("attractionId", "g1");
  EXPECT_FALSE(a.Has("attractionId"));
  EXPECT_EQ(ConfigString(b, "attractionId"), "g1");
  EXPECT_EQ(b.Compact(), R"({"attractionId":"g1","x":1})");

  b.Erase("attractionId");
  EXPECT_EQ(a, b);
  b.Erase("x");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, Config());
  EXPECT_EQ(Config(nlohmann::json::object()), Config());
  EXPECT_EQ(Config(nlohmann::json()), Config());
  EXPECT_THROW(Config(nlohmann::json::array()), nlohmann::json::type_error);
}


// Read from its text, a configuration is what the tree of that text gives: the same compact text,
// the same values under every key, equal; and a change keeps the keys in the tree's order.
TEST(ConfigTest, ReadFromTextItIsTheConfigurationOfItsTree) {
  const char* texts[] = {
      R"({"stream": " rtsp://cam/1 ", "limit": 5, "b": [1, {"y": 1, "x": [[]]}], "a": {"k": null}})",
      R"({"k": 1, "k": "last", "\"q\"": 2.50, "é": true, "\u0001": "c"})",
      R"({"x": {"b": 1, "a": 2}, "n": -0.0, "big": 18446744073709551615})",
  };
  for (const char* text : texts) {
    const nlohmann::json tree = nlohmann::json::parse(text);
    const Config from_text = Config::FromText(text);
    const Config from_tree(tree);
    EXPECT_EQ(from_text, from_tree) << text;
    EXPECT_EQ(from_text.Compact(), base::DumpCompact(tree)) << text;
    for (const auto& [key, value] : tree.items()) {
      EXPECT_TRUE(from_text.Has(key)) << key;
      EXPECT_EQ(ConfigString(from_text, key), ConfigString(from_tree, key)) << key;
      EXPECT_EQ(ConfigString(from_text, key), ValueText(value)) << key;
    }
    EXPECT_FALSE(from_text.Has("missing"));

    nlohmann::json changed = tree;
    changed["m"] = "new \"one\"";
    changed["k"] = 7;
    changed.erase("x");
    Config c = from_text;
    c.SetString("m", "new \"one\"");
    c.SetInt("k", 7);
    c.Erase("x");
    EXPECT_EQ(c.Compact(), base::DumpCompact(changed)) << text;
    EXPECT_EQ(from_text.Compact(), base::DumpCompact(tree)) << "a copy changed " << text;
  }
  for (const char* other : {"", "[1]", "\"s\"", "null", "{}", "{\"a\":", "not json"})
    EXPECT_TRUE(Config::FromText(other).empty()) << other;
}

}  // namespace
}  // namespace orvek::plan
