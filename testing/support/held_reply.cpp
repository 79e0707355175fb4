#include "support/held_reply.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvek {
namespace {

// The bytes waiting unread in the receive queue of the loopback socket on `local_port` connected
// to `remote_port`, from /proc/net/tcp; -1 when there is no such socket.
long UnreadBytes(int local_port, int remote_port) {
  std::ifstream in("/proc/net/tcp");
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues;
    fields >> slot >> loc >> rem >> state >> queues;
    if (loc != local || rem != remote) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

HeldReply::HeldReply(int status, std::string body_start) : status_(status), body_start_(std::move(body_start)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("held reply: no loopback socket: ") + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HeldReply::~HeldReply() {
  stop_ = true;
  thread_.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

std::string HeldReply::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool HeldReply::HeadTaken(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return delivered_; });
}

void HeldReply::Serve() {
  while (!stop_) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conns_.push_back(c);
    // The request's head, up to its blank line.
    std::string request;
    char buf[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{.fd = c, .events = POLLIN, .revents = 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Reply\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" +
                              body_start_;
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) continue;
    // Taken once the client's side has acknowledged every byte sent and the client has read them
    // from its socket.
    while (!stop_) {
      int unacked = 0;
      if (::ioctl(c, SIOCOUTQ, &unacked) != 0 || unacked == 0) break;
      ::poll(nullptr, 0, 5);
    }
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
      while (!stop_ && UnreadBytes(ntohs(peer.sin_port), port_) != 0) ::poll(nullptr, 0, 5);
    }
    std::lock_guard lock(mu_);
    delivered_ = true;
    cv_.notify_all();
  }
}

}  // namespace orvek
