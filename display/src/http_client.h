// The shell's blocking HTTP client: a new connection for every request, connect time-out 30 s and no
// read time-out (the local service may take as long as it needs), no proxy. A request may set a
// stall limit instead: it fails once nothing has moved for that long. An answer's body is read up
// to a cap; a longer one is an error and nothing of it is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace orvek::display {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Supplies the next bytes of a streamed request body. Returns the count written into buf (0 only at
// the end), or an error text that aborts the request.
using BodySource = std::function<std::expected<size_t, std::string>(char* buf, size_t cap)>;

// What the service answers the shell (a window layout, an upload's record) is small.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};                  // used when `source` is empty
  BodySource source{};                 // streamed body of exactly `source_size` bytes
  uint64_t source_size = 0;
  bool read_body = true;  // false: the answer's body is discarded
  size_t max_body_bytes = kMaxAnswerBytes;
  std::chrono::seconds stall_limit{0};  // 0: none
};

// On a transport failure the error is the client's text; an answer body over the request's cap is
// "answer too large (over N bytes)". An error of the body source is returned as it is.
std::expected<HttpResponse, std::string> http_send(const HttpRequest& req);

// Call once before any thread is started.
void http_global_init();

}  // namespace orvek::display
