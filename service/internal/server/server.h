// The local HTTP API: its record (Server), with the liveness the display reports and the service
// objects the routes read, the route table, and the listener that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/request.h"
#include "config/config.h"
#include "pairing/pairing.h"

namespace httplib {
class Server;
class Request;
class Response;
class ContentReader;
}  // namespace httplib

namespace orvek::schedule {
class Runner;
}
namespace orvek::pluginhost {
class Host;
}
namespace orvek::playerapi {
struct Client;
class Cooldown;
}  // namespace orvek::playerapi

namespace orvek::server {

class Call;
class Connections;
class Router;
struct ConnectionLimits;

// The cloud link's sync status as the state route reads it.
struct SyncSnapshot {
  std::optional<base::SysTime> last_api_contact;
  bool last_sync_ok = false;
  std::string last_sync_error;
};

// The content reconcile's item counts: complete when desired is above zero and ready at least
// desired.
struct FileCounts {
  int desired = 0;
  int ready = 0;
};

// The media-object audit's runtime state (GET /debug/audit).
struct AuditSnapshot {
  std::optional<base::SysTime> last_flush_at;
  std::string last_flush_error;
  std::string last_flush_batch_id;
  int pending_count = 0;
};

// One request to the development screen capture: a shown playlist item (kind "mo") or newspaper
// post ("newspaper_post").
using CaptureRequest = capture::Request;

// The service objects the routes work on. Each may be absent; a route then leaves out the part of
// its answer that needs it, or gives a neutral answer.
struct Deps {
  // The display web folder served under /display/ (blank: no such route).
  std::string display_dir;
  std::function<SyncSnapshot()> sync_status;
  std::function<FileCounts()> file_status;
  schedule::Runner* schedule = nullptr;
  std::function<AuditSnapshot()> audit_snapshot;
  // Wall and steady time of the liveness fields; the real clock when null.
  base::Clock* clock = nullptr;
  // The display supervisor's hung-window test; supervisor::DisplayUIHung when empty.
  std::function<bool()> display_hung;
  // Sets the content reconcile's item counts (an unlink zeroes them).
  std::function<void(int desired, int ready)> set_file_counts;
  // One sync cycle of the sync runner, started after a new link.
  std::function<void(const base::Context&)> sync_once;
  // The QR pairing runner: its status; its status set to "idle" and the runner woken; a "failed"
  // status dismissed (the runner woken too). All empty without a runner.
  std::function<pairing::Status()> pairing_status;
  std::function<void()> pairing_reset;
  std::function<void()> pairing_dismiss_failure;
  // The development screen capture; empty unless the build configures it. Must not block.
  std::function<void(const CaptureRequest&)> capture;
  // Test seams. The player-API client for an address and token (playerapi::New when empty), the
  // rate-limit cooldown the routes consult (the process's when null), and the device report that
  // follows a new link (the real one when empty).
  std::function<playerapi::Client(std::string_view base_url, std::string token)> player_api;
  playerapi::Cooldown* cooldown = nullptr;
  std::function<base::Status(const base::Context&, const config::File&)> report_device;
};

class OnAirReporter;
class Tasks;

class Server {
 public:
  explicit Server(Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& display_dir() const { return deps_.display_dir; }

  // Registers the route table on `http`, behind the cross-origin and request checks, and sets the
  // server's worker settings. Called once; whether GET /debug/audit exists is decided here, from
  // the build configuration.
  void Handler(httplib::Server& http);

  // Ends the context of requests still running (stream fetches and the like). For the stop.
  void CancelRequests();
  // Blocks until the work that requests started and left running (on-air reports) has returned.
  void WaitTasks();

  // The display's liveness, for the supervisor (90 s) and the sync runner (120 s).
  // A heartbeat has been received and is younger than `max_age`.
  bool DisplayHeartbeatAlive(std::chrono::nanoseconds max_age);
  // DisplayHeartbeatAlive, and no display window hangs.
  bool DisplayAlive(std::chrono::nanoseconds max_age);
  // The last reported hub socket flag when it was reported at most `max_age` ago.
  std::optional<bool> HubScreenWsOpenReport(std::chrono::nanoseconds max_age);

  // The job registry's run records as a JSON list (GET /debug/jobs) and the plug-in host's
  // brightness filter state (dims, level) for GET /state. Settable at any time; absent until set.
  void SetJobRecords(std::function<std::string()> records_json);
  void SetBrightnessFilter(std::function<std::pair<bool, double>()> state);
  // The plug-in host: the media-object audit and the energy meter's detail. Absent until set.
  void SetPluginHost(std::shared_ptr<pluginhost::Host> host);

  // Set once the supervisor runs; the restart and stop routes answer 503 until then.
  void SetDisplayRestarter(std::function<void(std::string_view reason)> fn);
  void SetRuntimeStop(std::function<void()> fn);

  // One row of the route table, in registration order. A row without a handler is not registered.
  // `condition` decides whether the route exists; with the flag kLocalModeOnly a player in another
  // mode is answered 400 "local mode is not enabled" before the body is read (a configuration that
  // can't be read: 500 with its text).
  enum class Condition { kAlways, kNonProduction, kDisplayFolder };
  // What a route asks of the frame besides its handler.
  enum RouteFlags : unsigned {
    kNoFlags = 0,
    // A GET route that writes or calls the cloud: requests that pages of other sites make the
    // browser send are refused (403 "origin not allowed"), as they are for every POST, PUT and
    // DELETE. Purely reading routes answer them.
    kOwnPagesOnly = 1u << 0,
    // The route's work runs to its end when the client hangs up; otherwise it is called off.
    kOutlivesClient = 1u << 1,
    // The route only answers in local mode.
    kLocalModeOnly = 1u << 2,
  };
  struct RouteRow {
    const char* method;
    const char* pattern;
    void (Server::*handler)(Call&);
    Condition condition = Condition::kAlways;
    unsigned flags = kNoFlags;
  };
  static const std::vector<RouteRow>& RouteTable();

 private:
  base::Clock& clock() const { return deps_.clock ? *deps_.clock : base::RealClock(); }
  bool DisplayHung() const;

  // The frame (frame.cpp).
  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  bool PreRoute(const httplib::Request& req, httplib::Response& res);
  bool Refuse(const httplib::Request& req, httplib::Response& res) const;
  void FinishAnswer(const httplib::Request& req, httplib::Response& res) const;
  void AddCorsHeaders(const httplib::Request& req, httplib::Response& res) const;
  void HandleHealth(Call& call);
  void HandleDisplayFolder(Call& call);

  // Liveness routes (liveness.cpp).
  void HandleDisplayHeartbeat(Call& call);
  void HandleDisplayPultStatus(Call& call);

  // State, plan and configuration routes (state_routes.cpp).
  void HandleState(Call& call);
  void HandleDebugJobs(Call& call);
  void HandleDebugHostStats(Call& call);
  void HandlePlan(Call& call);
  void HandleConfigPublic(Call& call);
  void HandleMonitoringGet(Call& call);
  void HandleMonitoringPut(Call& call);
  void HandleComponentManifest(Call& call);
  void HandleWindowLayout(Call& call);
  void HandleAuditDebug(Call& call);

  // Local editor routes (local_routes.cpp).
  void HandleLocalEditor(Call& call);
  void HandleLocalSchedule(Call& call);
  void HandleLocalPlaylist(Call& call);
  void HandleLocalMedia(Call& call);
  void HandleLocalMediaPath(Call& call);
  void HandleLocalMediaLastDir(Call& call);
  void HandleLocalEnable(Call& call);
  void HandleLocalDisable(Call& call);
  void WakeEngine();
  // Runs a route's handler once the request has what the route needs.
  void RunRoute(const RouteRow& row, Call& call);
  // True in local mode; otherwise the answer is written.
  bool LocalModeOrAnswer(Call& call);

  // Stream proxy route (stream_route.cpp).
  void HandleStreamFetch(Call& call);

  // Display event routes (display_events.cpp).
  void HandlePlaybackEvent(Call& call);
  void HandleNewspaperEvent(Call& call);
  void HandleAuditEvent(Call& call);
  void HandleDisplayLog(Call& call);
  void HandleDisplayWindowPosition(Call& call);
  void MaybeCapture(const CaptureRequest& request);

  // Link, pairing and control routes (link_routes.cpp).
  void HandleCloudBind(Call& call);
  void HandleCloudUnlink(Call& call);
  void HandlePairingStatus(Call& call);
  void HandlePairingBootstrap(Call& call);
  void HandlePairingRetry(Call& call);
  void HandlePlayerInfo(Call& call);
  void HandleHubScreenSession(Call& call);
  void HandlePluginsActive(Call& call);
  void HandlePluginDetail(Call& call);
  void HandleDisplayRestart(Call& call);
  void HandleRuntimeStop(Call& call);

  // Media and cursor routes (media_routes.cpp).
  void HandleMedia(Call& call);
  void HandleNestedPlaylistCursorsGet(Call& call);
  void HandleNestedPlaylistCursorsPut(Call& call);

  // Attraction routes (attraction_routes.cpp).
  void HandleAttractionManifest(Call& call);
  void HandleAttractionAsset(Call& call);
  void HandleAttractionScript(Call& call);
  void HandleAttractionLog(Call& call);
  void HandleAttractionAttempt(Call& call);
  void HandleLocalAttraction(Call& call);
  void HandleLocalAttractionPath(Call& call);
  // Tells the cloud how an attraction attempt ended when the report names a known outcome and the
  // player is linked; a failure is only logged. Blocks for the cloud call.
  void ReportSlotAttemptEnd(const base::Context& ctx, std::string_view report);

  // Newspaper routes (newspaper_routes.cpp).
  void HandleNewspaperPosts(Call& call);
  void HandleNewspaperMedia(Call& call);

  // A player-API client for `base_url` (trailing "/" removed) and `token`, 60 s per request.
  playerapi::Client PlayerAPI(std::string_view base_url, std::string token) const;
  std::shared_ptr<pluginhost::Host> plugin_host() const;

  Deps deps_;
  base::ContextWithCancel life_;
  // Work started by requests that outlives them; waited for (after life_ ends) on destruction.
  std::shared_ptr<Tasks> tasks_;
  std::shared_ptr<OnAirReporter> on_air_;
  std::unique_ptr<Router> router_;
  std::vector<const RouteRow*> registered_;  // router index -> row

  // Guards the liveness fields and the two callbacks; held only to read or set them, never across
  // file reads or calls to other parts. Lock order: the supervisor's lock before this one.
  std::mutex mu_;
  std::optional<base::SteadyTime> last_heartbeat_;           // Requires: mu_ held.
  bool last_pult_hub_ws_open_ = false;                       // Requires: mu_ held.
  std::optional<base::SteadyTime> last_pult_status_;         // Requires: mu_ held.
  std::function<void(std::string_view)> display_restarter_;  // Requires: mu_ held.
  std::function<void()> runtime_stop_;                       // Requires: mu_ held.

  // Guards the two sources set after the routes are registered.
  mutable std::mutex sources_mu_;
  std::function<std::string()> job_records_;             // Requires: sources_mu_ held.
  std::function<std::pair<bool, double>()> brightness_;  // Requires: sources_mu_ held.
  std::shared_ptr<pluginhost::Host> plugin_host_;        // Requires: sources_mu_ held.
};

// Whether `addr` can be a listen address at all, without looking any name up: "host:port" with a
// decimal port of at most 65535, the host empty (every interface), an IPv6 address in brackets,
// or a name or IPv4 address of letters, digits, ".", "-" and "_". Errors: "address <addr>:
// missing port in address", "... too many colons in address", "... invalid port", "... invalid
// host".
base::Status CheckListenAddress(std::string_view addr);

// The HTTP listener: bound first, so a taken address is known before any other start-up work;
// then served on a thread of the caller's choosing; shut down gracefully.
class HttpListener {
 public:
  HttpListener();
  // With other limits for its connections (tests).
  explicit HttpListener(const ConnectionLimits& limits);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The server to register routes on.
  httplib::Server& http();

  // Binds "host:port" (an empty host means every interface; port 0 picks a free one). An address
  // that is not loopback is refused unless `allow_non_loopback`.
  // Error: "listen tcp <addr>: bind: address already in use" and the like; "listen tcp <addr>: "
  // and the error of CheckListenAddress.
  base::Status Bind(std::string_view addr, bool allow_non_loopback = false);
  // The bound port (after Bind).
  int port() const { return port_; }

  // Serves until Shutdown. Returns success after a shutdown, else the serving error.
  base::Status Serve();

  // Stops accepting, lets open requests finish and closes idle connections; gives up when `ctx`
  // ends first and returns its error. Safe to call from any thread, before or during Serve.
  base::Status Shutdown(const base::Context& ctx);

 private:
  class Http;
  struct State;
  std::unique_ptr<Http> http_;
  // After http_, so it ends first: its workers answer through http_.
  std::unique_ptr<Connections> connections_;
  std::shared_ptr<State> state_;
  std::string addr_;
  int port_ = 0;
};

}  // namespace orvek::server
