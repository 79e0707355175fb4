// The cloud's release feeds as the player's updater sees them: one listener on 127.0.0.1 (HTTP, or
// HTTPS with a test certificate) that serves several virtual hosts by their Host header
// (releases.<domain>, releases-dev.<domain>, ...), each with its feed folders, latest.yml and
// packages, optionally behind Basic authentication. Per file it can misbehave: another status, a
// redirect, a body one byte short, a corrupted byte, a cut connection, a slow or held body. Every request
// lands in a journal with its host and Authorization header, so tests see where credentials went.
// Packages may live in memory or on disk (a 500 MB package is streamed, never loaded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvek::fakecloud {

class ReleaseFeed {
 public:
  struct Options {
    // PEM files: serve HTTPS with them instead of HTTP.
    std::string tls_cert;
    std::string tls_key;
  };

  // How the replies for one file behave.
  struct Behaviour {
    int status = 200;            // anything else is answered with that status and a short body
    std::string redirect_to;     // not empty: 302 to this address
    std::uint64_t short_by = 0;  // the body lacks its last bytes (Content-Length says so too)
    bool corrupt = false;        // one byte in the middle of the body is changed
    // The connection is closed after this many body bytes.
    std::uint64_t cut_after = std::numeric_limits<std::uint64_t>::max();
    // A pause before each piece of the body after the first.
    std::chrono::milliseconds chunk_delay{0};
    // A pause before the reply starts.
    std::chrono::milliseconds delay{0};
    // After its first piece the body waits for Release (or the feed's stop): a download that the
    // test holds in progress for as long as it needs.
    bool hold = false;
  };

  // One request as received.
  struct Request {
    std::string method;
    std::string host;  // the Host header without its port
    std::string path;
    std::string authorization;  // the Authorization header, empty when none
    std::string range;          // the Range header, empty when none
    int status = 0;             // what was answered
  };

  ReleaseFeed();
  explicit ReleaseFeed(Options options);
  ~ReleaseFeed();
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;

  // Listens on 127.0.0.1 on a free port. False when it can't.
  bool Start();
  // Stops listening and ends every reply in progress (pauses included).
  void Stop();

  int port() const { return port_; }
  // "<scheme>://<host>:<port><path>": the address of `path` on virtual host `host`.
  std::string URL(std::string_view host, std::string_view path) const;

  // Files of virtual host `host` (the Host header without its port); the host "*" answers for
  // every host that has no file of that path. Each call gives the file a new ETag.
  void AddFile(const std::string& host, const std::string& path, std::string content);
  void AddDiskFile(const std::string& host, const std::string& path, std::filesystem::path file);
  void SetBehaviour(const std::string& host, const std::string& path, Behaviour behaviour);
  // Requests to `host` without these credentials get 401.
  void RequireBasicAuth(const std::string& host, std::string user, std::string password);

  // Publishes `content` as package `name` in /player/<channel>/ of `host`, with a latest.yml that
  // names it with its digest and size.
  void Publish(const std::string& host, std::string_view channel, std::string_view version,
               std::string_view name, std::string content);

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Lets every held body go on, and those of later replies pass without waiting.
  void Release();

  // The SHA-512 of `content` (or of a file) in standard Base64, as latest.yml carries it.
  static std::string Sha512Base64(std::string_view content);
  static std::string Sha512Base64OfFile(const std::filesystem::path& file);
  // A latest.yml for one package; sha512 and size lines are left out when empty or 0.
  static std::string LatestYml(std::string_view version, std::string_view path, std::string_view sha512,
                               std::uint64_t size);

 private:
  struct File {
    std::shared_ptr<const std::string> content;  // or
    std::filesystem::path disk;
    std::uint64_t size = 0;
    std::string etag;
  };
  struct Host {
    std::map<std::string, File> files;
    std::map<std::string, Behaviour> behaviours;
    std::string authorization;  // the expected header; empty: none required
  };
  bool Pause(std::chrono::milliseconds d);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Host> hosts_;
  std::vector<Request> journal_;
  std::uint64_t generation_ = 0;
};

}  // namespace orvek::fakecloud
