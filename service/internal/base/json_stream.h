// JSON documents with one long list, read and written an element at a time: the state files that
// list every item of a playlist would otherwise exist as a whole tree beside their records and
// their text. Include this only in .cpp files: it pulls in the whole JSON library.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/error.h"

namespace orvek::base {

// Which parts of a JSON value a reader builds (see ParseShaped). An object shape names the members
// it builds, each with its own shape; other members are built to `others` or, without it, skipped
// unbuilt. A container where the shape asks for another kind of value (an array for a record, an
// object for a list, either for a scalar) is built to `otherwise` or, without it, kept empty: a
// decoder still sees its type, none of its content is built. A list whose `stream` is above 0 is not built at all: its elements
// go to the reader's sink one by one, each as soon as it is complete.
struct JsonShape {
  // kText: a container is built as the RawJson (base/json.h) of its compact text, keys sorted at
  // every level and a repeated key's last value kept: the bytes DumpCompact gives of the tree the
  // parser would build, without that tree. A scalar is built as it is.
  enum class Kind { kAny, kScalar, kObject, kList, kText };
  struct Member {
    std::string_view key;
    const JsonShape* shape;
  };
  Kind kind = Kind::kAny;
  std::vector<Member> members;         // kObject
  const JsonShape* others = nullptr;   // kObject: the shape of members not named; null: skipped
  const JsonShape* element = nullptr;  // kList: the shape of each element; null: any value
  int stream = 0;                      // kList: above 0, the number its elements reach the sink under
  // A container of another kind than the shape asks for is built to this shape (a text shape
  // included); null: kept empty.
  const JsonShape* otherwise = nullptr;
};

// Any value, built whole; and a scalar, any container kept empty.
extern const JsonShape kAnyJson;
extern const JsonShape kScalarJson;
extern const JsonShape kTextJson;

// Receives the elements of streamed lists, in text order.
class JsonListSink {
 public:
  virtual ~JsonListSink() = default;
  // A value stands where a streamed list belongs: `list` says that it is an array, whose elements
  // follow; any other value is built in place as the shape says. A later member of the same name
  // replaces an earlier one, so this is where a sink forgets what an earlier one handed on.
  virtual void Begins(int stream, bool list) = 0;
  // An element begins; for a container, before anything inside it reaches the sink.
  virtual void ElementBegins(int /*stream*/) {}
  // The element is complete, built to the list's element shape.
  virtual void Element(int stream, nlohmann::json&& element) = 0;
};

// Parses one JSON value as nlohmann::json::parse does, building only what `shape` asks for and
// handing the elements of streamed lists to `sink`. Throws what parsing throws (with the same
// messages) and what the sink throws; a text nested deeper than kMaxJsonNesting throws before
// anything is built or handed on.
nlohmann::json ParseShaped(std::string_view text, const JsonShape& shape, JsonListSink& sink);
// The same of a text read from `in` from its current place to its end, twice (for the nesting
// bound, then for the value), so it never exists whole in memory. Requires: `in` can seek back to
// that place (a file). A read error throws.
nlohmann::json ParseShaped(std::istream& in, const JsonShape& shape, JsonListSink& sink);

// Whether `text` is one JSON value within kMaxJsonNesting, as ParseJson would find, with nothing of
// it built; the error is the one ParseJson gives.
Status CheckJson(std::string_view text);

// ParseShaped of a document whose top-level array member `key` is streamed: `started` runs when
// that array begins and each of its elements, built to `element_shape`, goes to `element` as soon as it is complete; the
// member is left out of the value returned. Any other value of that member (null, a string...)
// stays in the value returned, as does every other member and a document that is no object.
nlohmann::json ParseWithStreamedArray(std::string_view text, std::string_view key,
                                      const std::function<void()>& started,
                                      const std::function<void(nlohmann::json&&)>& element,
                                      const JsonShape& element_shape = kAnyJson);
nlohmann::json ParseWithStreamedArray(std::istream& in, std::string_view key, const std::function<void()>& started,
                                      const std::function<void(nlohmann::json&&)>& element,
                                      const JsonShape& element_shape = kAnyJson);

// Writes `head` and a list in the bytes of DumpIndented(document), where the document is `head`
// with its last member (which must be null) set to the array of the elements that `next` hands out
// one at a time (nothing after the last), or left null when the list is not `present`. Only one
// element's JSON exists at a time. Stops at the sink's first error.
Status DumpIndentedWithElements(const nlohmann::ordered_json& head, bool present,
                                const std::function<std::optional<nlohmann::ordered_json>()>& next,
                                const TextSink& sink);

// The text of DumpIndented(value) without its final newline, handed to `sink` in pieces, so a
// large value never exists whole as text; `indent`: spaces added in front of every line but the
// first (as when the value stands inside others). Stops at the sink's first error.
Status DumpIndentedTo(const nlohmann::ordered_json& value, const TextSink& sink, unsigned indent = 0);

// The same with the JSON of `items`, left null when absent.
template <class T>
Status DumpIndentedWithList(const nlohmann::ordered_json& head, const std::optional<std::vector<T>>& items,
                            const TextSink& sink) {
  std::size_t i = 0;
  return DumpIndentedWithElements(
      head, items.has_value(),
      [&]() -> std::optional<nlohmann::ordered_json> {
        if (i == items->size()) return std::nullopt;
        return nlohmann::ordered_json((*items)[i++]);
      },
      sink);
}

// The text that `produce` hands its sink, in one string.
inline std::string CollectText(const std::function<Status(const TextSink&)>& produce) {
  std::string out;
  (void)produce([&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

}  // namespace orvek::base
