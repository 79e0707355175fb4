// A minimal JSON-over-HTTP client of the devices hub: no authentication, replies read up to 1 MiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "deviceshub/deviceshub.h"
#include "httpclient/httpclient.h"

namespace orvek::deviceshub {

// The most of a reply body that is read; the rest is dropped unread, so a longer JSON reply fails
// to decode.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
// The time-out of the hub's requests.
inline constexpr std::chrono::seconds kHubTimeout{15};

// The test hooks a non-production build honours (see buildconfig::TestHook): the hub's base address
// in place of the built one, and a CA bundle to trust in place of the system's.
inline constexpr const char* kTestHubURLHook = "ORVEK_TEST_HUB_URL";
inline constexpr const char* kTestCAFileHook = "ORVEK_TEST_CA_FILE";

// A reply as it came: its status and at most kMaxReplyBytes of its body.
struct RawReply {
  int status = 0;
  std::string body;
};

struct HTTP {
  Hub hub;
  // Absent: a client with the kHubTimeout time-out.
  std::optional<httpclient::Client> client;
  // When its trimmed value is not empty, it replaces the hub's address.
  std::string override_base_url;
  // When not empty, the only certificate authorities trusted for https (a test certificate).
  std::string ca_file;

  // The trimmed override, else Hub::HTTPSBase(); every trailing "/" removed. Paths are appended to it
  // as they stand.
  std::string BaseURL() const;

  // POSTs `request` as compact JSON with only "Content-Type: application/json". The status of a
  // 2xx reply; with `reply`, a non-empty body is decoded into it (a decoding error is returned).
  // Errors: transport failures; "devices hub HTTP <status>: <trimmed body>" (classified by the
  // status) for any other status.
  base::Result<int> PostJSON(const base::Context& ctx, std::string_view path, const nlohmann::json& request,
                             nlohmann::json* reply = nullptr) const;

  // GETs base + path with no header. Any status is a reply; errors are transport failures only.
  base::Result<RawReply> GetRaw(const base::Context& ctx, std::string_view path) const;

 private:
  base::Result<RawReply> Exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                                  std::optional<std::string> body) const;
};

// The client of the build configuration's hub (FromBuildConfig) with the kHubTimeout time-out; a
// non-production build takes kTestHubURLHook and kTestCAFileHook from the environment.
HTTP HTTPForBuildConfig();

}  // namespace orvek::deviceshub
