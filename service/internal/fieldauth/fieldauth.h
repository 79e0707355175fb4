// HTTP Basic credentials on content downloads (media, attraction packages, newspaper images): the
// release-feed credentials, put on a request only when the build calls for them and only when the
// request goes to the project over https.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildconfig/buildconfig.h"

typedef void CURL;

namespace orvek::fieldauth {

// The credentials to send with a download from `url`, or nothing. The pair is the build-time
// release-feed credentials when both are set, else the build configuration's releasesAuth as
// written; it is used only when user and password are both non-empty and the build is
// non-production or has a build-time user. Even then nothing is sent unless `url` is https on the
// project domain (config.json's, or the field stamp's) or a sub-domain of it, such as the release
// feed's host. Reads the build configuration and the player configuration; never fails.
std::optional<buildconfig::FieldAuth> CredentialsFor(std::string_view url);

// Sets HTTP Basic authentication on a libcurl request for `url` when CredentialsFor gives
// credentials, else leaves it alone. Also keeps libcurl from sending them on after a redirect to
// another host.
void ApplyBasicAuth(CURL* request, std::string_view url);

// True when `url` is an https URL without user information whose host is one of `domains` (lower
// case, no blanks) or ends with "." and one of them: where credentials may go.
bool IsProjectURL(std::string_view url, const std::vector<std::string>& domains);

namespace internal {
struct Inputs {
  buildconfig::File build;
  buildconfig::FieldAuth embedded;           // as EmbeddedReleasesAuth gives them (trimmed)
  std::vector<std::string> project_domains;  // lower case, no blanks
};
std::optional<buildconfig::FieldAuth> Decide(std::string_view url, const Inputs& inputs);
void ApplyBasicAuth(CURL* request, std::string_view url, const Inputs& inputs);
}  // namespace internal

}  // namespace orvek::fieldauth
