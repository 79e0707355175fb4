#include "hostparse/hostparse.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace orvek::hostparse {
namespace {

using base::TrimView;

base::Error ParseError() {
  return base::Error(std::string(kParseErrorMessage)).WithKind(base::ErrorKind::kInvalidArgument);
}

// A host-name label: letters, digits and inner hyphens, at most 63 characters.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string ReleasesHost(std::string_view domain, std::string_view environment) {
  if (environment == "prod") return "https://releases." + std::string(domain);
  return "https://releases-" + std::string(environment) + "." + std::string(domain);
}

}  // namespace

base::Result<ProjectHost> ParseProjectHost(std::string_view input) {
  const std::string lowered = base::Lower(input);
  std::string_view s = TrimView(lowered);
  if (s.empty()) return std::unexpected(ParseError());

  std::string_view host;
  if (auto scheme_end = s.find("://"); scheme_end == std::string_view::npos) {
    host = s.substr(0, s.find('/'));
  } else {
    std::string_view scheme = s.substr(0, scheme_end);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
      return std::unexpected(ParseError());
    }
    std::string_view rest = s.substr(scheme_end + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
  }
  // A "user@host" form names a host other than the one it seems to; it is refused, not parsed.
  if (host.find('@') != std::string_view::npos) return std::unexpected(ParseError());
  host = host.substr(0, host.find(':'));

  std::vector<std::string_view> labels;
  for (std::size_t pos = 0; pos <= host.size();) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    if (dot > pos) labels.push_back(host.substr(pos, dot - pos));
    pos = dot + 1;
  }
  if (labels.size() < 2) return std::unexpected(ParseError());
  if (!std::all_of(labels.begin(), labels.end(), ValidLabel)) return std::unexpected(ParseError());

  Environment env;
  if (labels.front() == "dev" || labels.front() == "stage") {
    env = std::string(labels.front());
    labels.erase(labels.begin());
  } else if (labels.front().ends_with("-dev")) {
    env = "dev";
  } else if (labels.front().ends_with("-stage")) {
    env = "stage";
  } else {
    env = "prod";
  }
  if (labels.size() < 2) return std::unexpected(ParseError());

  ProjectHost out;
  out.domain = std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
  out.environment = env;
  out.player_api_base_url = BuildPlayerAPIBaseURL(out.domain, out.environment);
  return out;
}

std::string BuildPlayerAPIBaseURL(std::string_view domain, std::string_view environment) {
  if (environment == "prod") return "https://player." + std::string(domain) + "/v1";
  return "https://player-" + std::string(environment) + "." + std::string(domain) + "/v1";
}

std::string BuildReleasesFeedURL(std::string_view domain, std::string_view environment) {
  return ReleasesHost(domain, environment) + "/player/linux/";
}

std::string BuildReleasesCanaryFeedURL(std::string_view domain, std::string_view environment) {
  return ReleasesHost(domain, environment) + "/player/canary/";
}

}  // namespace orvek::hostparse
