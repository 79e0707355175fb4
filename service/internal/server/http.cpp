#include "server/http.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <spanstream>

#include "base/json.h"

namespace orvek::server {

namespace {

// The announced Content-Length; nothing when there is none or it does not parse.
std::optional<unsigned long long> AnnouncedLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string len = req.get_header_value("Content-Length");
  unsigned long long announced = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), announced);
  if (ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  return announced;
}

// False for a Content-Length that does not parse or announces more than is ever drained: such a
// body is refused before a byte of it is read.
bool AnnouncedLengthDrainable(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return true;
  auto announced = AnnouncedLength(req);
  return announced && *announced <= kMaxDrain;
}

}  // namespace

std::string Call::Var(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

std::string Call::Query(const std::string& key) const {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool Call::HasBody() const {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

bool Call::ReadBody(std::string& out, std::size_t limit,
                    const std::function<bool(std::string_view)>& accept) {
  out.clear();
  if (!HasBody()) return true;
  if (!reader_) return false;
  // A body over the limit is read to its end and dropped, so the client gets the answer instead
  // of a reset connection; beyond kMaxDrain the connection is closed instead.
  if (!AnnouncedLengthDrainable(req)) return false;
  // Room for the whole body at once, not twice its size as doubling would leave.
  if (auto announced = AnnouncedLength(req); announced && *announced <= limit) out.reserve(*announced);
  bool too_large = false;
  std::size_t seen = 0;
  const bool ok = (*reader_)([&](const char* data, std::size_t n) {
    seen += n;
    if (seen > kMaxDrain) return false;
    if (too_large || out.size() + n > limit || (accept && !accept(std::string_view(data, n)))) {
      too_large = true;
      std::string().swap(out);
      return true;
    }
    out.append(data, n);
    return true;
  });
  body_consumed_ = ok;
  if (too_large) out.clear();
  return ok && !too_large;
}

bool Call::ReadBodyPrefix(std::string& out, std::size_t limit) {
  out.clear();
  if (!HasBody()) return true;
  if (!reader_) return false;
  if (!AnnouncedLengthDrainable(req)) return false;
  std::size_t seen = 0;
  const bool ok = (*reader_)([&](const char* data, std::size_t n) {
    seen += n;
    if (seen > kMaxDrain) return false;
    if (out.size() < limit) out.append(data, std::min(n, limit - out.size()));
    return true;
  });
  body_consumed_ = ok;
  return ok;
}

bool Call::ReadMultipart(const httplib::MultipartContentHeader& on_part,
                         const httplib::ContentReceiver& on_data) {
  if (!reader_ || !req.is_multipart_form_data()) return false;
  const bool ok = (*reader_)(on_part, on_data);
  body_consumed_ = ok;
  return ok;
}

namespace {

// A parse of a body this large grows the heap enough to give the memory back afterwards.
constexpr std::size_t kLargeParse = 1u << 20;

}  // namespace

base::Result<nlohmann::json> ReadJSON(Call& call, std::size_t limit) {
  std::string body;
  base::JsonNestingScan nesting(kMaxJsonDepth);
  if (!call.ReadBody(body, limit, [&](std::string_view piece) { return nesting.Feed(piece); }))
    return std::unexpected(base::Error("request body too large, too deeply nested or unreadable"));
  if (body.size() >= kLargeParse) call.large_parse = true;
  // The first value counts; what follows it is not looked at. Read in place, not copied.
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  return j;
}

std::string EscapeHTMLInJSON(std::string text) {
  // These bytes only ever occur inside JSON strings, so the whole text can be rewritten.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void WriteJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.status = 200;
  res.set_content(EscapeHTMLInJSON(base::DumpIndented(value)), "application/json");
}

void WriteJSON(httplib::Response& res, const nlohmann::json& value) {
  res.status = 200;
  res.set_content(EscapeHTMLInJSON(base::DumpIndented(value)), "application/json");
}

void WriteError(httplib::Response& res, int status, std::string_view message) {
  nlohmann::ordered_json j = {{"error", std::string(message)}};
  res.status = status;
  res.set_content(EscapeHTMLInJSON(base::DumpCompact(j)) + "\n", "application/json");
}

void WriteNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void WriteMethodNotAllowed(httplib::Response& res, std::string_view allow) {
  res.status = 405;
  res.set_header("Allow", std::string(allow));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
}

void WriteEmpty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void WriteRedirect(httplib::Response& res, const std::string& location) {
  res.status = 301;
  res.set_header("Location", location);
  res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
}

}  // namespace orvek::server
