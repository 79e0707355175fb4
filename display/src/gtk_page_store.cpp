#include "gtk_page_store.h"

#include <sstream>
#include <string_view>

#include "bridge.h"
#include "page_policy.h"

namespace orvek::display {
namespace {

std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},       {".txt", "text/plain"},
      {".map", "application/json"}, {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(std::string(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* req) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void on_stored_page_request(WebKitURISchemeRequest* req, gpointer data) {
  const auto& policies = *static_cast<const PagePolicies*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (uri.rfind(std::string(kStoredOrigin) + "/", 0) != 0) return finish_not_found(req);
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  if (!decoded) return finish_not_found(req);
  std::string path = decoded;
  g_free(decoded);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";
  for (std::string_view bad : {"/../", "/./", "//"}) {
    if (path.find(bad) != std::string::npos) return finish_not_found(req);
  }
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) return finish_not_found(req);

  GBytes* bytes =
      g_resources_lookup_data(("/orvek/app" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return finish_not_found(req);
  const std::string mime = mime_for(path);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (mime == "text/html") {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string rel = path.substr(1);
    auto it = policies.find(rel);
    std::string policy_template = it != policies.end() ? it->second : build_policy("", {}, false);
    PolicedPage page = fill_style_nonce(policy_template, std::string_view(data, size));
    g_bytes_unref(bytes);
    auto* body = new std::string(std::move(page.body));
    bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
  }
  const gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(
      resp, (mime + (mime.rfind("text/", 0) == 0 ? "; charset=utf-8" : "")).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

std::optional<PagePolicies> load_page_policies() {
  GBytes* b = g_resources_lookup_data("/orvek/policies.tsv", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!b) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  std::istringstream in(std::string(data, size));
  g_bytes_unref(b);
  PagePolicies out;
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

void register_stored_pages(WebKitWebContext* web, const PagePolicies& policies) {
  webkit_web_context_register_uri_scheme(web, kStoredScheme, on_stored_page_request,
                                         const_cast<PagePolicies*>(&policies), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kStoredScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kStoredScheme);
}

}  // namespace orvek::display
