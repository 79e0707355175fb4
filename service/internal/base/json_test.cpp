#include "base/json.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

TEST(JsonTest, WritersUseTheStateFileForms) {
  nlohmann::ordered_json j;
  j["b"] = 1;
  j["a"] = {{"x", "y"}};
  EXPECT_EQ(DumpIndented(j), "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": \"y\"\n  }\n}\n");
  EXPECT_EQ(DumpCompact(j), R"({"b":1,"a":{"x":"y"}})");
}

TEST(JsonTest, InvalidUtf8IsReplacedNeverThrown) {
  // File names on Linux are arbitrary bytes.
  nlohmann::json j = {{"name", std::string("caf\xe9-\xff.mp4")}};
  std::string out;
  ASSERT_NO_THROW(out = DumpCompact(j));
  EXPECT_EQ(out, "{\"name\":\"caf\xEF\xBF\xBD-\xEF\xBF\xBD.mp4\"}");
  ASSERT_NO_THROW(out = DumpIndented(nlohmann::ordered_json(j)));
  EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(JsonTest, ParseReportsErrorsInsteadOfThrowing) {
  EXPECT_TRUE(ParseJson(" {\"a\": [1, 2]} \n"));
  const char* bad[] = {"", "   ", "{", "{\"a\":1} trailing", "[1,]", "nul"};
  for (const char* text : bad) EXPECT_FALSE(ParseJson(text)) << text;
  auto ordered = ParseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "z");
}

// `depth` containers, objects and arrays taking turns, around a number.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"k\": ";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(JsonTest, NestingIsBoundedBeforeAnythingIsBuilt) {
  EXPECT_TRUE(ParseJson(Nested(kMaxJsonNesting)));
  EXPECT_TRUE(ParseOrderedJson(Nested(kMaxJsonNesting)));
  EXPECT_TRUE(ParseJson(Nested(100), 512));
  // Brackets inside strings, escaped quotes included, don't count.
  EXPECT_TRUE(ParseJson("[\"\\\"" + std::string(1000, '[') + "\", {\"" + std::string(1000, '{') + "\": 1}]"));

  const std::string too_deep[] = {
      Nested(kMaxJsonNesting + 1), std::string(150000, '['),
      "{\"packages\": " + std::string(70000, '[') + std::string(70000, ']') + "}"};
  for (const std::string& text : too_deep) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed) << text.substr(0, 80);
    EXPECT_EQ(parsed.error().message(), "json nested deeper than 64 levels");
    EXPECT_FALSE(ParseOrderedJson(text));
  }
}

// A bracket anywhere counts, whatever stands before it or the parser would stop at: the scan never
// leaves the rest of a text unchecked.
TEST(JsonTest, TheNestingScanCoversWhateverTheParserSkipsOrStopsAt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string texts[] = {
      "\xEF\xBB\xBF" + deep,      "\xEF\xBB\xBF \r\n" + deep, "\xEF\xBB" + deep, "x" + deep,
      "1 " + deep,                "\"s\" " + deep,             "[] " + deep,       "null" + deep,
      "]]]]" + deep,              "}" + deep + "{",};
  for (const std::string& text : texts) {
    JsonNestingScan whole(kMaxJsonNesting);
    EXPECT_FALSE(whole.Feed(text)) << text.substr(0, 8);
    // The same piece by piece, a byte order mark split across pieces included.
    JsonNestingScan pieces(kMaxJsonNesting);
    bool ok = true;
    for (std::size_t i = 0; i < text.size(); i += 2) ok = pieces.Feed(std::string_view(text).substr(i, 2)) && ok;
    EXPECT_FALSE(ok) << text.substr(0, 8);
    EXPECT_FALSE(CheckJsonNesting(text));
  }
  EXPECT_TRUE(CheckJsonNesting("\xEF\xBB\xBF" + std::string(64, '[') + std::string(64, ']')));
}

struct Record {
  std::string name = "default";
  int count = 5;
};
void from_json(const nlohmann::json& j, Record& r) {
  ReadMember(j, "name", r.name);
  ReadMember(j, "count", r.count);
}

TEST(JsonTest, DecodeKeepsDefaultsAndRejectsWrongTypes) {
  auto r = DecodeJson<Record>(R"({"count": 9, "unknown": true, "name": null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "default");
  EXPECT_EQ(r->count, 9);

  auto wrong = DecodeJson<Record>(R"({"name": 12})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("type must be string"), std::string::npos)
      << wrong.error().message();
  EXPECT_FALSE(DecodeJson<Record>("[1,2]"));
  EXPECT_FALSE(DecodeJson<Record>("{\"name\": \"x\", \"more\": " + std::string(100000, '[') +
                                  std::string(100000, ']') + "}"));
}

}  // namespace
}  // namespace orvek::base
