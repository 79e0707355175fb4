#include "plan/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvek::plan {
namespace {

const nlohmann::json& EmptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

using base::Trim;

}  // namespace

Config::Config(const nlohmann::json& object) {
  if (object.is_null()) return;
  if (!object.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("config must be an object, but is ") + object.type_name(), &object);
  }
  if (!object.empty()) object_ = std::make_shared<const nlohmann::json>(object);
}

bool Config::empty() const { return !object_ || object_->empty(); }

bool Config::Has(std::string_view key) const { return object_ && object_->contains(key); }

nlohmann::json& Config::Mutable() {
  // Copy on write: other copies keep the object they saw.
  auto fresh = std::make_shared<nlohmann::json>(object_ ? *object_ : nlohmann::json::object());
  nlohmann::json& ref = *fresh;
  object_ = std::move(fresh);
  return ref;
}

void Config::SetString(std::string_view key, std::string_view value) {
  Mutable()[std::string(key)] = std::string(value);
}

void Config::SetInt(std::string_view key, long long value) { Mutable()[std::string(key)] = value; }

void Config::Erase(std::string_view key) {
  if (!Has(key)) return;
  Mutable().erase(std::string(key));
  if (object_->empty()) object_.reset();
}

const nlohmann::json& Config::json() const { return object_ ? *object_ : EmptyObject(); }

std::string Config::Compact() const { return base::DumpCompact(json()); }

bool operator==(const Config& a, const Config& b) { return a.json() == b.json(); }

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
  const auto& obj = config.json();
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return ValueText(*it);
}

std::string ConfigStringAny(const Config& config, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto v = ConfigString(config, key);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace orvek::plan
