#include "base/rawjson.h"

#include <nlohmann/json.hpp>

namespace orvek::base::rawjson {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// The index just past the string that starts at s[i] == '"'.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at s[i].
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && !IsBlank(s[i])) ++i;
  return i;
}

std::string_view Inner(std::string_view s, char open) {
  // A byte order mark before the value, as the parser allows.
  std::size_t b = SkipBlanks(s, s.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (b >= s.size() || s[b] != open) return {};
  std::size_t e = s.size();
  while (e > b && IsBlank(s[e - 1])) --e;
  if (e - b < 2) return {};
  return s.substr(b + 1, e - b - 2);
}

}  // namespace

std::vector<std::string_view> Elements(std::string_view array) {
  std::vector<std::string_view> out;
  const std::string_view inner = Inner(array, '[');
  std::size_t i = SkipBlanks(inner, 0);
  while (i < inner.size()) {
    const std::size_t end = SkipValue(inner, i);
    out.push_back(inner.substr(i, end - i));
    i = SkipBlanks(inner, end);
    if (i < inner.size() && inner[i] == ',') i = SkipBlanks(inner, i + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> out;
  const std::string_view inner = Inner(object, '{');
  std::size_t i = SkipBlanks(inner, 0);
  while (i < inner.size() && inner[i] == '"') {
    const std::size_t key_end = SkipString(inner, i);
    std::string key;
    try {
      key = nlohmann::json::parse(inner.substr(i, key_end - i)).get<std::string>();
    } catch (const std::exception&) {
      return out;
    }
    i = SkipBlanks(inner, key_end);
    if (i >= inner.size() || inner[i] != ':') return out;
    i = SkipBlanks(inner, i + 1);
    const std::size_t end = SkipValue(inner, i);
    out.emplace_back(std::move(key), inner.substr(i, end - i));
    i = SkipBlanks(inner, end);
    if (i < inner.size() && inner[i] == ',') i = SkipBlanks(inner, i + 1);
  }
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t end = SkipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!IsBlank(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace orvek::base::rawjson
