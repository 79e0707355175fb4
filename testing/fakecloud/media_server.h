// The cloud's file storage as the player sees it when it downloads media, attraction packages and
// newspaper images: files by path on 127.0.0.1, with byte ranges, and per path a way to misbehave
// (slow bodies, bodies cut mid-stream, Range ignored, 404 or 500) so tests can show what the player
// does with a network that fails it. Files may live in memory or on disk (a 1 GiB file is streamed,
// never loaded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvek::fakecloud {

class MediaServer {
 public:
  // How one reply behaves.
  struct Behaviour {
    // Anything but 200 is answered with that status and a short body (404 "not found", 500, ...).
    int status = 200;
    // false: a Range request gets the whole body with 200, as servers without range support do.
    bool honour_range = true;
    // false: If-Range is ignored, so a range of a newer version is sent to a client that asked for
    // the rest of an older one.
    bool honour_if_range = true;
    // The connection is closed after this many body bytes of the reply.
    std::uint64_t cut_after = std::numeric_limits<std::uint64_t>::max();
    // Body bytes are sent in pieces of this size with this pause before each piece after the first.
    std::size_t chunk_bytes = 256 * 1024;
    std::chrono::milliseconds chunk_delay{0};
    // false: no Content-Length; the body ends when the connection closes.
    bool send_length = true;
    // After this many body bytes the reply goes silent with the connection left open, until the
    // client leaves or the server stops.
    std::uint64_t silent_after = std::numeric_limits<std::uint64_t>::max();
    // true: the body is the file's bytes over and over without end, chunked and without a length,
    // until the client leaves or the server stops (byte ranges are not offered).
    bool endless = false;
    // false: neither ETag nor Last-Modified, so a client can't tell versions apart.
    bool send_validators = true;
  };

  // One request as received.
  struct Hit {
    std::string method;
    std::string path;
    std::string range;             // the Range header, empty when none
    std::string if_range;          // the If-Range header, empty when none
    std::string authorization;     // the Authorization header, empty when none
    int status = 0;                // what was answered
    std::uint64_t body_bytes = 0;  // body bytes sent before the reply ended
  };

  MediaServer() = default;
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on 127.0.0.1 on a free port. False when it can't.
  bool Start();
  // Stops listening and ends every reply in progress (pauses included).
  void Stop();

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string URL(std::string_view path) const;

  // Serves `content` at `path`. Each call gives the file a new ETag (a new version); a Range request
  // with an If-Range of an older version gets the whole new body.
  void AddFile(std::string path, std::string content);
  void AddDiskFile(std::string path, std::filesystem::path file);
  void RemoveFile(const std::string& path);
  // The behaviour of every later request for `path` (until changed).
  void SetBehaviour(const std::string& path, Behaviour behaviour);
  // A behaviour for the next request for `path` only; several queue up in order.
  void PushBehaviour(const std::string& path, Behaviour behaviour);

  std::vector<Hit> Hits() const;
  // Requests for `path` so far.
  std::size_t HitCount(const std::string& path) const;
  void ClearHits();

 private:
  struct File {
    std::optional<std::string> content;
    std::filesystem::path disk;
    std::string etag;  // changes with every AddFile
  };
  void AcceptLoop();
  void Handle(int fd);
  bool Pause(std::chrono::milliseconds d);
  // Waits until the server stops or the client at `fd` hangs up.
  void HoldOpen(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const File>> files_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::deque<Behaviour>> one_shot_;
  std::vector<Hit> hits_;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace orvek::fakecloud
