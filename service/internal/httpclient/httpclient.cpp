#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace orvek::httpclient {
namespace {

using base::EqualFold;
using base::TrimView;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// "Get", "Post", "Delete": the method as error texts name it.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

// Loopback is never sent through a proxy; other hosts follow the usual proxy variables.
std::string NoProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* request = nullptr;
  std::size_t max_body = 0;
  Response response;
  bool headers_done = false;  // the header block of a final (non-1xx) reply ended
  int header_status = 0;
  bool too_large = false;
  bool sink_stopped = false;
  bool head_reported = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim 1xx): only the last one counts.
    t->response.headers.clear();
    t->headers_done = false;
    t->header_status = 0;
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    int status = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    t->header_status = status;
    return line.size();
  }
  if (TrimView(line).empty()) {
    if (t->header_status >= 200) t->headers_done = true;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(TrimView(line.substr(0, colon))), std::string(TrimView(line.substr(colon + 1)))});
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head_reported) {
    t->head_reported = true;
    if (t->request->on_reply_head && !t->request->on_reply_head(t->header_status, t->response.headers)) {
      t->sink_stopped = true;
      return 0;
    }
  }
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  std::string& body = t->response.body;
  if (body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  // Grown by doubling, but never past the cap: a body near the cap must not cost twice the cap.
  if (body.capacity() < body.size() + n)
    body.reserve(std::min(t->max_body, std::max(body.size() + n, 2 * body.capacity())));
  body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  GlobalInit();
  const std::string what = fmt::format("{} \"{}\"", MethodTitle(request.method), RedactURL(request.url));
  if (auto err = ctx.Err())
    return std::unexpected(base::Error::Wrapping(fmt::format("{}: {}", what, *err), *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(base::Errorf("{}: cannot start a transfer", what));
  CURL* h = easy.get();

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  t.max_body = request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(timeout));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  }
  if (request.min_bytes_per_second > 0 && request.min_rate_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.min_bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.min_rate_window.count()));
  } else if (options_.min_bytes_per_second > 0 && options_.min_rate_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.min_bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.min_rate_window.count()));
  } else if (options_.stall_timeout.count() > 0) {
    const long secs = static_cast<long>((options_.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  curl_slist* raw_list = nullptr;
  for (const auto& hd : request.headers) {
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // Keep libcurl's own additions off the wire: the caller decides every header it sends.
  if (!HasHeader(request.headers, "Accept")) raw_list = curl_slist_append(raw_list, "Accept:");
  if (!HasHeader(request.headers, "Expect")) raw_list = curl_slist_append(raw_list, "Expect:");

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = request.method;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!HasHeader(request.headers, "Content-Type")) raw_list = curl_slist_append(raw_list, "Content-Type:");
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (request.customize) request.customize(h);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  if (rc == CURLE_OK) return std::move(t.response);

  std::string reason = errbuf[0] ? std::string(TrimView(errbuf)) : curl_easy_strerror(rc);
  base::Error err(fmt::format("{}: {}", what, reason));
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    const base::Error cause = ctx.Err().value_or(base::CanceledError());
    err = base::Error::Wrapping(fmt::format("{}: {}", what, cause), cause);
  } else if (t.too_large) {
    err = base::Error(fmt::format("{}: reply body too large (over {} bytes)", what, t.max_body));
  } else if (t.sink_stopped) {
    err = base::Error(fmt::format("{}: body receiver stopped the transfer", what));
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    err.WithKind(base::ErrorKind::kDeadlineExceeded);
  }
  if (request.partial_body_ok && t.headers_done && !t.too_large && !t.sink_stopped && status >= 200) {
    t.response.read_error = std::move(err);
    return std::move(t.response);
  }
  return std::unexpected(std::move(err));
}

}  // namespace orvek::httpclient
