// The text helpers every component shares: trimming the ASCII blanks (space, tab, line breaks,
// vertical tab, form feed) that texts from files, the cloud and requests carry around their values,
// and ASCII case folding for names, schemes, headers and MIME types. None depends on the locale;
// bytes outside ASCII pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

inline std::string_view TrimView(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with A-Z made a-z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// `s` with a-z made A-Z.
inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

// Whether `a` and `b` are equal when A-Z and a-z count as the same.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace orvek::base
