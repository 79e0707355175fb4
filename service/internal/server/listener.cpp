#include "server/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/clock.h"
#include "server/connections.h"

namespace orvek::server {
namespace {

// Rebinding right after a restart is fine (TIME_WAIT); sharing a port with another process is not,
// so no SO_REUSEPORT.
void ListenerSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

struct HostPort {
  std::string host;
  int port = 0;
};

// A character of a host name or IPv4 address; with `bracketed`, of an IPv6 address and its zone.
bool HostChar(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '.' || c == '-' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(base::Errorf("address {}: {}", addr, why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  for (char c : host) {
    if (!HostChar(c, bracketed)) return fail("invalid host");
  }
  if (port.empty() || port.size() > 5) return fail("invalid port");
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return fail("invalid port");
  return HostPort{std::string(host), p};
}

bool LoopbackSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// Every address `host` names is on the loopback interface. An empty host means every interface; a
// name that does not resolve is left to the bind to report.
bool LoopbackOnly(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &result) != 0) return true;
  bool loopback = true;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) loopback = loopback && LoopbackSockaddr(ai->ai_addr);
  ::freeaddrinfo(result);
  return loopback;
}

// Binds a throw-away socket the way the server will, to learn why a bind fails.
int ProbeBind(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &result);
  if (rc != 0) return rc < 0 ? rc : -rc;  // negative: a resolver error (the EAI_ codes are negative)
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      err = errno;
      continue;
    }
    ListenerSocketOptions(sock);
    if (::bind(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::close(sock);
      err = 0;
      break;
    }
    err = errno;
    ::close(sock);
  }
  ::freeaddrinfo(result);
  return err;
}

}  // namespace

base::Status CheckListenAddress(std::string_view addr) {
  if (auto hp = SplitHostPort(addr); !hp) return std::unexpected(hp.error());
  return {};
}

struct HttpListener::State {
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown_requested = false;
  bool serving = false;
  bool done = false;
  std::atomic<bool> stopped{false};
};

// Accepted sockets are handed over at once, on the accepting thread: the connections decide when a
// request is ready for a worker.
class InlineTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The library's server with access to its listening socket, whose backlog is raised after binding,
// and with its connections served by ours: the library parses each request and writes its answer,
// ours own the sockets, their time-outs and their keep-alive.
class HttpListener::Http : public httplib::Server {
 public:
  int listening_socket() const { return svr_sock_; }
  void set_connections(Connections* connections) { connections_ = connections; }
  bool ServeOne(httplib::Stream& stream, bool close, bool& closed) {
    return process_request(stream, close, closed, nullptr);
  }

 private:
  bool process_and_close_socket(int sock) override {
    connections_->Adopt(sock);
    return true;
  }

  Connections* connections_ = nullptr;
};

HttpListener::HttpListener() : HttpListener(ConnectionLimits{}) {}

HttpListener::HttpListener(const ConnectionLimits& limits)
    : http_(std::make_unique<Http>()), state_(std::make_shared<State>()) {
  http_->set_socket_options(ListenerSocketOptions);
  http_->set_tcp_nodelay(true);
  // What the Keep-Alive answer header announces; the connections keep to it.
  http_->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  http_->set_keep_alive_max_count(limits.max_requests);
  http_->new_task_queue = [] { return new InlineTaskQueue(); };
  connections_ = std::make_unique<Connections>(
      limits, [http = http_.get()](httplib::Stream& stream, bool close, bool& closed) {
        return http->ServeOne(stream, close, closed);
      });
  http_->set_connections(connections_.get());
}

HttpListener::~HttpListener() = default;

httplib::Server& HttpListener::http() { return *http_; }

base::Status HttpListener::Bind(std::string_view addr, bool allow_non_loopback) {
  addr_ = std::string(addr);
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(base::Wrap(fmt::format("listen tcp {}", addr), hp.error()));
  // The API asks for no login: anyone who reaches the port may use it.
  if (!allow_non_loopback && !LoopbackOnly(hp->host))
    return std::unexpected(
        base::Errorf("listen tcp {}: not a loopback address (the local API listens on loopback only unless "
                     "-allow-non-loopback is given)",
                     addr));
  const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  if (hp->port == 0) {
    port_ = http_->bind_to_any_port(host);
  } else if (http_->bind_to_port(host, hp->port)) {
    port_ = hp->port;
  }
  if (port_ > 0) {
    // The library listens with a backlog of 5; a burst of page requests needs more.
    ::listen(http_->listening_socket(), SOMAXCONN);
    return {};
  }
  int err = ProbeBind(*hp);
  if (err < 0) {
    return std::unexpected(base::Errorf("listen tcp {}: lookup {}: the name could not be resolved ({})", addr,
                                        hp->host, gai_strerror(err)));
  }
  if (err == 0) err = EADDRINUSE;  // taken between the two attempts
  return std::unexpected(
      base::Wrap(fmt::format("listen tcp {}", addr), base::Error::FromErrno("bind", "", err)));
}

base::Status HttpListener::Serve() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutdown_requested) return {};
    state_->serving = true;
  }
  bool ok = http_->listen_after_bind();
  // No more connections come; the idle ones close and the requests being answered finish.
  connections_->Shutdown();
  std::lock_guard lock(state_->mu);
  state_->done = true;
  state_->cv.notify_all();
  if (!ok && !state_->shutdown_requested)
    return std::unexpected(base::Errorf("serve {}: listener failed", addr_));
  return {};
}

base::Status HttpListener::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(state_->mu);
    state_->shutdown_requested = true;
    if (!state_->serving) return {};
  }
  // The server runs from a moment after Serve starts; stop it once it does (only once: a second
  // stop of the library's server is not allowed).
  for (;;) {
    if (!state_->stopped.load() && http_->is_running() && !state_->stopped.exchange(true)) http_->stop();
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->done; })) return {};
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
}

}  // namespace orvek::server
