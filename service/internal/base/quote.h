// Values quoted for log lines, error texts and state files: double-quoted strings with backslash
// escapes, and text from outside with its control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and
// bytes that are not valid UTF-8 as \xNN, non-printable characters as \uNNNN or \UNNNNNNNN;
// printable characters (letters, marks, digits, punctuation, symbols and the ASCII blank) stay as
// they are. Used wherever a message format prints a value "%q".
std::string Quote(std::string_view s);

// `s` with its ASCII control characters written as escapes (\n, \r, \t, else \xNN) and
// everything else unchanged, so text from a request can't break a log line in two or forge one.
std::string EscapeControl(std::string_view s);

}  // namespace orvek::base
