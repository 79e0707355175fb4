// The local HTTP API: its record and routes (Server) and the listener that serves them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace orvek::server {

// The local API's record, made once by the service body.
class Server {
 public:
  // `display_dir`: the display web folder served under /display/ (empty: none).
  explicit Server(std::string display_dir);

  const std::string& display_dir() const { return display_dir_; }

  // Registers every route on `http`. Called once, before the listener serves.
  void Handler(httplib::Server& http);

 private:
  std::string display_dir_;
};

// The HTTP listener: bound first, so a taken address is known before any other start-up work;
// then served on a thread of the caller's choosing; shut down gracefully.
class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The server to register routes on.
  httplib::Server& http();

  // Binds "host:port" (an empty host means every interface; port 0 picks a free one).
  // Error: "listen tcp <addr>: bind: address already in use" and the like.
  base::Status Bind(std::string_view addr);
  // The bound port (after Bind).
  int port() const { return port_; }

  // Serves until Shutdown. Returns success after a shutdown, else the serving error.
  base::Status Serve();

  // Stops accepting, lets open requests finish and closes idle connections; gives up when `ctx`
  // ends first and returns its error. Safe to call from any thread, before or during Serve.
  base::Status Shutdown(const base::Context& ctx);

 private:
  struct State;
  std::unique_ptr<httplib::Server> http_;
  std::shared_ptr<State> state_;
  std::string addr_;
  int port_ = 0;
};

}  // namespace orvek::server
