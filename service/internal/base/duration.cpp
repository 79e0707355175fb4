#include "base/duration.h"

#include <cstdint>

namespace orvek::base {
namespace {

// Appends ".ddd" for v's fraction of 10^prec with trailing zeros dropped; returns v / 10^prec.
std::uint64_t Frac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Unsigned negation handles the most negative value too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u < 1'000ULL) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, out = "\xC2\xB5s";  // µs
    } else {
      prec = 6, out = "ms";
    }
    u = Frac(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = Frac(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace orvek::base
