// What every route handler of the local API works with: the request as routed (path wildcards,
// query, body readers) and the answer forms all routes share. Internal to the server component;
// it pulls in the HTTP and JSON libraries.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "server/router.h"

namespace orvek::server {

// JSON request bodies above this size are refused as "invalid json".
inline constexpr std::size_t kMaxJsonBody = 8u << 20;
// JSON request bodies nested deeper than this are refused as "invalid json" while they arrive: far
// deeper than any document the routes take, and each level costs the parser a container.
inline constexpr int kMaxJsonDepth = 512;
// A refused body up to this size is still read (and dropped), so the client sees the answer.
inline constexpr std::size_t kMaxDrain = 64u << 20;

// One request on its way through a handler.
class Call {
 public:
  Call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
       Router::Vars vars, base::Context ctx)
      : req(req), res(res), ctx(std::move(ctx)), reader_(reader), vars_(std::move(vars)) {}

  const httplib::Request& req;
  httplib::Response& res;
  // Ends when the client hangs up (unless the route's work outlives its client) or the server
  // stops serving.
  const base::Context ctx;

  const std::string& method() const { return req.method; }
  // The unescaped value of the path wildcard `name` ("" when the route has none of that name).
  std::string Var(std::string_view name) const;
  // The first value of the query key, unescaped ("" when missing).
  std::string Query(const std::string& key) const;
  std::string Header(const std::string& name) const { return req.get_header_value(name); }

  // True when the request announces a body (a length above zero, or chunked).
  bool HasBody() const;

  // Reads the whole body into `out`, refusing more than `limit` bytes. False when the body is
  // larger, `accept` (given each piece as it arrives) refused it, or the connection broke. A refused
  // body is read to its end (up to kMaxDrain) and dropped.
  bool ReadBody(std::string& out, std::size_t limit,
                const std::function<bool(std::string_view piece)>& accept = nullptr);

  // Reads the whole body but keeps only its first `limit` bytes in `out`; the rest is dropped. False
  // when the connection broke or the body is beyond what is drained at all (kMaxDrain).
  bool ReadBodyPrefix(std::string& out, std::size_t limit);

  // Reads a multipart/form-data body part by part. False when the body is not such a form, is
  // malformed, or a callback refused.
  bool ReadMultipart(const httplib::MultipartContentHeader& on_part, const httplib::ContentReceiver& on_data);

  // Whether the body was read to its end (or there was none).
  bool body_consumed() const { return body_consumed_ || !HasBody(); }

  // Set when the request's work grew the heap a lot (a large JSON body parsed), so the frame gives
  // the memory back once the answer is made.
  bool large_parse = false;

 private:
  const httplib::ContentReader* reader_;
  Router::Vars vars_;
  bool body_consumed_ = false;
};

// Decodes the first JSON value of the body (text after it is ignored; keys the record lacks are
// ignored). Errors (all answered 400 "invalid json" by the routes): no body, a body over
// kMaxJsonBody, a value nested deeper than kMaxJsonDepth, text that is not JSON.
base::Result<nlohmann::json> ReadJSON(Call& call, std::size_t limit = kMaxJsonBody);

// ReadJSON converted to T with its from_json; a member of the wrong type is an error too.
template <class T>
base::Result<T> ReadJSONAs(Call& call, std::size_t limit = kMaxJsonBody) {
  auto j = ReadJSON(call, limit);
  if (!j) return std::unexpected(j.error());
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}

// Answers 200 with the value as JSON indented by two spaces plus a newline; "<", ">" and "&" (and
// U+2028, U+2029) inside strings written as \u escapes.
void WriteJSON(httplib::Response& res, const nlohmann::ordered_json& value);
void WriteJSON(httplib::Response& res, const nlohmann::json& value);
// Answers `status` with the compact object {"error": message} plus a newline.
void WriteError(httplib::Response& res, int status, std::string_view message);
// Answers 404 with the plain text "404 page not found".
void WriteNotFound(httplib::Response& res);
// Answers 405 with the plain text "Method Not Allowed" and the Allow header.
void WriteMethodNotAllowed(httplib::Response& res, std::string_view allow);
// Answers `status` (204 for event sinks, 202 for actions run after the reply) without a body.
void WriteEmpty(httplib::Response& res, int status);
// Answers 301 to `location`.
void WriteRedirect(httplib::Response& res, const std::string& location);

// JSON text with the HTML-significant characters escaped, as WriteJSON sends it.
std::string EscapeHTMLInJSON(std::string text);

}  // namespace orvek::server
