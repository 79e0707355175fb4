#include "invoke_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvek::display {

namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(20);
  for (size_t w = 0; w < 4; ++w) {
    uint32_t v = (uint32_t{bytes[w * 4]} << 24) | (uint32_t{bytes[w * 4 + 1]} << 16) |
                 (uint32_t{bytes[w * 4 + 2]} << 8) | uint32_t{bytes[w * 4 + 3]};
    char digits[5];
    for (int i = 4; i >= 0; --i) {
      digits[i] = kZ85[v % 85];
      v /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a key no command could be trusted; the supervisor starts the program again.
      std::fputs("cannot read random bytes for the invoke key\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return z85_encode(bytes);
}

}  // namespace orvek::display
