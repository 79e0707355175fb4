// Text forms the service's log lines and state files share with their long-standing format:
// double-quoted strings with backslash escapes and durations such as "2m5s", "1.5s", "300ms".
#pragma once

#include <chrono>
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

// A duration the way the log lines print it: "0s", "1.5s", "2m5s", "1h0m3s", "300ms", "1.2µs",
// "15ns", with a leading "-" when negative; the fraction keeps no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvek::base
