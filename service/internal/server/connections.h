// The listener's connections. A connection waits for its request head on one watcher thread, off
// the workers, so a client that sends slowly (or not at all) costs a socket and a small buffer,
// never a worker; only a complete head goes to a worker, which answers the requests the connection
// has sent and hands it back to the watcher when it falls idle. Internal to the server component.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"

namespace httplib {
class Stream;
}

namespace orvek::server {

struct ConnectionLimits {
  // The whole request head must arrive within this, counted from the connection's start or, on a
  // kept-alive connection, from the first byte of the next request.
  std::chrono::milliseconds head_timeout{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{5000};
  // The longest wait for any one read of a body, and for any one write of an answer (a paused
  // video holds its range read open).
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{60000};
  // A body must arrive at this average rate once the grace has passed, so a client that trickles
  // its body can't hold a worker for long.
  std::chrono::milliseconds body_grace{10000};
  std::size_t body_min_bytes_per_second = 64u << 10;
  // A head larger than this is answered 431 and the connection closed.
  std::size_t max_head_bytes = 64u << 10;
  // Connections waiting for a head or idle; beyond it the one waiting longest is closed.
  std::size_t max_waiting = 512;
  // Requests answered at once; more wait their turn.
  std::size_t max_workers = 256;
  // Requests on one connection before it is closed.
  std::size_t max_requests = 100;
};

// What a request's handler knows of its connection. Only on the worker thread that serves it.
class RequestConnection {
 public:
  // Done once the client has closed its end (or the connection broke) while the request runs.
  virtual const base::Context& ClientGone() const = 0;
  // The connection is closed once this answer is written.
  virtual void CloseAfterAnswer() = 0;

 protected:
  ~RequestConnection() = default;
};

// The connection of the request the calling thread serves; null outside the listener's workers.
RequestConnection* CurrentRequestConnection();

class Connections {
 public:
  // Answers one request read from `stream`; `close` asks for the connection to close after it.
  // Sets `closed` when the client asked to close. False when the connection is to close.
  using ServeOne = std::function<bool(httplib::Stream& stream, bool close, bool& closed)>;

  Connections(ConnectionLimits limits, ServeOne serve);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes an accepted socket over; it is closed by this object.
  void Adopt(int fd);

  // Closes the connections that wait, lets the requests being answered finish (their connections
  // are closed after them) and blocks until they have. Later Adopts close the socket at once.
  void Shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvek::server
