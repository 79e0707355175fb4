#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvek {

int FreeLoopbackPort() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(sock);
  return ntohs(addr.sin_port);
}

TakenLoopbackAddress::TakenLoopbackAddress() : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(sock_, 1);
  socklen_t len = sizeof addr;
  ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
  where_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TakenLoopbackAddress::~TakenLoopbackAddress() { ::close(sock_); }

}  // namespace orvek
