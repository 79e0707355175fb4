// The byte link to the meter: a TCP connection to the serial-to-TCP gateway. The session owns it
// and is its only user; every wait is bounded and ends early when the run's context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dlms/bytes.h"

namespace orvek::meterdlms::dlmsreader {

class Media {
 public:
  virtual ~Media() = default;
  // Sends every byte within `timeout`; fails on a broken connection or when `ctx` ends.
  virtual base::Status Send(const base::Context& ctx, dlms::ByteSpan bytes,
                            std::chrono::milliseconds timeout) = 0;
  // Waits up to `wait` for bytes and returns what arrived: empty when nothing did. Fails when the
  // gateway closed the connection, on a socket error, and with the context's error when `ctx` ends.
  virtual base::Result<dlms::Bytes> Receive(const base::Context& ctx, std::chrono::milliseconds wait) = 0;
  virtual bool IsOpen() const = 0;
  // Closes the connection; later calls do nothing.
  virtual base::Status Close() = 0;
};

// Opens a connection to host:port within `timeout`.
using Dialer = std::function<base::Result<std::unique_ptr<Media>>(
    const base::Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout)>;

// TCP over IPv4. Errors read "dial tcp <host>:<port>: connect: connection refused",
// "dial tcp <host>:<port>: i/o timeout" and the like. The name lookup is not bounded by `timeout`.
base::Result<std::unique_ptr<Media>> DialTcp(const base::Context& ctx, const std::string& host, int port,
                                             std::chrono::milliseconds timeout);

}  // namespace orvek::meterdlms::dlmsreader
