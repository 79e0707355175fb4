#include "http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace orvek::display {
namespace {

struct Transfer {
  const HttpRequest* req = nullptr;
  std::string* out = nullptr;
  std::optional<std::string> source_error;
  uint64_t sent = 0;
  bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->req->read_body) return size * n;
  if (t->out->size() + size * n > t->req->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->out->append(data, size * n);
  return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t cap = size * n;
  uint64_t left = t->req->source_size - t->sent;
  if (left == 0) return 0;
  if (cap > left) cap = static_cast<size_t>(left);
  auto got = t->req->source(buf, cap);
  if (!got) {
    t->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    // The file shrank while it was sent: the declared length can no longer be met.
    t->source_error = "cannot read file: file changed while it was read";
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  return *got;
}

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::expected<HttpResponse, std::string> http_send(const HttpRequest& req) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot create HTTP client");
  CURL* h = curl.get();
  HttpResponse resp;
  Transfer t{&req, &resp.body, std::nullopt, 0, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.stall_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_limit.count()));
  }

  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // A large body must not wait for a "100 Continue" the service may never send.
  headers = curl_slist_append(headers, "Expect:");
  // A request without a body claims no form content.
  if (req.method != "GET" && !req.source && req.body.empty() && req.headers.empty()) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.source) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.source_size));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (t.source_error) return std::unexpected(*t.source_error);
  if (t.too_large)
    return std::unexpected(fmt::format("answer too large (over {} bytes)", req.max_body_bytes));
  if (rc != CURLE_OK)
    return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace orvek::display
