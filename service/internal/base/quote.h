// Values quoted for log lines, error texts and state files: double-quoted strings with backslash
// escapes, and text from outside with its control characters and stray bytes escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek::base {

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and
// bytes that are not valid UTF-8 as \xNN, non-printable characters as \uNNNN or \UNNNNNNNN;
// printable characters (letters, marks, digits, punctuation, symbols and the ASCII blank) stay as
// they are. Used wherever a message format prints a value "%q".
std::string Quote(std::string_view s);

// `s` with its ASCII control characters written as escapes (\n, \r, \t, else \xNN), and bytes that
// are not part of a valid UTF-8 character as \xNN, everything else unchanged: text from a request
// or a damaged file can't break a log line in two, forge one or put raw bytes in it.
std::string EscapeControl(std::string_view s);

// Bytes of the valid UTF-8 character starting at s[i] (1 for ASCII), or 0 when the bytes there are
// not one (a stray or cut byte, an overlong form, a surrogate, a value above U+10FFFF).
std::size_t Utf8CharLength(std::string_view s, std::size_t i);

}  // namespace orvek::base
