#include "base/json_stream.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include <functional>
#include <sstream>

namespace orvek::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Entry {
  ordered_json value;
};
void to_json(ordered_json& j, const Entry& e) { j = e.value; }

std::string Streamed(const ordered_json& head, const std::optional<std::vector<Entry>>& items) {
  return CollectText([&](const TextSink& write) { return DumpIndentedWithList(head, items, write); });
}

// The list written element by element is byte for byte the document written whole.
TEST(JsonStreamTest, ListWrittenByElementsEqualsTheWholeDocument) {
  ordered_json head = {{"version", 4}, {"name", "a\nb \"q\""}, {"items", nullptr}};
  const std::vector<Entry> several = {
      {ordered_json{{"id", "x"},
                    {"config", {{"k", ordered_json::array({1, "two\n", ordered_json::object()})}}}}},
      {ordered_json::object()},
      {ordered_json::array()},
      {ordered_json("text \xff")},
      {ordered_json::parse(R"({"nested": {"deeper": {"deepest": [[1], {}, []]}}})")}};
  const std::optional<std::vector<Entry>> cases[] = {std::nullopt, std::vector<Entry>{}, several,
                                                     std::vector<Entry>{several[0]}};
  for (const auto& items : cases) {
    ordered_json whole = head;
    if (items) {
      whole["items"] = ordered_json::array();
      for (const Entry& e : *items) whole["items"].push_back(e.value);
    }
    EXPECT_EQ(Streamed(head, items), DumpIndented(whole)) << (items ? items->size() : -1);
  }
}

// A value written in pieces is the text written whole, however large.
TEST(JsonStreamTest, AValueWrittenInPiecesIsTheTextWrittenWhole) {
  ordered_json big = ordered_json::array();
  for (int i = 0; i < 20000; ++i) big.push_back({{"n", i}, {"s", "text \xff"}, {"deep", {{"a", {1, {2}}}}}});
  for (const ordered_json& value : {ordered_json(5), ordered_json::object(), big}) {
    int pieces = 0;
    const std::string whole = CollectText([&](const TextSink& write) {
      return DumpIndentedTo(value, [&](std::string_view piece) {
        ++pieces;
        return write(piece);
      });
    });
    EXPECT_EQ(whole + "\n", DumpIndented(value));
    EXPECT_GE(pieces, static_cast<int>(whole.size() / (64 * 1024)));
  }
}

TEST(JsonStreamTest, WritingStopsAtTheSinksFirstError) {
  int pieces = 0;
  auto st = DumpIndentedWithList(ordered_json{{"items", nullptr}}, std::optional(std::vector<Entry>(5)),
                                 [&](std::string_view) -> Status {
                                   if (++pieces == 3) return std::unexpected(Error("disk full"));
                                   return {};
                                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(pieces, 3);
}

struct Parsed {
  json head;
  int started = 0;
  std::vector<json> elements;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  p.head = ParseWithStreamedArray(
      text, "items", [&] { ++p.started; }, [&](json&& e) { p.elements.push_back(std::move(e)); });
  return p;
}

TEST(JsonStreamTest, ElementsOfTheTopLevelArrayArriveOneByOneAndTheRestIsATree) {
  const std::string text =
      R"({"a": 1, "items": [{"x": [1, {"items": [2]}]}, null, "s", [3, [4]], 1.5],
          "inner": {"items": [5]}, "z": [6]})";
  Parsed p = Parse(text);
  EXPECT_EQ(p.started, 1);
  ASSERT_EQ(p.elements.size(), 5u);
  EXPECT_EQ(p.elements[0], json::parse(R"({"x": [1, {"items": [2]}]})"));
  EXPECT_TRUE(p.elements[1].is_null());
  EXPECT_EQ(p.elements[2], "s");
  EXPECT_EQ(p.elements[3], json::parse("[3, [4]]"));
  EXPECT_EQ(p.elements[4], 1.5);
  // Only the top level's member is streamed; arrays of that name further down stay in the tree.
  EXPECT_EQ(p.head, json::parse(R"({"a": 1, "inner": {"items": [5]}, "z": [6]})"));

  Parsed empty = Parse(R"({"items": []})");
  EXPECT_EQ(empty.started, 1);
  EXPECT_TRUE(empty.elements.empty());
  EXPECT_EQ(empty.head, json::object());
}

TEST(JsonStreamTest, OtherValuesOfTheMemberAndOtherDocumentsStayWhole) {
  for (const char* text :
       {R"({"items": null})", R"({"items": "x"})", R"({"items": {"a": [1]}})", "[1, 2]", "7"}) {
    Parsed p = Parse(text);
    EXPECT_EQ(p.started, 0) << text;
    EXPECT_TRUE(p.elements.empty()) << text;
    EXPECT_EQ(p.head, json::parse(text)) << text;
  }
}

struct NoLists : JsonListSink {
  void Begins(int, bool) override {}
  void Element(int, json&&) override {}
};

// A value read as text is, byte for byte, the compact text of the tree the parser would build: keys
// sorted at every level, a repeated key's last value, strings and numbers as the tree writes them.
TEST(JsonStreamTest, AValueReadAsTextIsTheCompactTextOfItsTree) {
  const char* cases[] = {
      R"({})",
      R"([])",
      R"({"b": 1, "a": {"z": [1, 2.50, -3, 1e3, 18446744073709551615], "y": {}}, "c": []})",
      R"({"k": 1, "j": 2, "k": {"x": 3}})",
      R"({"a": [{"b": 1, "a": 0, "b": 2}, [[[]]], null, true, false, "\u00e9\"\\\n\u0001"]})",
      R"({"\u0001": 1, "é": 2, "\"q\"": 3, "": 4, "Z": 5, "a": 6})",
      R"([3, {"y": 1, "x": 2}, "s"])",
  };
  NoLists sink;
  for (const char* text : cases) {
    const json value = ParseShaped(text, kTextJson, sink);
    ASSERT_TRUE(RawJsonText(value)) << text;
    EXPECT_EQ(*RawJsonText(value), DumpCompact(json::parse(text))) << text;
  }
  // A scalar is built as it stands, so a decoder still sees its type.
  EXPECT_EQ(ParseShaped(R"("s")", kTextJson, sink), json("s"));
  EXPECT_EQ(ParseShaped("12", kTextJson, sink), json(12));

  // As a member of a streamed element: the rest of the element is built, that member is text.
  const JsonShape item{.kind = JsonShape::Kind::kObject,
                       .members = {{"config", &kTextJson}},
                       .others = &kAnyJson};
  std::vector<json> elements;
  (void)ParseWithStreamedArray(
      R"({"items": [{"id": "a", "config": {"y": [1, {"b": 2, "a": 1}], "x": 0}}, {"config": null}]})", "items",
      [] {}, [&](json&& e) { elements.push_back(std::move(e)); }, item);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0]["id"], "a");
  EXPECT_EQ(RawJsonText(elements[0]["config"]).value_or(""), R"({"x":0,"y":[1,{"a":1,"b":2}]})");
  EXPECT_TRUE(elements[1]["config"].is_null());

  // A container of another kind than its shape asks for, read as text instead.
  const JsonShape record{.kind = JsonShape::Kind::kObject, .others = &kTextJson, .otherwise = &kTextJson};
  EXPECT_EQ(RawJsonText(ParseShaped(R"([{"b": 1, "a": [0]}])", record, sink)).value_or(""),
            R"([{"a":[0],"b":1}])");
  const json built = ParseShaped(R"({"k": {"y": 1, "x": 2}, "n": 3})", record, sink);
  EXPECT_EQ(RawJsonText(built["k"]).value_or(""), R"({"x":2,"y":1})");
  EXPECT_EQ(built["n"], 3);
}

// A tree holding JSON text stands in every dump as the tree that text gives: written in place,
// compact, the rest laid out as before.
TEST(JsonStreamTest, TextInATreeIsWrittenInPlaceByEveryDumper) {
  const std::string config = R"({"a":[[1,[]],{"k":"v"}],"b":"x\ny"})";
  ordered_json with = {{"id", "m"},
                       {"config", RawJson<ordered_json>(config)},
                       {"list", {1, {{"z", ordered_json::object()}}}},
                       {"empty", ordered_json::array()}};
  ordered_json parsed = with;
  parsed["config"] = ordered_json::parse(config);

  EXPECT_EQ(DumpCompact(with), DumpCompact(parsed));
  EXPECT_EQ(DumpCompact(json{{"c", RawJson<json>(config)}}), R"({"c":)" + config + "}");
  const std::string indented = DumpIndented(with);
  EXPECT_EQ(indented, "{\n"
                      "  \"id\": \"m\",\n"
                      "  \"config\": " + config + ",\n"
                      "  \"list\": [\n"
                      "    1,\n"
                      "    {\n"
                      "      \"z\": {}\n"
                      "    }\n"
                      "  ],\n"
                      "  \"empty\": []\n"
                      "}\n");
  EXPECT_EQ(ordered_json::parse(indented), parsed);
  EXPECT_EQ(CollectText([&](const TextSink& write) { return DumpIndentedTo(with, write); }) + "\n", indented);
  // Inside a list written element by element, as plan.json and desired.json are.
  const std::string listed = CollectText([&](const TextSink& write) {
    return DumpIndentedWithList(ordered_json{{"items", nullptr}}, std::optional(std::vector<Entry>{{with}}), write);
  });
  EXPECT_EQ(ordered_json::parse(listed)["items"][0], parsed);
  EXPECT_NE(listed.find("      \"config\": " + config + ",\n"), std::string::npos) << listed;
}

TEST(JsonStreamTest, MalformedTextThrowsAsAWholeParseDoes) {
  for (const char* text : {"", "{", R"({"items": [1,]})", R"({"items": [1]} x)", R"({"a": nul})"}) {
    std::string want;
    try {
      const json whole = json::parse(text);
      ADD_FAILURE() << "parsed: " << whole.dump();
    } catch (const std::exception& e) {
      want = e.what();
    }
    try {
      (void)Parse(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), want) << text;
    }
    try {
      std::istringstream in(text);
      (void)ParseWithStreamedArray(in, "items", [] {}, [](json&&) {});
      ADD_FAILURE() << "no error from a stream for " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), want) << text;
    }
  }
}

// A stored list whose element nests too deep (an older version kept what the cloud sent) is refused
// before any element is handed on, like every other parse; at the bound it still reads.
TEST(JsonStreamTest, NestingIsBoundedLikeEveryOtherParse) {
  const auto nested = [](int depth) {
    return R"({"items": [)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
  };
  int handed = 0;
  const auto count = [&](json&&) { ++handed; };
  EXPECT_NO_THROW((void)ParseWithStreamedArray(nested(kMaxJsonNesting), "items", [] {}, count));
  EXPECT_EQ(handed, 1);
  handed = 0;
  for (int depth : {kMaxJsonNesting + 1, 100000}) {
    EXPECT_THROW((void)ParseWithStreamedArray(nested(depth), "items", [] {}, count), std::exception) << depth;
  }
  EXPECT_EQ(handed, 0);
}

// Every reader of outside JSON, with what a parser accepts before the value (a byte order mark at
// the very start, then blanks) and what it refuses there: a text nested too deep is refused by each
// before anything is built, whatever stands in front of it, and a sound one reads as without it.
TEST(JsonStreamTest, EveryReaderBoundsNestingWhateverLeadsTheText) {
  struct Reader {
    const char* name;
    std::function<Result<json>(std::string_view)> read;
  };
  const auto thrown = [](auto&& fn) -> Result<json> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()));
    }
  };
  struct Keep : JsonListSink {
    std::vector<json> elements;
    void Begins(int, bool) override {}
    void Element(int, json&& e) override { elements.push_back(std::move(e)); }
  };
  static const JsonShape kAnything{};
  static const JsonShape kList{.kind = JsonShape::Kind::kList, .stream = 1};
  static const JsonShape kRecord{.kind = JsonShape::Kind::kObject,
                                 .members = {{"items", &kList}, {"payload", &kAnything}}};
  const Reader readers[] = {
      {"ParseJson", [](std::string_view t) { return ParseJson(t); }},
      {"ParseOrderedJson",
       [](std::string_view t) -> Result<json> {
         auto r = ParseOrderedJson(t);
         if (!r) return std::unexpected(r.error());
         return json::parse(r->dump());
       }},
      {"DecodeJson", [](std::string_view t) { return DecodeJson<json>(t); }},
      {"ParseWithStreamedArray",
       [&](std::string_view t) {
         return thrown([&] {
           json items = json::array();
           json head = ParseWithStreamedArray(t, "items", [] {}, [&](json&& e) { items.push_back(std::move(e)); });
           head["items"] = std::move(items);
           return head;
         });
       }},
      {"ParseShaped",
       [&](std::string_view t) {
         return thrown([&] {
           Keep keep;
           json head = ParseShaped(t, kRecord, keep);
           head["items"] = keep.elements;
           return head;
         });
       }},
      {"ParseShaped from a stream",
       [&](std::string_view t) {
         return thrown([&] {
           Keep keep;
           // Read twice from where it stands, never as a whole text.
           std::istringstream in("garbage before" + std::string(t));
           in.seekg(static_cast<std::streamoff>(std::string_view("garbage before").size()));
           json head = ParseShaped(in, kRecord, keep);
           head["items"] = keep.elements;
           return head;
         });
       }},
      {"CheckJson",
       [](std::string_view t) -> Result<json> {
         if (auto st = CheckJson(t); !st) return std::unexpected(st.error());
         return json::parse(R"({"items": [{"a": [1]}], "payload": {"k": "v"}})");
       }},
  };
  const std::string sound = R"({"items": [{"a": [1]}], "payload": {"k": "v"}})";
  const std::string deep =
      R"({"items": [], "payload": {"packages": )" + std::string(70000, '[') + std::string(70000, ']') + "}}";
  const std::vector<std::string> accepted = {"", "\xEF\xBB\xBF", " ", "\t\r\n ", "\xEF\xBB\xBF \n\t"};
  const std::vector<std::string> refused = {" \xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB\xBF", "x"};
  for (const Reader& reader : readers) {
    for (const std::string& lead : accepted) {
      auto ok = reader.read(lead + sound);
      ASSERT_TRUE(ok) << reader.name << " " << testing::PrintToString(lead) << ": " << ok.error().message();
      EXPECT_EQ(*ok, json::parse(sound)) << reader.name;
    }
    for (const std::string& lead : refused) EXPECT_FALSE(reader.read(lead + sound)) << reader.name;
    for (const auto* leads : {&accepted, &refused}) {
      for (const std::string& lead : *leads) {
        auto no = reader.read(lead + deep);
        ASSERT_FALSE(no) << reader.name << " " << testing::PrintToString(lead);
        EXPECT_EQ(no.error().message(), "json nested deeper than 64 levels") << reader.name;
      }
    }
  }
}

}  // namespace
}  // namespace orvek::base
