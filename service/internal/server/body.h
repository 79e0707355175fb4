// Members of JSON request bodies, read the way the routes' records decode them: a missing member or
// null keeps its default; a member of another JSON type, or a body that is not an object, throws
// std::invalid_argument (the route answers "invalid json"). Internal to the server component.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace orvek::server::body {

inline const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw std::invalid_argument("body is not an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline void Text(const nlohmann::json& j, const char* key, std::string& out) {
  if (const auto* m = Member(j, key)) {
    if (!m->is_string()) throw std::invalid_argument(std::string(key) + ": not a string");
    out = m->get<std::string>();
  }
}

inline void Bool(const nlohmann::json& j, const char* key, bool& out) {
  if (const auto* m = Member(j, key)) {
    if (!m->is_boolean()) throw std::invalid_argument(std::string(key) + ": not a bool");
    out = m->get<bool>();
  }
}

// Whole numbers only (2.5 and "2" are refused), within the range of T.
template <class T>
void Int(const nlohmann::json& j, const char* key, T& out) {
  const auto* m = Member(j, key);
  if (!m) return;
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      throw std::invalid_argument(std::string(key) + ": out of range");
    out = static_cast<T>(v);
  } else if (m->is_number_integer()) {
    const auto v = m->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      throw std::invalid_argument(std::string(key) + ": out of range");
    out = static_cast<T>(v);
  } else {
    throw std::invalid_argument(std::string(key) + ": not an integer");
  }
}

// An object whose values are all texts.
inline void TextMap(const nlohmann::json& j, const char* key, std::map<std::string, std::string>& out) {
  const auto* m = Member(j, key);
  if (!m) return;
  if (!m->is_object()) throw std::invalid_argument(std::string(key) + ": not an object");
  std::map<std::string, std::string> values;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_null()) {
      values[it.key()];
      continue;
    }
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + ": a value is not a string");
    values[it.key()] = it->get<std::string>();
  }
  out = std::move(values);
}

// Reads the JSON body and hands it to `read`; false when the body does not decode or `read`
// throws.
template <class Read>
bool Decode(Call& call, Read&& read) {
  auto j = ReadJSON(call);
  if (!j) return false;
  try {
    read(*j);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace orvek::server::body
