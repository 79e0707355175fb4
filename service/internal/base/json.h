// JSON text for state files and answers, and decoding that reports errors instead of throwing.
// Include this only in .cpp files: it pulls in the whole JSON library.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvek::base {

// Indented by two spaces per level, with a newline at the end: the form of every shared state
// file. Text that is not valid UTF-8 is written with U+FFFD in its place; this never throws.
std::string DumpIndented(const nlohmann::json& j);
std::string DumpIndented(const nlohmann::ordered_json& j);
// One line without blanks or a trailing newline (diagnostics markers, error answers, JSON lines).
std::string DumpCompact(const nlohmann::json& j);
std::string DumpCompact(const nlohmann::ordered_json& j);

// A JSON text standing in a tree as it is (a binary value of its own subtype, which no parser
// gives): every dumper here writes the text in place, compact, where the value stands. So a large
// value read as text (see JsonShape::Kind::kText) is written again without ever being a tree.
inline constexpr std::uint8_t kRawJsonSubtype = 0x4a;
template <class Json>
Json RawJson(std::string_view text) {
  return Json::binary(typename Json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}
// The text of a RawJson value; null for any other value.
template <class Json>
std::optional<std::string_view> RawJsonText(const Json& v) {
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != kRawJsonSubtype)
    return std::nullopt;
  const auto& bytes = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Writes `v` as dump(indent) does (-1: compact), RawJson values as their text, to `write`;
// `current`: the indent of the line the value starts on.
void DumpWithRawJson(const nlohmann::json& v, const std::function<void(std::string_view)>& write, int indent,
                     unsigned current = 0);
void DumpWithRawJson(const nlohmann::ordered_json& v, const std::function<void(std::string_view)>& write,
                     int indent, unsigned current = 0);
// Whether `v` holds a RawJson value anywhere.
bool HoldsRawJson(const nlohmann::json& v);
bool HoldsRawJson(const nlohmann::ordered_json& v);

// How deep a parsed value may nest (each object and array counts one level). Far more than any
// document of the cloud, the hub, the release feed or our state files holds, and shallow enough
// that every walk over a parsed value (dumps, copies, record decoders) stays clear of the stack's end.
inline constexpr int kMaxJsonNesting = 64;

// Follows how deep brackets outside strings nest in a text, piece by piece as it arrives. Every byte
// counts, wherever it stands: what a parser skips or stops at (a byte order mark, blanks, a second
// value, a byte it refuses) never ends the count, so no parser reading the same text can build a
// value nested deeper than the scan saw. A closing bracket too many never takes the depth below 0.
class JsonNestingScan {
 public:
  explicit JsonNestingScan(int max_nesting) : max_nesting_(max_nesting) {}

  // False once the text so far nests deeper than the limit (and from then on).
  bool Feed(std::string_view piece);

 private:
  const int max_nesting_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool too_deep_ = false;
};

// The nesting bound's error, "json nested deeper than N levels", unless `text` nests no deeper than
// `max_nesting`.
Status CheckJsonNesting(std::string_view text, int max_nesting = kMaxJsonNesting);
// The same of the text from `in`'s place to its end, read in pieces; `in` is put back at that place.
// A read error is an error. Requires: `in` can seek (a file).
Status CheckJsonNesting(std::istream& in, int max_nesting = kMaxJsonNesting);

// Parses exactly one JSON value (blanks around it allowed). A value nested deeper than
// `max_nesting` is an error, found before anything is built. Never throws; the error says where
// the text went wrong.
Result<nlohmann::json> ParseJson(std::string_view text, int max_nesting = kMaxJsonNesting);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, int max_nesting = kMaxJsonNesting);
// The same of the text from `in`'s place to its end, never held whole (see CheckJsonNesting).
Result<nlohmann::ordered_json> ParseOrderedJson(std::istream& in, int max_nesting = kMaxJsonNesting);

// Parses `text` and converts it with T's from_json. Every exception of the parse or of from_json
// becomes the error, so a record of the wrong shape is a value, never a crash.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return parsed->template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("{}", e.what()));
  }
}

// For from_json functions: reads member `key` into `out` when present and not null, leaving `out`
// as it was otherwise (missing members keep their defaults). A member of the wrong type, or a
// value that is not an object, throws.
template <class Json, class T>
void ReadMember(const Json& j, const char* key, T& out) {
  if (!j.is_object())
    throw Json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// For to_json functions: writes `value` under `key` only when it is not empty (the records leave
// such keys out).
template <class Json, class T>
void PutIfNotEmpty(Json& j, const char* key, const T& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace orvek::base
