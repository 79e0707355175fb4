#include "deviceshub/deviceshub.h"

#include <openssl/rand.h>

#include <cctype>

#include "base/atomic_file.h"
#include "base/text.h"
#include "buildconfig/buildconfig.h"
#include "httpclient/urlescape.h"
#include "paths/paths.h"

namespace orvek::deviceshub {
namespace {

using base::Lower;
using base::TrimView;

}  // namespace

std::string Hub::FQDN() const {
  if (environment == "prod") return "devices." + main_domain;
  if (environment == "stage") return "devices-stage." + main_domain;
  return "devices-dev." + main_domain;
}

std::string Hub::HTTPSBase() const { return "https://" + FQDN(); }
std::string Hub::WSURL() const { return "wss://" + FQDN() + "/ws"; }

std::string NormalizeEnvironment(std::string_view environment) {
  std::string env = Lower(TrimView(environment));
  if (env == "dev" || env == "stage" || env == "prod") return env;
  return {};
}

Hub New(std::string_view environment, std::string_view domain) {
  Hub hub;
  hub.environment = NormalizeEnvironment(environment);
  if (hub.environment.empty()) hub.environment = "dev";
  hub.main_domain = std::string(TrimView(domain));
  if (hub.main_domain.empty()) hub.main_domain = std::string(buildconfig::DefaultProjectDomain());
  return hub;
}

Hub FromBuildConfig() { return internal::FromBuildEnvironment(buildconfig::Load().environment); }

namespace internal {

Hub FromBuildEnvironment(std::string_view environment) {
  // A build that calls itself "production" pairs at the production hub, not at the dev one that
  // an unrecognised name would give.
  std::string env = Lower(TrimView(environment));
  if (env == "production") env = "prod";
  if (env == "staging") env = "stage";
  if (env == "development" || env == "develop") env = "dev";
  return New(env, {});
}

}  // namespace internal

Hub FromConfig(const config::File& file) {
  std::string env = NormalizeEnvironment(file.environment);
  if (env.empty()) env = TrimView(file.mode) == "local" ? "dev" : "prod";
  return New(env, file.project_domain);
}

std::string ControllerURL(const Hub& hub, std::string_view session) {
  std::string url = "https://" + hub.FQDN() + "/controller";
  const std::string_view s = TrimView(session);
  if (!s.empty()) url += "?session=" + httpclient::QueryEscape(s);
  return url;
}

std::string PlayerScreenSessionID(std::string_view player_id) {
  const std::string_view id = TrimView(player_id);
  if (id.empty()) return {};
  return "player:" + std::string(id);
}

base::Result<std::string> ResolveHubSessionID(const config::File& file) {
  if (config::Linked(file)) {
    if (std::string id = PlayerScreenSessionID(file.player_id); !id.empty()) return id;
  }
  return EnsureInstallSessionID();
}

base::Result<std::string> EnsureInstallSessionID() {
  if (auto st = paths::EnsureLayout(); !st) return std::unexpected(st.error());
  return internal::EnsureInstallSessionIDAt(paths::DevicesPlayerSessionPath());
}

namespace internal {

base::Result<std::string> EnsureInstallSessionIDAt(const std::filesystem::path& file) {
  if (auto text = base::ReadFile(file)) {
    const std::string_view id = TrimView(*text);
    if (id.size() > 7) return std::string(id);
  }
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return std::unexpected(base::Error("devices hub session id: random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  if (auto st = base::WriteFileAtomic(file, id + "\n", {.mode = 0644}); !st)
    return std::unexpected(st.error());
  return id;
}

}  // namespace internal

}  // namespace orvek::deviceshub
