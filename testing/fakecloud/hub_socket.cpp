// The only user of Boost.Beast: the WebSocket protocol comes from the library, not from our code.
#include "fakecloud/hub_socket.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakecloud/url_parts.h"

namespace orvek::fakecloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

bool IsPing(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("type", nlohmann::json()) == "devices.ping";
}

}  // namespace

class WsSession;
class Splice;

// Everything below runs on the one I/O thread, except what takes `mu`.
struct HubSocket::Impl {
  // Declared first, so it goes last: pending handlers still own sessions while it shuts down.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<SocketConnection> records;
  std::map<int, std::shared_ptr<WsSession>> live;  // touched on the I/O thread only
  int http_port = 0;                               // where other connections are passed on; 0: none
  std::vector<std::weak_ptr<Splice>> splices;      // touched on the I/O thread only
  bool answer_pings = true;
  int next_id = 1;

  void Accept();
  template <class F>
  void Update(int id, F&& f) {
    {
      std::lock_guard lock(mu);
      for (auto& r : records) {
        if (r.id == id) f(r);
      }
    }
    cv.notify_all();
  }
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(HubSocket::Impl& hub, tcp::socket socket, int id) : hub_(hub), ws_(std::move(socket)), id_(id) {}

  void Accept(http::request<http::empty_body> req) {
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Closed(0);
      self->hub_.live[self->id_] = self;
      self->hub_.Update(self->id_, [](SocketConnection& r) { r.open = true; });
      self->Read();
    });
  }

  void Send(std::string text) {
    if (closing_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) WriteNext();
  }

  void Close(int code, std::string reason) {
    if (closing_) return;
    closing_ = true;
    close_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    hub_.Update(id_, [code](SocketConnection& r) {
      r.open = false;
      if (r.close_code == 0) r.close_code = code;
    });
    if (queue_.empty()) DoClose();
  }

  // Ends the connection without a closing handshake (the hub stops).
  void Drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Closed(ec == websocket::error::closed ? self->ws_.reason().code : 1006);
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      const bool binary = !self->ws_.got_text();
      if (!binary) {
        self->hub_.Update(self->id_, [&](SocketConnection& r) { r.received.push_back(text); });
        bool answer;
        {
          std::lock_guard lock(self->hub_.mu);
          answer = self->hub_.answer_pings;
        }
        if (answer && IsPing(text)) self->Send(R"({"type":"devices.pong"})");
      }
      self->Read();
    });
  }

  void WriteNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (ec) return;
                      if (!self->queue_.empty()) return self->WriteNext();
                      if (self->closing_) self->DoClose();
                    });
  }

  void DoClose() {
    ws_.async_close(close_,
                    [self = shared_from_this()](beast::error_code) { self->hub_.live.erase(self->id_); });
  }

  void Closed(int code) {
    hub_.live.erase(id_);
    hub_.Update(id_, [code](SocketConnection& r) {
      r.open = false;
      if (r.close_code == 0) r.close_code = code;
    });
  }

  HubSocket::Impl& hub_;
  websocket::stream<beast::tcp_stream> ws_;
  int id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  websocket::close_reason close_;
};

// A connection passed on unchanged to the HTTP server behind the hub's address: bytes both ways,
// the end of one direction handed on as a shutdown, an error ending both.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(tcp::socket client, net::io_context& ioc) : client_(std::move(client)), server_(ioc) {}

  // Connects to 127.0.0.1:`port` and sends `first` (what the client sent so far) ahead of the rest.
  void Start(int port, std::string first) {
    first_ = std::move(first);
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    server_.async_connect(to, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      net::async_write(self->server_, net::buffer(self->first_), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->Pump(self->client_, self->server_, self->up_);
        self->Pump(self->server_, self->client_, self->down_);
      });
    });
  }

  void Close() {
    beast::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
  }

 private:
  using Buffer = std::array<char, 16384>;

  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buf) {
    from.async_read_some(net::buffer(buf),
                         [self = shared_from_this(), &from, &to, &buf](beast::error_code ec, std::size_t n) {
                           if (ec == net::error::eof) {
                             beast::error_code ignored;
                             to.shutdown(tcp::socket::shutdown_send, ignored);
                             return;
                           }
                           if (ec) return self->Close();
                           net::async_write(to, net::buffer(buf.data(), n),
                                            [self, &from, &to, &buf](beast::error_code ec, std::size_t) {
                                              if (ec) return self->Close();
                                              self->Pump(from, to, buf);
                                            });
                         });
  }

  tcp::socket client_;
  tcp::socket server_;
  std::string first_;
  Buffer up_;
  Buffer down_;
};

// A new connection: an upgrade on /ws becomes a WsSession; anything else is passed on to the HTTP
// server behind this address when there is one, else answered 404.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HubSocket::Impl& hub, tcp::socket socket) : hub_(hub), socket_(std::move(socket)) {}

  void Run() {
    net::async_read_until(socket_, net::dynamic_buffer(head_, kMaxHead), "\r\n\r\n",
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (!ec) self->OnHead(n);
                          });
  }

 private:
  static constexpr std::size_t kMaxHead = 64 * 1024;

  void OnHead(std::size_t head_size) {
    http::request_parser<http::empty_body> parser;
    beast::error_code ec;
    parser.put(net::buffer(head_.data(), head_size), ec);
    if (ec || !parser.is_header_done()) return;
    http::request<http::empty_body> req = parser.release();
    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    if (path == "/ws" && websocket::is_upgrade(req)) {
      SocketConnection rec;
      rec.query = q == std::string::npos ? std::string() : target.substr(q + 1);
      rec.session = internal::QueryValue(rec.query, "session");
      rec.role = internal::QueryValue(rec.query, "role");
      rec.auth_token = internal::QueryValue(rec.query, "authToken");
      {
        std::lock_guard lock(hub_.mu);
        rec.id = hub_.next_id++;
        hub_.records.push_back(rec);
      }
      hub_.cv.notify_all();
      auto ws = std::make_shared<WsSession>(hub_, std::move(socket_), rec.id);
      ws->Accept(std::move(req));
      return;
    }
    if (hub_.http_port != 0) {
      auto splice = std::make_shared<Splice>(std::move(socket_), hub_.ioc);
      std::erase_if(hub_.splices, [](const std::weak_ptr<Splice>& s) { return s.expired(); });
      hub_.splices.push_back(splice);
      splice->Start(hub_.http_port, std::move(head_));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = "not found";
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      beast::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  HubSocket::Impl& hub_;
  tcp::socket socket_;
  std::string head_;  // the bytes read so far: the request head, perhaps more
};

void HubSocket::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpSession>(*this, std::move(socket))->Run();
    Accept();
  });
}

HubSocket::HubSocket() : impl_(std::make_unique<Impl>()) {}
HubSocket::~HubSocket() { Stop(); }

bool HubSocket::Start(int port, int http_port) {
  impl_->http_port = http_port;
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return false;
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return true;
}

void HubSocket::Stop() {
  if (!impl_->thread.joinable()) return;
  std::promise<void> dropped;
  net::post(impl_->ioc, [impl = impl_.get(), &dropped] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& [id, s] : impl->live) s->Drop();
    impl->live.clear();
    for (auto& weak : impl->splices) {
      if (auto s = weak.lock()) s->Close();
    }
    impl->splices.clear();
    dropped.set_value();
  });
  dropped.get_future().wait();
  impl_->ioc.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->records) r.open = false;
}

int HubSocket::port() const { return impl_->port; }
std::string HubSocket::URL() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }

std::vector<SocketConnection> HubSocket::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool HubSocket::WaitForConnections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->records.size() >= n; });
}

bool HubSocket::WaitForFrames(int id, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    for (const auto& r : impl_->records) {
      if (r.id == id) return r.received.size() >= n;
    }
    return false;
  });
}

namespace {

// The ids of the open connections `id` names (all open ones for 0).
std::vector<int> Targets(const std::vector<SocketConnection>& records, int id) {
  std::vector<int> out;
  for (const auto& r : records) {
    if (r.open && (id == 0 || r.id == id)) out.push_back(r.id);
  }
  return out;
}

}  // namespace

int HubSocket::Push(std::string text, int id) {
  std::vector<int> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets = Targets(impl_->records, id);
  }
  net::post(impl_->ioc, [impl = impl_.get(), targets, text = std::move(text)] {
    for (int t : targets) {
      if (auto it = impl->live.find(t); it != impl->live.end()) it->second->Send(text);
    }
  });
  return static_cast<int>(targets.size());
}

int HubSocket::Close(int code, std::string reason, int id) {
  std::vector<int> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets = Targets(impl_->records, id);
  }
  net::post(impl_->ioc, [impl = impl_.get(), targets, code, reason = std::move(reason)] {
    for (int t : targets) {
      if (auto it = impl->live.find(t); it != impl->live.end()) it->second->Close(code, reason);
    }
  });
  return static_cast<int>(targets.size());
}

void HubSocket::SetAnswerPings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = answer;
}

void HubSocket::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = true;
  std::erase_if(impl_->records, [](const SocketConnection& r) { return !r.open; });
}

struct SocketClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  int close_code = 0;
};

SocketClient::SocketClient() : impl_(std::make_unique<Impl>()) {}
SocketClient::~SocketClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

bool SocketClient::Connect(int port, const std::string& target) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return false;
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  return !ec;
}

bool SocketClient::Send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

std::optional<std::string> SocketClient::Receive(std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) {
      out = beast::buffers_to_string(impl_->buffer.data());
      impl_->buffer.consume(impl_->buffer.size());
    } else {
      impl_->close_code = ec == websocket::error::closed ? impl_->ws.reason().code : 1006;
    }
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!done) {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ioc.restart();
    impl_->ioc.run();
  }
  return out;
}

int SocketClient::close_code() const { return impl_->close_code; }

}  // namespace orvek::fakecloud
