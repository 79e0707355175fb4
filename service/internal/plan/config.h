// A media object's configuration as it travels from the cloud through the desired-content list
// into the plan: a JSON object whose values may be of any JSON type. Only a few keys mean something
// to the service; the rest pass through to the display untouched.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvek::plan {

// Keys in sorted order (the order in which the files have always carried them). Copies share the
// object until one of them is changed. An empty object and no configuration are the same thing:
// both are left out of the files.
class Config {
 public:
  Config() = default;
  // From a JSON object; null gives the empty configuration. Any other JSON type throws
  // nlohmann::json::type_error, as a from_json does.
  explicit Config(const nlohmann::json& object);

  bool empty() const;
  bool Has(std::string_view key) const;
  // Sets `key` to a JSON string.
  void SetString(std::string_view key, std::string_view value);
  // Sets `key` to an integer.
  void SetInt(std::string_view key, long long value);
  void Erase(std::string_view key);

  // The object (an empty one when there is none). Include <nlohmann/json.hpp> to use it.
  const nlohmann::json& json() const;
  // Compact JSON text with sorted keys; "{}" when empty.
  std::string Compact() const;

  friend bool operator==(const Config& a, const Config& b);

 private:
  nlohmann::json& Mutable();
  std::shared_ptr<const nlohmann::json> object_;  // null: empty
};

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
