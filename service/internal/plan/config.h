// A media object's configuration as it travels from the cloud through the desired-content list
// into the plan: a JSON object whose values may be of any JSON type. Only a few keys mean something
// to the service; the rest pass through to the display untouched.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvek::base {
struct JsonShape;
}

namespace orvek::plan {

// Held as its compact JSON text with keys sorted at every level (the form the files have always
// carried), never as a tree: a configuration may hold megabytes of deeply nested values that the
// service only passes on, and a tree of them takes dozens of times the room of their text. Copies
// share the text. An empty object and no configuration are the same thing: both are left out of
// the files.
class Config {
 public:
  Config() = default;
  // From a JSON object, or the RawJson text a reader of the text shape gave (base/json.h); null
  // gives the empty configuration. Any other JSON type throws nlohmann::json::type_error, as a
  // from_json does.
  explicit Config(const nlohmann::json& object);
  // From a JSON text, read without building it; any text that is not one JSON object within the
  // nesting bound gives the empty configuration.
  static Config FromText(std::string_view text);

  bool empty() const;
  bool Has(std::string_view key) const;
  // The value under `key` as its compact text; null when there is none.
  std::optional<std::string_view> Member(std::string_view key) const;
  // Sets `key` to a JSON string.
  void SetString(std::string_view key, std::string_view value);
  // Sets `key` to an integer.
  void SetInt(std::string_view key, long long value);
  void Erase(std::string_view key);

  // Compact JSON text with sorted keys; "{}" when empty.
  std::string Compact() const;
  // The object as a RawJson value for a document's tree, which the dumpers write as its text.
  nlohmann::ordered_json Raw() const;

  friend bool operator==(const Config& a, const Config& b);

 private:
  // Sets `key` to the JSON text `value_text`, or erases it when there is none.
  void Set(std::string_view key, std::optional<std::string> value_text);
  std::shared_ptr<const std::string> text_;  // null: empty
};

// The shape of an item of the plan or the desired-content list for ParseShaped: its "config" read
// as text, its "nestedItems" items of the same shape, any other member built whole.
const base::JsonShape& ItemShape();

// The configuration value under `key` as text: missing key or null gives ""; a string its text
// trimmed; a boolean "true"/"false"; a number in the fewest digits that read back to the same
// double, in exponent form when the decimal exponent is below -4 or 6 and above ("1e+06"); an
// array or object its compact JSON text. Trimmed in every case.
std::string ConfigString(const Config& config, std::string_view key);
// The first non-empty ConfigString of `keys`, in order.
std::string ConfigStringAny(const Config& config, std::initializer_list<std::string_view> keys);

// The text form ConfigString gives one JSON value (for post lists and other raw records).
std::string ValueText(const nlohmann::json& value);

// `v` in the shortest form that reads back to the same double, switching to exponent form when the
// decimal exponent is below -4 or at least 6, with at least two exponent digits: 12 -> "12",
// 1000000 -> "1e+06", 0.00001 -> "1e-05", 1.5 -> "1.5".
std::string FormatFloatG(double v);

}  // namespace orvek::plan
