// The frame every route shares: request checks, cross-origin headers, routing and the answers for
// paths no route takes.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "base/log.h"
#include "base/loopback.h"
#include "base/text.h"
#include "buildconfig/buildconfig.h"
#include "playerapi/playerapi.h"
#include "server/connections.h"
#include "server/http.h"
#include "server/on_air.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static_files.h"
#include "server/tasks.h"
#include "supervisor/supervisor.h"

namespace orvek::server {
namespace {

// The service's default port, whose origins are allowed whatever port is bound (the display
// program grants its command rights to them).
constexpr int kDefaultPort = 4700;
// The origin of the display program's stored pages.
constexpr std::string_view kStoredPagesOrigin = "orvek://app";

using base::Lower;

// The name of a Host header ("[::1]:4700" gives "::1"), lower-cased; nothing when it is malformed.
std::optional<std::string> HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return Lower(host.substr(1, close - 1));
  }
  return Lower(host.substr(0, host.rfind(':')));
}

// The Host header names this machine's loopback interface or the very address the request came in
// on (any port), or is absent. A page of another site that reaches the port through a name of its
// own (DNS rebinding) brings neither.
bool HostAllowed(std::string_view host, const std::string& local_addr) {
  if (host.empty()) return true;
  auto name = HostName(host);
  if (!name) return false;
  if (base::IsLoopbackHost(*name)) return true;
  std::string local = Lower(local_addr);
  if (local.rfind("::ffff:", 0) == 0 && local.find('.') != std::string::npos) local = local.substr(7);
  return !local.empty() && *name == local;
}

bool AllowedOrigin(std::string_view origin, int local_port) {
  if (origin == kStoredPagesOrigin) return true;
  for (int port : {kDefaultPort, local_port}) {
    if (port <= 0) continue;
    const std::string p = ":" + std::to_string(port);
    if (origin == "http://127.0.0.1" + p || origin == "http://localhost" + p || origin == "http://[::1]" + p)
      return true;
  }
  return false;
}

// A request a page of another site made the browser send: a foreign Origin, or, where the browser
// sends no Origin (an <img> tag, a link), its word that the request crosses sites. Callers outside
// a browser (the native shell, tools) send neither.
bool CrossSite(const httplib::Request& req) {
  if (req.has_header("Origin")) return !AllowedOrigin(req.get_header_value("Origin"), req.local_port);
  const std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
  return !site.empty() && site != "same-origin" && site != "none";
}

bool ChangesState(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

std::string RawPath(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

Server::Server(Deps deps)
    : deps_(std::move(deps)), life_(base::WithCancel(base::Background())), tasks_(std::make_shared<Tasks>()) {
  playerapi::Cooldown* cooldown = deps_.cooldown;
  on_air_ = std::make_shared<OnAirReporter>(OnAirReporter::Options{
      .clock = deps_.clock,
      .cooldown_active = [cooldown] { return cooldown ? cooldown->Active() : playerapi::CooldownActive(); },
      .client =
          [factory = deps_.player_api, cooldown](std::string_view base_url, std::string token) {
            if (factory) return factory(base_url, std::move(token));
            playerapi::Client client = playerapi::New(base_url, std::move(token));
            client.cooldown = cooldown;
            return client;
          }});
}

Server::~Server() {
  // Reports still running give up their cloud calls; none outlives the server.
  life_.cancel();
  tasks_->Wait();
}

void Server::CancelRequests() { life_.cancel(); }

void Server::WaitTasks() { tasks_->Wait(); }

bool Server::DisplayHung() const {
  return deps_.display_hung ? deps_.display_hung() : supervisor::DisplayUIHung();
}

void Server::Handler(httplib::Server& http) {
  const bool non_production = buildconfig::Load().IsNonProd();
  std::string display_dir = deps_.display_dir;
  const bool has_display = display_dir.find_first_not_of(" \t\r\n") != std::string::npos;
  router_ = std::make_unique<Router>();
  for (const RouteRow& row : RouteTable()) {
    if (!row.handler) continue;
    if (row.condition == Condition::kNonProduction && !non_production) continue;
    if (row.condition == Condition::kDisplayFolder && !has_display) continue;
    router_->Add(row.method, row.pattern);
    registered_.push_back(&row);
  }

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return PreRoute(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
  });
  // Requests that may carry a body reach the router with a reader, so each route reads (or
  // streams) its body itself, within its own limit.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);
  // A client waiting for leave to send its body is refused before it sends it.
  http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Refuse(req, res) ? res.status : 100;
  });
  http.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { FinishAnswer(req, res); });
}

// The checks every request passes before its body is read: one Host, Origin and Content-Length
// each at most (a second one would be read differently by different parties), a Host that names
// this machine, and for state-changing methods no page of another site. True when the request is
// refused; the answer is then in `res`.
bool Server::Refuse(const httplib::Request& req, httplib::Response& res) const {
  const char* duplicate = nullptr;
  for (const char* name : {"Host", "Origin", "Content-Length"}) {
    if (req.get_header_value_count(name) > 1) {
      duplicate = name;
      break;
    }
  }
  if (duplicate) {
    WriteError(res, 400, fmt::format("duplicate {} header", duplicate));
  } else if (!HostAllowed(req.get_header_value("Host"), req.local_addr)) {
    WriteError(res, 400, "invalid host");
  } else if (ChangesState(req.method) && CrossSite(req)) {
    WriteError(res, 403, "origin not allowed");
  } else {
    return false;
  }
  // The body is left unread.
  res.set_header("Connection", "close");
  return true;
}

// Runs before the body is read. True when the answer is made here.
bool Server::PreRoute(const httplib::Request& req, httplib::Response& res) {
  if (Refuse(req, res)) return true;
  if (req.method == "OPTIONS") {
    WriteEmpty(res, 204);
    return true;
  }
  if (ChangesState(req.method)) return false;
  Dispatch(req, res, nullptr);
  return true;
}

// Runs on every answer just before it is written, after the library has added its own headers.
void Server::FinishAnswer(const httplib::Request& req, httplib::Response& res) const {
  AddCorsHeaders(req, res);
  // One Connection header. A closing answer (the client asked, a body was left unread) says
  // nothing of keeping the connection, and the connection is really closed after it.
  bool close = false;
  for (auto [it, end] = res.headers.equal_range("Connection"); it != end; ++it) {
    if (Lower(it->second) == "close") close = true;
  }
  if (close) {
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.headers.emplace("Connection", "close");
    if (RequestConnection* conn = CurrentRequestConnection()) conn->CloseAfterAnswer();
  }
  // An answer made before routing (a refused "Expect: 100-continue") gets no length from the
  // library.
  if (!res.has_header("Content-Length") && !res.content_provider_ && !res.body.empty())
    res.set_header("Content-Length", std::to_string(res.body.size()));
}

void Server::AddCorsHeaders(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("Origin")) return;
  const std::string origin = req.get_header_value("Origin");
  if (!AllowedOrigin(origin, req.local_port)) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
  // The library would cut every answer to a requested byte range; only file answers honour ranges,
  // and they do it themselves.
  const_cast<httplib::Request&>(req).ranges.clear();

  const std::string raw_path = RawPath(req.target);
  Router::Result found = router_->Find(req.method, raw_path);
  switch (found.outcome) {
    case Router::Outcome::kBadRequest:
      res.status = 400;
      res.set_content("400 Bad Request\n", "text/plain; charset=utf-8");
      break;
    case Router::Outcome::kRedirect: {
      auto q = req.target.find('?');
      WriteRedirect(res, found.location + (q == std::string::npos ? "" : req.target.substr(q)));
      break;
    }
    case Router::Outcome::kNotFound:
      WriteNotFound(res);
      break;
    case Router::Outcome::kMethodNotAllowed:
      WriteMethodNotAllowed(res, found.allow);
      break;
    case Router::Outcome::kFound: {
      const RouteRow& row = *registered_[found.route];
      if ((row.flags & kOwnPagesOnly) && CrossSite(req)) {
        WriteError(res, 403, "origin not allowed");
        break;
      }
      // The request's work is called off when its client hangs up, unless the route says it runs to
      // its end; all of it ends when the server stops.
      base::ContextWithCancel request = base::WithCancel(life_.ctx);
      auto cancel = [cancel = request.cancel] { cancel(); };
      std::optional<std::stop_callback<decltype(cancel)>> on_hang_up;
      RequestConnection* conn = CurrentRequestConnection();
      if (conn && !(row.flags & kOutlivesClient)) on_hang_up.emplace(conn->ClientGone().token(), cancel);
      Call call(req, res, reader, std::move(found.vars), request.ctx);
      try {
        RunRoute(row, call);
      } catch (const std::exception& e) {
        base::Logf("server: {} {}: {}", req.method, raw_path, e.what());
        res = httplib::Response();
        WriteError(res, 500, "internal error");
      }
      if (!call.body_consumed()) res.set_header("Connection", "close");
      // The parser's many small blocks would otherwise stay with the process after a large body.
      if (call.large_parse) ::malloc_trim(0);
      break;
    }
  }
}

void Server::HandleHealth(Call& call) {
  call.res.status = 200;
  call.res.set_content("ok", "text/plain; charset=utf-8");
}

void Server::HandleDisplayFolder(Call& call) {
  std::string dir = deps_.display_dir;
  while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
  dir.erase(0, dir.find_first_not_of(" \t\r\n"));
  ServeFolder(call, std::filesystem::path(dir).lexically_normal(), "/display/", RawPath(call.req.target));
}

}  // namespace orvek::server
