#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

#include "meterdlms/dlmsreader/media.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using namespace std::chrono;

// Polls `fd` for `events` and an event descriptor that the context's stop sets. 1: ready,
// 0: time-out, -1: the context ended, -2: poll failed (errno set).
int PollWithContext(const base::Context& ctx, int fd, short events, int wake_fd, milliseconds timeout) {
  if (ctx.Done()) return -1;
  std::stop_callback on_stop(ctx.token(), [wake_fd] {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  const auto end = steady_clock::now() + timeout;
  while (true) {
    if (ctx.Done()) return -1;
    const auto left = duration_cast<milliseconds>(end - steady_clock::now());
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (fds[1].revents) return -1;
    if (fds[0].revents) return 1;
    if (n == 0) return 0;
  }
}

base::Error ContextError(const base::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return base::CanceledError();
}

class TcpMedia final : public Media {
 public:
  TcpMedia(int fd, int wake_fd, std::string address)
      : fd_(fd), wake_fd_(wake_fd), address_(std::move(address)) {}
  ~TcpMedia() override { (void)Close(); }

  base::Status Send(const base::Context& ctx, dlms::ByteSpan bytes, milliseconds timeout) override {
    if (fd_ < 0) return std::unexpected(base::Error("use of closed network connection"));
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write", errno);
      const int r = PollWithContext(ctx, fd_, POLLOUT, wake_fd_, timeout);
      if (r == -1) return std::unexpected(ContextError(ctx));
      if (r == -2) return Fail("write", errno);
      if (r == 0) return std::unexpected(base::Errorf("write tcp {}: i/o timeout", address_));
    }
    return {};
  }

  base::Result<dlms::Bytes> Receive(const base::Context& ctx, milliseconds wait) override {
    if (fd_ < 0) return std::unexpected(base::Error("use of closed network connection"));
    const int r = PollWithContext(ctx, fd_, POLLIN, wake_fd_, wait);
    if (r == -1) return std::unexpected(ContextError(ctx));
    if (r == -2) return std::unexpected(Fail("read", errno).error());
    if (r == 0) return dlms::Bytes{};
    uint8_t buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) return dlms::Bytes(buf, buf + n);
      if (n == 0)
        return std::unexpected(base::Errorf("read tcp {}: the gateway closed the connection", address_));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return dlms::Bytes{};
      return std::unexpected(Fail("read", errno).error());
    }
  }

  bool IsOpen() const override { return fd_ >= 0; }

  base::Status Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    const int err = errno;
    ::close(wake_fd_);
    fd_ = wake_fd_ = -1;
    if (rc != 0) return Fail("close", err);
    return {};
  }

 private:
  base::Status Fail(const char* op, int err) const {
    return std::unexpected(base::Errorf("{} tcp {}: {}", op, address_, base::ErrnoText(err)));
  }

  int fd_;
  int wake_fd_;
  std::string address_;
};

}  // namespace

base::Result<std::unique_ptr<Media>> DialTcp(const base::Context& ctx, const std::string& host, int port,
                                             milliseconds timeout) {
  const std::string address = host + ":" + std::to_string(port);
  const auto fail = [&](std::string_view what) {
    return std::unexpected(base::Errorf("dial tcp {}: {}", address, what));
  };
  if (ctx.Done()) return std::unexpected(ContextError(ctx));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(base::ErrnoText(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(fd);
    return fail(base::ErrnoText(err));
  }
  auto media = std::make_unique<TcpMedia>(fd, wake_fd, address);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(std::string("connect: ") + base::ErrnoText(errno));
    const int r = PollWithContext(ctx, fd, POLLOUT, wake_fd, timeout);
    if (r == -1) return std::unexpected(ContextError(ctx));
    if (r == -2) return fail(base::ErrnoText(errno));
    if (r == 0) return fail("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(std::string("connect: ") + base::ErrnoText(err));
  }
  return std::unique_ptr<Media>(std::move(media));
}

}  // namespace orvek::meterdlms::dlmsreader
