// A fake cloud on 127.0.0.1 for tests: the player API (with the ingest endpoint) under a path
// prefix, the devices hub's pairing sessions (/api/pairing/...) and, on a listener of its own, the
// hub's screen WebSocket; a journal of every HTTP request it received, and scripted replies that
// take precedence over its default behaviour. Used in-process by C++ tests and, through its control
// routes under /__control/, by the standalone orvek-fakecloud program. Later peers (release feeds)
// join as further route handlers (AddHandler) or listeners of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}

namespace orvek::fakecloud {

class HubSocket;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body, in the order it came.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;        // without the query
  std::string query;       // the raw query, without "?"; empty when none
  bool has_query = false;  // a "?" was sent, even with nothing after it
  HeaderList headers;
  std::string body;         // empty for multipart bodies, see parts
  std::vector<Part> parts;  // multipart/form-data parts in order
  std::chrono::system_clock::time_point at;

  bool HasHeader(std::string_view name) const;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  // Held this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  // The body is sent again and again, chunked, and never ends: the reply goes on until the client
  // hangs up or the fake stops. `pace` is the pause before each repetition after the first.
  bool endless = false;
  std::chrono::milliseconds pace{0};
};

// One upload to the ingest endpoint.
struct IngestBatch {
  std::string player_id;  // the path segment as received
  std::string manifest;   // the "manifest" field's text
  std::vector<Part> parts;
  std::string filename;            // of the "payload" part
  std::string payload_type;        // the "payload" part's Content-Type
  std::string payload;             // the payload bytes
  std::string decoded;             // the payload un-gzipped, when it was gzip
  std::vector<std::string> lines;  // non-empty lines of `decoded`
};

// A pairing session of the devices hub.
struct PairingSession {
  std::string id;
  std::string secret;
  std::string device_token;  // as the player sent it
  // "pending", "completed", "expired" (polls answer 404), or any status a test set.
  std::string status = "pending";
  std::string fields;  // completed: the JSON object whose members join {"status":"completed"}
  int polls = 0;       // polls with the right secret
};

struct TaskAck {
  std::string player_id;
  std::string task_id;
  std::string body;  // the JSON body as received
};

class FakeCloud {
 public:
  struct Options {
    std::string prefix = "/v1";  // where the player API is mounted
    int port = 0;                // 0: a free port
    // PEM files: serve HTTPS with them instead of HTTP.
    std::string tls_cert;
    std::string tls_key;
    // Also start the hub's screen WebSocket (hub_socket()) on a free port of its own.
    bool hub_socket = false;
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. False when the port can't be bound.
  bool Start();
  // Stops serving; delayed replies are cut short. Called by the destructor.
  void Stop();

  int port() const { return port_; }
  std::string BaseURL() const;        // http://127.0.0.1:<port> (https with TLS)
  std::string PlayerAPIBase() const;  // BaseURL() + prefix
  // The prefix followed by `path`: the path a player-API request arrives on.
  std::string Api(std::string_view path) const;

  // The journal: every request but the control routes, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  std::size_t RequestCount() const;
  void ClearJournal();
  // Waits until at least `n` requests are in the journal.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The next `times` requests with this method and path (path "*" matches any; method "*" too)
  // get `reply` instead of the default behaviour. Scripts of one route are used in order.
  void Script(std::string method, std::string path, Reply reply, int times = 1);
  void ClearScripts();

  // Request bodies are read no faster than this many bytes a second (0: as they come), so a client
  // sees a slow uplink; a rate of 1 is a peer that has all but stopped reading. Waits end when the
  // fake stops.
  void SetReadRate(std::size_t bytes_per_second);

  // Called with each journaled request before it is answered, on the server's thread.
  void SetRequestHook(std::function<void(const RecordedRequest&)> hook);
  // A handler for requests whose path begins with `path_prefix`; it answers or passes (nothing).
  // Tried after the scripts and before the built-in routes, most recently added first.
  using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void AddHandler(std::string path_prefix, Handler handler);
  // The cloud's file storage in its simplest form: GET <url_prefix><name> answers the file `name`
  // of `folder` (a plain file name, nothing below or above it), 404 when there is none.
  void ServeFolder(std::string url_prefix, std::filesystem::path folder);

  // Player-API state behind the default behaviour.
  // The bearer token the player routes accept; empty accepts any (and none).
  void SetToken(std::string token);
  // The player record (JSON text) of GET /players/{id}/.
  void SetPlayer(std::string player_json);
  // Bind code accepted by POST /players/device/, answered with this player record.
  void AddBindCode(std::string code, std::string player_json);
  // The playlist answered for ?playlist_id=<id>; the id "" is the one answered without a query or
  // for an unknown id.
  void SetPlaylist(std::string playlist_id, std::string playlist_json);
  void SetPlugins(std::string plugins_json);
  // Queues a task for GET .../tasks/pending/ (one per request, then 204).
  void PushTask(std::string task_json);
  void SetNewspaperPosts(std::string posts_json);

  // Devices-hub state behind POST /api/pairing/sessions and GET /api/pairing/sessions/{id}?k=.
  // Sessions in the order they were created.
  std::vector<PairingSession> PairingSessions() const;
  // Waits until at least `n` sessions were created.
  bool WaitForPairingSessions(std::size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // From now on the session's polls answer 200 {"status":"completed"} plus the members of `fields`
  // (a JSON object text with the hub's keys: project_domain, environment, player_api_base_url,
  // player_id, player_name, player_token). The id "latest" names the newest session. False for an
  // unknown session or fields that are not a JSON object.
  bool CompletePairing(std::string_view session_id, std::string fields);
  // From now on the session's polls answer 404.
  bool ExpirePairing(std::string_view session_id);
  // From now on the session's polls answer 200 {"status": status}.
  bool SetPairingStatus(std::string_view session_id, std::string status);
  // Every session completes with `fields` at its `after_polls`-th poll; 0 switches this off.
  void AutoCompletePairing(int after_polls, std::string fields = "{}");

  // The hub's screen WebSocket; null unless Options::hub_socket.
  HubSocket* hub_socket() { return socket_.get(); }

  std::vector<IngestBatch> IngestBatches() const;
  std::vector<TaskAck> Acks() const;
  // How many endless replies have ended because their client hung up.
  int EndlessRepliesEnded() const;
  // The bodies of the sync reports received, in order.
  std::vector<std::string> SyncReports() const;
  // Forgets journal, scripts, state and uploads.
  void Reset();

 private:
  struct State;
  struct Route;
  void Serve(RecordedRequest req, const std::function<void(const Reply&)>& answer);
  std::optional<Reply> TakeScript(const RecordedRequest& req);
  std::optional<Reply> PlayerRoutes(const RecordedRequest& req);
  std::optional<Reply> HubRoutes(const RecordedRequest& req);
  std::optional<Reply> HubControlRoutes(const RecordedRequest& req, std::string_view route);
  PairingSession* FindSession(std::string_view id);  // Requires: mu_ held.
  std::optional<Reply> ControlRoutes(const RecordedRequest& req);
  void Wait(std::chrono::milliseconds d);
  // Holds the reading of a request body that began at `start` until `total` bytes are due at the
  // read rate.
  void PaceRead(std::chrono::steady_clock::time_point start, std::size_t total);
  // Requires: the reply's `endless` is set.
  void AnswerEndless(httplib::Response& res, const Reply& reply);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t read_rate_ = 0;
  std::vector<RecordedRequest> journal_;
  int endless_ended_ = 0;  // endless replies whose client hung up
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
  std::function<void(const RecordedRequest&)> hook_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::string token_;
  std::string player_json_;
  std::map<std::string, std::string> bind_codes_;
  std::map<std::string, std::string> playlists_;
  std::string plugins_json_ = "[]";
  std::deque<std::string> tasks_;
  std::string newspaper_json_ = "{\"data\":[]}";
  std::vector<IngestBatch> ingest_;
  std::vector<TaskAck> acks_;
  std::vector<std::string> reports_;
  std::vector<PairingSession> pairing_;
  int auto_complete_after_ = 0;
  std::string auto_complete_fields_;
  std::unique_ptr<HubSocket> socket_;
};

// Inflates a gzip stream; nothing when it isn't one.
std::optional<std::string> Gunzip(std::string_view data);

}  // namespace orvek::fakecloud
