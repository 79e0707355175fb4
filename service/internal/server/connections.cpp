#include "server/connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <httplib.h>

#include "base/log.h"
#include "server/task_queue.h"

namespace orvek::server {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;

constexpr std::size_t kReadChunk = 16u << 10;
constexpr std::uint64_t kWakeId = 0;

thread_local RequestConnection* current_connection = nullptr;

// Milliseconds from now until `until`, rounded up so a wait never ends just short of it.
int MillisUntil(Time until) {
  const auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events` or `until` passes. The revents, or 0 on time-out, -1 on
// failure.
int WaitFor(int fd, short events, Time until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MillisUntil(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

// Empty lines before a request line are skipped, as HTTP allows (a client may send a line break
// after a body).
void SkipBlankLines(std::string& buf, std::size_t& pos) {
  while (pos < buf.size() && (buf[pos] == '\r' || buf[pos] == '\n')) ++pos;
  if (pos == buf.size()) {
    buf.clear();
    pos = 0;
  }
}

// The length of the request head at the start of `data`, up to and including its blank line;
// npos while it is incomplete.
std::size_t HeadLength(std::string_view data) {
  const std::size_t crlf = data.find("\r\n\r\n");
  const std::size_t lf = data.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                  lf == std::string_view::npos ? lf : lf + 2);
}

bool HeadComplete(std::string_view data) { return HeadLength(data) != std::string_view::npos; }

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 36\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large\n";

}  // namespace

RequestConnection* CurrentRequestConnection() { return current_connection; }

namespace {

// One client connection: its socket, what has been read of it and not yet used, and the request
// being answered on it. The fields marked "watcher" are guarded by Impl::mu; the others belong to
// the worker that serves the connection while it is active.
class Conn final : public httplib::Stream, public RequestConnection {
 public:
  Conn(int fd, std::uint64_t id, const ConnectionLimits& limits) : fd(fd), id(id), limits_(limits) {}

  const int fd;
  const std::uint64_t id;
  std::string buf;
  std::size_t pos = 0;

  // Watcher.
  bool active = false;
  bool idle = false;
  bool eof = false;      // the client closed its end before the request went to a worker
  bool hung_up = false;  // the client closed its end while a request ran
  Time deadline{};
  base::ContextWithCancel gone = base::WithCancel(base::Background());

  // Worker.
  Time request_start{};
  std::uint64_t body_bytes = 0;
  bool close_after = false;
  std::size_t served = 0;

  std::string_view Unread() const { return std::string_view(buf).substr(pos); }

  // httplib::Stream
  bool is_readable() const override {
    if (pos < buf.size()) return true;
    const int r = WaitFor(fd, POLLIN, SteadyClock::now() + limits_.read_timeout);
    return r > 0 && (r & POLLIN);
  }

  bool is_writable() const override {
    const int r = WaitFor(fd, POLLOUT, SteadyClock::now() + limits_.write_timeout);
    return r > 0 && !(r & (POLLERR | POLLHUP));
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos < buf.size()) return TakeBuffered(ptr, size);
    buf.clear();
    pos = 0;
    for (;;) {
      // A body read must keep up the minimum average rate once the grace has passed.
      const Time rate_deadline =
          request_start + limits_.body_grace +
          std::chrono::milliseconds(body_bytes * 1000 /
                                    std::max<std::size_t>(1, limits_.body_min_bytes_per_second));
      const Time now = SteadyClock::now();
      if (now >= rate_deadline) return -1;
      const int r = WaitFor(fd, POLLIN, std::min(now + limits_.read_timeout, rate_deadline));
      if (r <= 0) return -1;
      buf.resize(kReadChunk);
      const ssize_t n = ::recv(fd, buf.data(), kReadChunk, 0);
      if (n < 0) {
        buf.clear();
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      buf.resize(static_cast<std::size_t>(n));
      if (n == 0) return 0;
      body_bytes += static_cast<std::uint64_t>(n);
      return TakeBuffered(ptr, size);
    }
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t off = 0;
    while (off < size) {
      const ssize_t n = ::send(fd, ptr + off, size - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int r = WaitFor(fd, POLLOUT, SteadyClock::now() + limits_.write_timeout);
        if (r <= 0 || (r & POLLERR)) return -1;
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  using httplib::Stream::write;

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd, false, ip, port); }
  int socket() const override { return fd; }

  // RequestConnection
  const base::Context& ClientGone() const override { return gone.ctx; }
  void CloseAfterAnswer() override { close_after = true; }

 private:
  ssize_t TakeBuffered(char* ptr, std::size_t size) {
    const std::size_t n = std::min(size, buf.size() - pos);
    std::memcpy(ptr, buf.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  }

  const ConnectionLimits& limits_;
};

}  // namespace

struct Connections::Impl : std::enable_shared_from_this<Impl> {
  Impl(ConnectionLimits limits, ServeOne serve)
      : limits(limits), serve(std::move(serve)), workers(limits.max_workers) {}

  const ConnectionLimits limits;
  const ServeOne serve;
  GrowingTaskQueue workers;
  int ep = -1;
  int wake = -1;
  std::thread watcher;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;  // Requires: mu held.
  std::set<std::pair<Time, std::uint64_t>> waiting;                // by deadline; Requires: mu held.
  std::uint64_t next_id = 1;                                       // Requires: mu held.

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Requires: mu held.
  void CloseLocked(const std::shared_ptr<Conn>& conn) {
    if (!conn->active) waiting.erase({conn->deadline, conn->id});
    ::epoll_ctl(ep, EPOLL_CTL_DEL, conn->fd, nullptr);
    ::close(conn->fd);
    conns.erase(conn->id);
  }

  // Requires: mu held.
  void SetWaiting(const std::shared_ptr<Conn>& conn, Time deadline) {
    if (!conn->active) waiting.erase({conn->deadline, conn->id});
    conn->active = false;
    conn->deadline = deadline;
    waiting.insert({deadline, conn->id});
  }

  // Requires: mu held. Closes the connections that have waited longest while there are too many.
  void Evict() {
    while (waiting.size() > limits.max_waiting) {
      auto it = conns.find(waiting.begin()->second);
      if (it == conns.end()) {
        waiting.erase(waiting.begin());
        continue;
      }
      CloseLocked(std::shared_ptr<Conn>(it->second));
    }
  }

  void Adopt(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int yes = 1;
    // Headers and body leave in separate writes; without this each small answer waits for the
    // client's delayed acknowledgement.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Conn>(fd, next_id++, limits);
    conns.emplace(conn->id, conn);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = conn->id;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    SetWaiting(conn, SteadyClock::now() + limits.head_timeout);
    Evict();
    Wake();
  }

  // Requires: mu held. Reads what the client has sent; a complete head goes to a worker.
  void ReadHead(const std::shared_ptr<Conn>& conn) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (conn->idle) {
          // The next request has begun: its head has the head time-out from now.
          conn->idle = false;
          SetWaiting(conn, SteadyClock::now() + limits.head_timeout);
        }
        conn->buf.append(chunk, static_cast<std::size_t>(n));
        if (conn->Unread().size() > limits.max_head_bytes) break;
        continue;
      }
      if (n == 0) {
        conn->eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      CloseLocked(conn);
      return;
    }
    SkipBlankLines(conn->buf, conn->pos);
    const std::size_t head = HeadLength(conn->Unread());
    if (head != std::string_view::npos && head <= limits.max_head_bytes) return Activate(conn);
    if (head != std::string_view::npos || conn->Unread().size() > limits.max_head_bytes) {
      (void)::send(conn->fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (!conn->eof) {
      return;
    }
    CloseLocked(conn);
  }

  // Requires: mu held. Hands the connection, whose head is complete, to a worker; from then on the
  // watcher only looks out for the client hanging up.
  void Activate(const std::shared_ptr<Conn>& conn) {
    waiting.erase({conn->deadline, conn->id});
    conn->active = true;
    epoll_event ev{};
    ev.events = (conn->eof ? 0u : EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.u64 = conn->id;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, conn->fd, &ev);
    workers.enqueue([self = shared_from_this(), conn] { self->Run(conn); });
  }

  // Requires: mu held. Back to waiting for the next request.
  void Park(const std::shared_ptr<Conn>& conn) {
    conn->idle = conn->buf.empty();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = conn->id;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, conn->fd, &ev);
    SetWaiting(conn, SteadyClock::now() + (conn->idle ? limits.idle_timeout : limits.head_timeout));
    Evict();
    Wake();
  }

  // On a worker: answers the requests the connection holds, then parks or closes it.
  void Run(const std::shared_ptr<Conn>& conn) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        conn->gone = base::WithCancel(base::Background());
        if (conn->hung_up) conn->gone.cancel();
      }
      conn->request_start = SteadyClock::now();
      conn->body_bytes = 0;
      conn->close_after = false;
      ++conn->served;
      const bool last = conn->served >= limits.max_requests || conn->eof || stopping;
      bool closed = false;
      current_connection = conn.get();
      bool ok = false;
      try {
        ok = serve(*conn, last, closed);
      } catch (const std::exception& e) {
        base::Logf("http: serving a request: {}", e.what());
      }
      current_connection = nullptr;
      const bool keep = ok && !closed && !last && !conn->close_after;

      std::lock_guard lock(mu);
      if (!keep || conn->hung_up || stopping) return CloseLocked(conn);
      conn->buf.erase(0, conn->pos);
      conn->pos = 0;
      SkipBlankLines(conn->buf, conn->pos);
      if (!HeadComplete(conn->Unread())) return Park(conn);
      // A request sent behind the last one (pipelined) is answered at once.
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = conn->id;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, conn->fd, &ev);
    }
  }

  void Watch() {
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (!waiting.empty()) timeout = MillisUntil(waiting.begin()->first);
      }
      const int n = ::epoll_wait(ep, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        base::Logf("http: connection watcher: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          std::uint64_t count = 0;
          (void)!::read(wake, &count, sizeof count);
          continue;
        }
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        std::shared_ptr<Conn> conn = it->second;
        if (conn->active) {
          // The client hung up while its request runs: the request's work is called off.
          conn->hung_up = true;
          conn->gone.cancel();
          continue;
        }
        ReadHead(conn);
      }
      const Time now = SteadyClock::now();
      while (!waiting.empty() && waiting.begin()->first <= now) {
        auto it = conns.find(waiting.begin()->second);
        if (it == conns.end()) {
          waiting.erase(waiting.begin());
          continue;
        }
        CloseLocked(std::shared_ptr<Conn>(it->second));
      }
    }
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu);
      if (!stopping.exchange(true)) {
        std::vector<std::shared_ptr<Conn>> idle;
        for (auto& [id, conn] : conns) {
          if (!conn->active) idle.push_back(conn);
        }
        for (auto& conn : idle) CloseLocked(conn);
      }
      Wake();
    }
    if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
    // The requests being answered finish; their connections close after them.
    workers.shutdown();
  }
};

Connections::Connections(ConnectionLimits limits, ServeOne serve)
    : impl_(std::make_shared<Impl>(limits, std::move(serve))) {
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->wake, &ev);
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

Connections::~Connections() {
  impl_->Shutdown();
  std::lock_guard lock(impl_->mu);
  while (!impl_->conns.empty()) impl_->CloseLocked(std::shared_ptr<Conn>(impl_->conns.begin()->second));
  ::close(impl_->ep);
  ::close(impl_->wake);
}

void Connections::Adopt(int fd) { impl_->Adopt(fd); }

void Connections::Shutdown() { impl_->Shutdown(); }

}  // namespace orvek::server
