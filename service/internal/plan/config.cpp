#include "plan/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace orvek::plan {
namespace {

using base::Trim;

std::shared_ptr<const std::string> ObjectText(std::string text) {
  if (text.size() <= 2) return nullptr;  // "{}"
  return std::make_shared<const std::string>(std::move(text));
}

nlohmann::json::type_error NotAnObject(std::string_view type) {
  return nlohmann::json::type_error::create(302, std::string("config must be an object, but is ") + std::string(type),
                                            static_cast<const nlohmann::json*>(nullptr));
}

}  // namespace

Config::Config(const nlohmann::json& object) {
  if (object.is_null()) return;
  if (auto raw = base::RawJsonText(object)) {
    if (raw->empty() || raw->front() != '{') throw NotAnObject("array");
    text_ = ObjectText(std::string(*raw));
    return;
  }
  if (!object.is_object()) throw NotAnObject(object.type_name());
  // A tree's keys are sorted already.
  text_ = ObjectText(base::DumpCompact(object));
}

Config Config::FromText(std::string_view text) {
  struct NoSink : base::JsonListSink {
    void Begins(int, bool) override {}
    void Element(int, nlohmann::json&&) override {}
  } sink;
  try {
    const nlohmann::json value = base::ParseShaped(text, base::kTextJson, sink);
    auto raw = base::RawJsonText(value);
    if (!raw || raw->front() != '{') return {};
    Config out;
    out.text_ = ObjectText(std::string(*raw));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

bool Config::empty() const { return !text_; }

std::optional<std::string_view> Config::Member(std::string_view key) const {
  if (!text_) return std::nullopt;
  for (const auto& [name, value] : base::rawjson::Members(*text_)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

bool Config::Has(std::string_view key) const { return Member(key).has_value(); }

void Config::Set(std::string_view key, std::optional<std::string> value_text) {
  // A new text: other copies keep the one they saw. The keys stay in the tree's order.
  auto members = text_ ? base::rawjson::Members(*text_) : std::vector<std::pair<std::string, std::string_view>>();
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  const bool found = at != members.end() && at->first == key;
  if (!value_text) {
    if (found) members.erase(at);
  } else if (found) {
    at->second = *value_text;
  } else {
    members.insert(at, {std::string(key), *value_text});
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out.append(base::DumpCompact(nlohmann::json(name))).append(":").append(value);
  }
  text_ = ObjectText(out + "}");
}

void Config::SetString(std::string_view key, std::string_view value) {
  Set(key, base::DumpCompact(nlohmann::json(value)));
}

void Config::SetInt(std::string_view key, long long value) { Set(key, std::to_string(value)); }

void Config::Erase(std::string_view key) {
  if (Has(key)) Set(key, std::nullopt);
}

std::string Config::Compact() const { return text_ ? *text_ : std::string("{}"); }

nlohmann::ordered_json Config::Raw() const { return base::RawJson<nlohmann::ordered_json>(Compact()); }

const base::JsonShape& ItemShape() {
  using Kind = base::JsonShape::Kind;
  static const base::JsonShape* const item = [] {
    static base::JsonShape shape{.kind = Kind::kObject, .others = &base::kAnyJson, .otherwise = &base::kAnyJson};
    static const base::JsonShape nested{.kind = Kind::kList, .element = &shape, .otherwise = &base::kAnyJson};
    shape.members = {{"config", &base::kTextJson}, {"nestedItems", &nested}};
    return &shape;
  }();
  return *item;
}

bool operator==(const Config& a, const Config& b) {
  if (a.text_ == b.text_) return true;
  return a.text_ && b.text_ && *a.text_ == *b.text_;
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out by the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    int a = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    auto int_len = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

std::string ValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return {};
    case nlohmann::json::value_t::string:
      return Trim(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The cloud's numbers are doubles; an integer reads as the double it stands for.
      return FormatFloatG(value.get<double>());
    default:
      return Trim(base::DumpCompact(value));
  }
}

std::string ConfigString(const Config& config, std::string_view key) {
  auto value = config.Member(key);
  if (!value || value->empty()) return {};
  // A container's compact text is its text already; only a scalar is read.
  if (value->front() == '{' || value->front() == '[') return Trim(*value);
  auto parsed = base::ParseJson(*value);
  return parsed ? ValueText(*parsed) : std::string();
}

std::string ConfigStringAny(const Config& config, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto v = ConfigString(config, key);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace orvek::plan
