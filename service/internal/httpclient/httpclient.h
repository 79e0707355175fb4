// The service's HTTP and HTTPS client: one libcurl transfer per request, with an overall time-out,
// a connect time-out and a stall time-out, cancellation through the caller's context, multipart
// bodies and streamed reply bodies. A Client holds only its options, so it can be shared freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace orvek::httpclient {

// The cap of a reply body collected in memory unless a client or a request names another: a reply
// that may be larger than this says so with a cap of its own.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1 << 20;

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. A part with a file name is a file part.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::string content_type;  // the part's Content-Type; none when empty
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. Headers libcurl would add on its own (Accept, Expect, a form Content-Type) are
  // left out unless named here.
  std::vector<Header> headers;
  // The request body, sent as is.
  std::optional<std::string> body;
  // When not empty: a multipart/form-data body with a random boundary, in this order; the
  // Content-Type header with the boundary is set by the client. `body` must then be empty.
  std::vector<MultipartPart> multipart;
  // Overrides the client's overall time-out for this request when above zero.
  std::chrono::milliseconds timeout{0};
  // Overrides the client's cap on a collected reply body for this request when above zero.
  std::size_t max_body_bytes = 0;
  // When both are above zero: the transfer fails once it has moved fewer than that many bytes a
  // second for the whole window (in place of the client's stall time-out), so a slow link goes on
  // and a dead one ends.
  std::size_t min_bytes_per_second = 0;
  std::chrono::seconds min_rate_window{0};
  // Receives the reply body in pieces instead of collecting it; returning false aborts the transfer.
  // Only called for the final reply (not for a redirect or an interim 1xx).
  std::function<bool(std::string_view chunk)> body_sink;
  // Called once with the final reply's status and headers, right before its first body byte is
  // handed on (not at all for a reply without a body); returning false aborts the transfer. Lets a
  // receiver decide what to do with a body before it comes.
  std::function<bool(int status, const std::vector<Header>& headers)> on_reply_head;
  // A reply whose status and headers arrived but whose body broke off (time-out, reset) is returned
  // with read_error set and the bytes that came, instead of as an error.
  bool partial_body_ok = false;
  // Extra libcurl settings for this transfer (authentication, TLS files); runs last.
  std::function<void(CURL*)> customize;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, in order
  std::string body;             // empty when a body_sink took it
  // Set only with partial_body_ok: why the body broke off.
  std::optional<base::Error> read_error;

  // The first header of that name (case-insensitive), or empty.
  std::string HeaderValue(std::string_view name) const;
};

struct Options {
  // Whole exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Connection set-up; zero means libcurl's default (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // The transfer fails when no byte moves for this long; zero means no such limit.
  std::chrono::milliseconds stall_timeout{0};
  // When both are above zero: the transfer fails once it has moved fewer than that many bytes a
  // second for the whole window, in place of the stall time-out (a request's own pair wins). A
  // trickle that never quite stalls ends too.
  std::size_t min_bytes_per_second = 0;
  std::chrono::seconds min_rate_window{0};
  // A collected reply body longer than this fails the exchange with "reply body too large (over N
  // bytes)" and nothing of it is returned. Bodies handed to a body_sink are the sink's to bound.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Follows up to 10 redirects (http and https only) when set; else a 3xx is the reply.
  bool follow_redirects = false;
};

class Client {
 public:
  explicit Client(Options options = {}) : options_(std::move(options)) {}

  // Runs one exchange and returns the reply, whatever its status. Errors are transport failures
  // only: '<Method> "<url without query>": <reason>', classified kCanceled or kDeadlineExceeded
  // when the context ended or a time-out passed. Blocks until the exchange ends; a canceled
  // context ends it within about a second.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// `url` without its query and fragment, for error texts and logs: queries may carry secrets.
std::string RedactURL(std::string_view url);

}  // namespace orvek::httpclient
