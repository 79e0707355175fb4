// A fake cloud on 127.0.0.1 for tests: the player API (with the ingest endpoint) under a path
// prefix, a journal of every request it received, and scripted replies that take precedence over
// its default behaviour. Used in-process by C++ tests and, through its control routes under
// /__control/, by the standalone orvek-fakecloud program. Later peers (devices hub, release feeds)
// join as further route handlers (AddHandler) or listeners of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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
}

namespace orvek::fakecloud {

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
  std::string BaseURL() const;        // http://127.0.0.1:<port>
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

  // Called with each journaled request before it is answered, on the server's thread.
  void SetRequestHook(std::function<void(const RecordedRequest&)> hook);
  // A handler for requests whose path begins with `path_prefix`; it answers or passes (nothing).
  // Tried after the scripts and before the built-in routes, most recently added first.
  using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void AddHandler(std::string path_prefix, Handler handler);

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

  std::vector<IngestBatch> IngestBatches() const;
  std::vector<TaskAck> Acks() const;
  // Forgets journal, scripts, state and uploads.
  void Reset();

 private:
  struct State;
  struct Route;
  void Serve(RecordedRequest req, const std::function<void(const Reply&)>& answer);
  std::optional<Reply> TakeScript(const RecordedRequest& req);
  std::optional<Reply> PlayerRoutes(const RecordedRequest& req);
  std::optional<Reply> ControlRoutes(const RecordedRequest& req);
  void Wait(std::chrono::milliseconds d);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> journal_;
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
};

// Inflates a gzip stream; nothing when it isn't one.
std::optional<std::string> Gunzip(std::string_view data);

}  // namespace orvek::fakecloud
