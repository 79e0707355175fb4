// The devices hub: the cloud service through which an unlinked player pairs by QR code, visitors'
// phones join an attraction and the remote-control screen meets its controllers. This names the
// hub for an environment and project domain, builds its addresses, and resolves the hub session id
// this player uses. Its HTTP client is in deviceshub/http.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace orvek::deviceshub {

// A devices hub: environment "dev", "stage" or "prod" (once built by New) and the project domain
// under which its hosts are named.
struct Hub {
  std::string environment;
  std::string main_domain;

  // "devices." + domain for "prod", "devices-stage." + domain for "stage", else "devices-dev." + domain.
  std::string FQDN() const;
  std::string HTTPSBase() const;  // "https://" + FQDN()
  std::string WSURL() const;      // "wss://" + FQDN() + "/ws"

  friend bool operator==(const Hub&, const Hub&) = default;
};

// The trimmed, lower-cased text when it is "dev", "stage" or "prod"; else "".
std::string NormalizeEnvironment(std::string_view environment);

// The environment normalised ("dev" when that gives ""), the domain trimmed (the default project
// domain when blank).
Hub New(std::string_view environment, std::string_view domain);

// The hub of the build configuration: its environment, with the usual synonyms (production,
// staging, development, develop) taken as prod, stage and dev, and the default project domain.
// Without a build configuration the environment is "prod".
Hub FromBuildConfig();

namespace internal {
// FromBuildConfig for a build environment as written.
Hub FromBuildEnvironment(std::string_view environment);
}  // namespace internal

// The hub of the player configuration: its normalised environment, or when that is empty "dev" in
// local mode and "prod" otherwise; its trimmed project domain, or the default one.
Hub FromConfig(const config::File& file);

// "https://" + FQDN() + "/controller", followed by "?session=" and the trimmed session
// query-escaped when that is not empty.
std::string ControllerURL(const Hub& hub, std::string_view session);

// "player:" + the trimmed player id; "" for a blank id.
std::string PlayerScreenSessionID(std::string_view player_id);

// "player:" + the trimmed player id for a linked player with a non-blank id; otherwise this
// installation's own id (EnsureInstallSessionID). Errors come from the data folders, the random
// source or the id file, with an empty id.
base::Result<std::string> ResolveHubSessionID(const config::File& file);

// This installation's hub session id, kept in state/devices-player-session.id: its trimmed content
// when that is longer than 7 characters, else 16 random bytes as 32 lower-case hexadecimal digits,
// written to the file (with a newline, readable by all) and returned.
base::Result<std::string> EnsureInstallSessionID();

namespace internal {
// EnsureInstallSessionID on a given id file, without making the data folders.
base::Result<std::string> EnsureInstallSessionIDAt(const std::filesystem::path& file);
}  // namespace internal

}  // namespace orvek::deviceshub
