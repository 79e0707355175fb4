// A cloud disk on 127.0.0.1 for tests of the development capture: one server plays both the OAuth
// token host (POST /token with a refresh token) and the disk API host (folders under
// /v1/disk/resources, upload addresses from /v1/disk/resources/upload, and the upload PUT to the
// address it handed out). It checks what the player sends as the real services would (form fields,
// the OAuth header, parent folders, no credentials on the upload PUT) and keeps the folders and
// files it received. It stands on the fake cloud's server, so its journal (with arrival times),
// scripted replies (429s, 401, delays) and request hook come from there.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakecloud/fakecloud.h"

namespace orvek::clouddisk {

inline constexpr std::string_view kTokenPath = "/token";
inline constexpr std::string_view kResourcesPath = "/v1/disk/resources";
inline constexpr std::string_view kUploadMetaPath = "/v1/disk/resources/upload";
// Upload addresses are BaseURL() + kUploadPrefix + a number.
inline constexpr std::string_view kUploadPrefix = "/u/";

// One file the disk received.
struct StoredFile {
  std::string path;  // the disk path asked for the upload address
  std::string bytes;
  std::string content_type;
  bool had_authorization = false;  // the upload PUT carried an Authorization header
};

class CloudDisk {
 public:
  struct Options {
    // What the token host accepts.
    std::string client_id = "dev-client";
    std::string client_secret = "dev-secret";
    std::string refresh_token = "dev-refresh";
    // The life of each token it issues, in seconds.
    std::int64_t expires_in = 3600;
  };

  CloudDisk();
  explicit CloudDisk(Options options);
  ~CloudDisk();
  CloudDisk(const CloudDisk&) = delete;
  CloudDisk& operator=(const CloudDisk&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  bool Start();
  void Stop();

  // http://127.0.0.1:<port>: the base address of both hosts.
  std::string BaseURL() const;
  // The server underneath: journal, scripts ahead of the disk's own answers, request hook.
  fakecloud::FakeCloud& http() { return http_; }

  // The life of tokens issued from now on.
  void SetExpiresIn(std::int64_t seconds);
  // The upload address answered from now on instead of its own ("" for an answer without one).
  void SetHref(std::optional<std::string> href);
  // A folder that exists already (its parents are added too).
  void AddFolder(std::string_view path);

  // Tokens issued, in order ("t1", "t2", ...): token requests that succeeded.
  std::vector<std::string> TokensIssued() const;
  // Folders created by requests, in order (those of AddFolder and "/" left out).
  std::vector<std::string> FoldersCreated() const;
  bool HasFolder(std::string_view path) const;
  // Files received, in order.
  std::vector<StoredFile> Files() const;

 private:
  std::optional<fakecloud::Reply> Token(const fakecloud::RecordedRequest& req);
  std::optional<fakecloud::Reply> Resources(const fakecloud::RecordedRequest& req);
  std::optional<fakecloud::Reply> UploadPut(const fakecloud::RecordedRequest& req);
  // Requires: mu_ held.
  bool Authorized(const fakecloud::RecordedRequest& req) const;

  Options options_;
  fakecloud::FakeCloud http_;
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  std::set<std::string> folders_;
  std::vector<std::string> created_;
  std::vector<std::string> upload_slots_;  // disk path of each handed-out address
  std::optional<std::string> href_;
  std::vector<StoredFile> files_;
};

}  // namespace orvek::clouddisk
