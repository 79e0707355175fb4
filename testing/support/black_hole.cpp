#include "support/black_hole.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvek {

BlackHole::BlackHole(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A fixed port may still hold connections of an earlier server waiting out their close. The HTTP
  // library's servers mark theirs SO_REUSEPORT only, and those let only such a socket bind the port.
  const int on = 1;
  if (fd_ >= 0 && port != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  // The kernel completes the handshakes of the backlog; nothing ever reads them.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 512) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("black hole: no loopback socket on port " + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
}

BlackHole::~BlackHole() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BlackHole::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace orvek
