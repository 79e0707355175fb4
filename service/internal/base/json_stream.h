// JSON documents with one long list, read and written an element at a time: the state files that
// list every item of a playlist would otherwise exist as a whole tree beside their records and
// their text. Include this only in .cpp files: it pulls in the whole JSON library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/error.h"

namespace orvek::base {

// Parses one JSON value, like nlohmann::json::parse, except for the array member `key` of the
// top-level object: `started` runs when that array begins and each of its elements goes to
// `element` as soon as it is complete, and the member is left out of the value returned. Any other
// value of that member (null, a string...) stays in the value returned. Throws what parsing throws
// and what the callbacks throw; a value nested deeper than kMaxJsonNesting throws before anything is
// built.
nlohmann::json ParseWithStreamedArray(std::string_view text, std::string_view key,
                                      const std::function<void()>& started,
                                      const std::function<void(nlohmann::json&&)>& element);

// Writes `head` and a list in the bytes of DumpIndented(document), where the document is `head`
// with its last member (which must be null) set to the array of the elements that `next` hands out
// one at a time (nothing after the last), or left null when the list is not `present`. Only one
// element's JSON exists at a time. Stops at the sink's first error.
Status DumpIndentedWithElements(const nlohmann::ordered_json& head, bool present,
                                const std::function<std::optional<nlohmann::ordered_json>()>& next,
                                const TextSink& sink);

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
