#include "app/app.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "paths/paths.h"
#include "server/server.h"
#include "servicediag/servicediag.h"
#include "version/version.h"

namespace orvek::app {
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

// The display supervisor is left out when ORVEK_NO_SUPERVISOR is exactly "1".
void StartSupervisorLoop() {
  const char* off = std::getenv("ORVEK_NO_SUPERVISOR");
  if (off && std::string_view(off) == "1") {
    base::LogLine("supervisor: disabled (ORVEK_NO_SUPERVISOR=1, external display expected)");
  }
}

// The listener's error, handed from its serving thread to Run (capacity one, never blocks).
struct ListenerError {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Error> err;
};

}  // namespace

std::string DisplayAssetDir(std::string_view display_path) {
  std::string_view p = Trim(display_path);
  if (p.empty()) return {};
  const std::filesystem::path path{std::string(p)};
  const bool program = EndsWithNoCase(p, ".exe") || EndsWithNoCase(p, ".ps1") || EndsWithNoCase(p, ".sh") ||
                       path.filename() == paths::kDisplayProgramName;
  return program ? path.parent_path().string() : std::string(p);
}

base::Status Run(const base::Context& ctx, Config config) {
  // Whatever way Run returns, the run ends in order: snapshot, exit marker, log synced.
  struct ShutdownNotice {
    ~ShutdownNotice() { servicediag::NotifyShutdown("app_run_exit"); }
  } shutdown_notice;

  if (config.http_addr.empty()) config.http_addr = kDefaultHTTPAddr;
  if (config.display_path.empty()) config.display_path = paths::DefaultDisplayExe().string();

  if (auto st = paths::EnsureLayout(); !st) return std::unexpected(base::Wrap("data layout", st.error()));

  auto api = std::make_shared<server::Server>(DisplayAssetDir(config.display_path));

  // Bound before anything else can reach the network or the screen, so a taken address stops the
  // service at once. Shared with the serving thread, which may outlive Run when a shutdown times out.
  auto listener = std::make_shared<server::HttpListener>();
  api->Handler(listener->http());
  base::Logf("orvek-player:service {} listening on {}", version::String(), config.http_addr);
  if (auto st = listener->Bind(config.http_addr); !st) return st;

  auto listen_error = std::make_shared<ListenerError>();
  servicediag::StartTask("http.listen", [listener, api, listen_error] {
    base::Status st = listener->Serve();
    if (!st) {
      std::lock_guard lock(listen_error->mu);
      if (!listen_error->err) listen_error->err = st.error();
      listen_error->cv.notify_all();
    }
  }).detach();

  StartSupervisorLoop();

  {
    std::unique_lock lock(listen_error->mu);
    listen_error->cv.wait(lock, ctx.token(), [&] { return listen_error->err.has_value(); });
    if (listen_error->err) return std::unexpected(*listen_error->err);
  }

  auto [shutdown_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  if (auto st = listener->Shutdown(shutdown_ctx); !st) base::Logf("http shutdown: {}", st.error());
  cancel();
  return {};
}

}  // namespace orvek::app
