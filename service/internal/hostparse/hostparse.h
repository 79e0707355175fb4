// What an operator types as the project host, turned into the project domain, the project
// environment and the player API address; and the release-feed addresses of a domain.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::hostparse {

// "prod", "dev" or "stage".
using Environment = std::string;

// The one message of every refused project host (shown to the operator as it stands).
inline constexpr std::string_view kParseErrorMessage = "Некорректный домен проекта";

struct ProjectHost {
  std::string domain;  // the last two labels of the host, e.g. "example.com"
  Environment environment;
  std::string player_api_base_url;

  friend bool operator==(const ProjectHost&, const ProjectHost&) = default;
};

// Parses "example.com", "stage.cms.example.com/x" or "https://Player-Dev.Example.com:8443/setup".
// The host must be a plain host name of at least two labels once a leading "dev" or "stage" label
// is taken as the environment; anything else (user information, IP literals, odd characters) is
// refused with an error of kind kInvalidArgument whose message is kParseErrorMessage.
base::Result<ProjectHost> ParseProjectHost(std::string_view input);

// "https://player.<domain>/v1" for exactly "prod", else "https://player-<env>.<domain>/v1".
std::string BuildPlayerAPIBaseURL(std::string_view domain, std::string_view environment);
// "https://releases.<domain>/player/linux/" for exactly "prod", else
// "https://releases-<env>.<domain>/player/linux/".
std::string BuildReleasesFeedURL(std::string_view domain, std::string_view environment);
// The same host with "/player/canary/".
std::string BuildReleasesCanaryFeedURL(std::string_view domain, std::string_view environment);

}  // namespace orvek::hostparse
