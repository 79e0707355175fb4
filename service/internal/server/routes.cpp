// The local API's route table, in registration order. A row whose handler is null is not
// registered (its path answers 404); L marks the routes that only answer in local mode. GET routes
// that write or call the cloud are for the display's own pages only (kOwnPagesOnly).
#include "server/server.h"

namespace orvek::server {

const std::vector<Server::RouteRow>& Server::RouteTable() {
  using C = Condition;
  constexpr unsigned L = kLocalModeOnly;
  static const std::vector<RouteRow> table = {
      {"GET", "/state", &Server::HandleState},                                                           // 1
      {"GET", "/debug/jobs", &Server::HandleDebugJobs},                                                  // 2
      {"GET", "/debug/hoststats", &Server::HandleDebugHostStats},                                        // 3
      {"GET", "/state/nested-playlist-cursors", &Server::HandleNestedPlaylistCursorsGet},                // 4
      {"PUT", "/state/nested-playlist-cursors", &Server::HandleNestedPlaylistCursorsPut},                // 5
      {"GET", "/plan", &Server::HandlePlan},                                                             // 6
      {"GET", "/newspaper/posts/{widgetId}", &Server::HandleNewspaperPosts, C::kAlways, kOwnPagesOnly},  // 7
      {"GET", "/media/newspaper/", &Server::HandleNewspaperMedia},                                       // 8
      {"GET", "/media/", &Server::HandleMedia},                                                          // 9
      {"GET", "/stream/fetch", &Server::HandleStreamFetch},                                              // 10
      {"GET", "/config/public", &Server::HandleConfigPublic},                                            // 11
      {"GET", "/config/monitoring", &Server::HandleMonitoringGet},                                       // 12
      {"PUT", "/config/monitoring", &Server::HandleMonitoringPut},                                       // 13
      {"GET", "/config/component-manifest", &Server::HandleComponentManifest},                           // 14
      {"GET", "/config/window-layout", &Server::HandleWindowLayout},                                     // 15
      {"GET", "/player/info", &Server::HandlePlayerInfo, C::kAlways, kOwnPagesOnly},                     // 16
      {"GET", "/devices/hub-screen-session", &Server::HandleHubScreenSession},                           // 17
      {"GET", "/plugins/active", &Server::HandlePluginsActive},                                          // 18
      {"GET", "/plugins/{system_name}", &Server::HandlePluginDetail},                                    // 19
      {"POST", "/cloud/bind", &Server::HandleCloudBind},                                                 // 20
      {"POST", "/cloud/unlink", &Server::HandleCloudUnlink},                                             // 21
      {"GET", "/pairing/status", &Server::HandlePairingStatus},                                          // 22
      {"GET", "/pairing/bootstrap", &Server::HandlePairingBootstrap},                                    // 23
      {"POST", "/pairing/retry", &Server::HandlePairingRetry},                                           // 24
      {"GET", "/local/editor", &Server::HandleLocalEditor},                                              // 25
      {"PUT", "/local/schedule", &Server::HandleLocalSchedule, C::kAlways, L},                           // 26
      {"PUT", "/local/playlist", &Server::HandleLocalPlaylist, C::kAlways, L},                           // 27
      {"POST", "/local/media", &Server::HandleLocalMedia, C::kAlways, L},                                // 28
      {"POST", "/local/media-path", &Server::HandleLocalMediaPath, C::kAlways, L},                       // 29
      {"POST", "/local/attraction", &Server::HandleLocalAttraction, C::kAlways, L},                      // 30
      {"POST", "/local/attraction-path", &Server::HandleLocalAttractionPath, C::kAlways, L},             // 31
      {"POST", "/attraction/log", &Server::HandleAttractionLog},                                         // 32
      {"POST", "/attraction/attempt", &Server::HandleAttractionAttempt, C::kAlways, kOutlivesClient},    // 33
      {"GET", "/attraction/{id}/manifest", &Server::HandleAttractionManifest},                           // 34
      {"GET", "/attraction/{id}/assets/{path...}", &Server::HandleAttractionAsset},                      // 35
      {"GET", "/attraction/{id}/script/{path...}", &Server::HandleAttractionScript},                     // 36
      {"PUT", "/local/media-last-dir", &Server::HandleLocalMediaLastDir, C::kAlways, L},                 // 37
      {"POST", "/local/enable", &Server::HandleLocalEnable},                                             // 38
      {"POST", "/local/disable", &Server::HandleLocalDisable, C::kAlways, L},                            // 39
      {"POST", "/playback/event", &Server::HandlePlaybackEvent},                                         // 40
      {"POST", "/playback/newspaper-event", &Server::HandleNewspaperEvent},                              // 41
      {"POST", "/audit/event", &Server::HandleAuditEvent},                                               // 42
      {"GET", "/debug/audit", &Server::HandleAuditDebug, C::kNonProduction},                             // 43
      {"POST", "/display/heartbeat", &Server::HandleDisplayHeartbeat},                                   // 44
      {"POST", "/display/pult-status", &Server::HandleDisplayPultStatus},                                // 45
      {"POST", "/display/log", &Server::HandleDisplayLog},                                               // 46
      {"POST", "/display/window-position", &Server::HandleDisplayWindowPosition},                        // 47
      {"POST", "/display/restart", &Server::HandleDisplayRestart},                                       // 48
      {"POST", "/runtime/stop", &Server::HandleRuntimeStop},                                             // 49
      {"GET", "/healthz", &Server::HandleHealth},                                                        // 50
      {"GET", "/display/", &Server::HandleDisplayFolder, C::kDisplayFolder},                             // 51
  };
  return table;
}

void Server::RunRoute(const RouteRow& row, Call& call) {
  if ((row.flags & kLocalModeOnly) && !LocalModeOrAnswer(call)) return;
  (this->*row.handler)(call);
}

}  // namespace orvek::server
