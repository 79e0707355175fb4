#include "pairing/runner.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/loopback.h"
#include "base/text.h"
#include "buildconfig/buildconfig.h"
#include "config/config.h"
#include "deviceid/deviceid.h"

namespace orvek::pairing {
namespace {

using base::Trim;

base::Error ContextError(const base::Context& ctx) { return ctx.Err().value_or(base::CanceledError()); }

bool LinkedNow() {
  auto cfg = config::Load();
  return cfg && config::Linked(*cfg);
}

// The host of an absolute http(s) address, without port or brackets; lower-cased.
std::string HostOf(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return base::Lower(host);
}

// A failure's text for telling repeats apart: every run of digits counts as one and the same
// (a transfer's "after 3 ms", a port), so the same failure reads the same each time.
std::string FailureKey(std::string_view text) {
  std::string key;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (key.empty() || key.back() != '#') key.push_back('#');
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      continue;
    }
    key.push_back(text[i]);
  }
  return key;
}

}  // namespace

std::string QRText(std::string_view session_id, std::string_view secret) {
  return base::DumpCompact(
      nlohmann::ordered_json{{"k", std::string(secret)}, {"s", std::string(session_id)}});
}

Runner::Runner(Options options)
    : options_(std::move(options)),
      hub_(options_.hub ? *options_.hub : deviceshub::pairing::Client{deviceshub::HTTPForBuildConfig()}),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {
  if (!options_.device_token) options_.device_token = [] { return deviceid::Token(); };
}

pairing::Status Runner::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Runner::Set(pairing::Status status) {
  {
    std::unique_lock lock(mu_);
    status_ = status;
  }
  if (options_.on_status) options_.on_status(status);
}

void Runner::ResetStatus() { Set({.state = "idle"}); }

void Runner::Wake() { wake_.Notify(); }

void Runner::DismissFailure() {
  bool failed;
  {
    std::unique_lock lock(mu_);
    // Without a session there is still no QR to show: the failure stays until the retry's outcome
    // replaces it.
    failed = status_.state == "failed" && status_.reason != kReasonCloudUnreachable;
    if (failed) status_ = {.state = "idle"};
  }
  if (failed && options_.on_status) options_.on_status({.state = "idle"});
  Wake();
}

void Runner::RunLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    // A player in local mode is not linked: it pairs too (its display shows no overlay).
    if (LinkedNow()) {
      Recovered();
      Set({.state = "idle"});
      wake_.WaitFor(ctx, clock_, kLinkedWait);
      continue;
    }
    if (auto st = Session(ctx); !st && !ctx.Done()) {
      Failed(st.error());
      auto pause = kRetryPause;
      for (int i = 1; i < failures_ && pause < kRetryPauseMax; ++i) pause *= 2;
      // A retry asked for (or an unlink) goes ahead at once.
      wake_.WaitFor(ctx, clock_, std::min(pause, kRetryPauseMax));
    }
  }
  FlushRepeats("");
}

void Runner::Failed(const base::Error& error) {
  ++failures_;
  std::string text = error.message();
  std::string key = FailureKey(text);
  if (failure_repeats_ > 0 && key == failure_key_) {
    ++failure_repeats_;
    failure_text_ = std::move(text);
    return;
  }
  FlushRepeats("");
  base::Logf("pairing: {}", text);
  failure_key_ = std::move(key);
  failure_text_ = std::move(text);
  failure_repeats_ = 1;
}

void Runner::Recovered() {
  failures_ = 0;
  FlushRepeats(", over now");
}

void Runner::FlushRepeats(std::string_view suffix) {
  if (failure_repeats_ > 1)
    base::Logf("pairing: {} ({} times in all{})", failure_text_, failure_repeats_, suffix);
  failure_repeats_ = 0;
  failure_key_.clear();
  failure_text_.clear();
}

base::Status Runner::Session(const base::Context& ctx) {
  auto device_token = options_.device_token();
  if (!device_token) return std::unexpected(device_token.error());

  if (last_created_ && !clock_.SleepUntil(ctx, *last_created_ + kPollEvery))
    return std::unexpected(ContextError(ctx));
  last_created_ = clock_.Steady();
  auto session = hub_.CreateSession(ctx, *device_token);
  if (!session) {
    // No QR to show until a session is made: the pages say why instead of asking for a scan.
    if (ctx.Done()) return std::unexpected(session.error());
    Set({.state = "failed",
         .error = session.error().message(),
         .reason = std::string(kReasonCloudUnreachable)});
    return std::unexpected(session.error());
  }
  Set({.state = "pending", .qr = QRText(session->id, session->secret)});

  for (;;) {
    if (ctx.Done()) return std::unexpected(ContextError(ctx));
    // Linked meanwhile (a bind by code): this session is no longer needed.
    if (LinkedNow()) return {};
    auto poll = hub_.PollSession(ctx, session->id, session->secret);
    if (!poll) return std::unexpected(poll.error());
    // The hub made a session and answers for it: failures before this one are over.
    Recovered();
    if (poll->status == "completed") {
      if (!poll->completed) return std::unexpected(base::Error("missing completed payload"));
      return Link(ctx, *poll->completed, *device_token);
    }
    if (poll->status == "pending") {
      if (!clock_.SleepFor(ctx, kPollEvery)) return std::unexpected(ContextError(ctx));
      continue;
    }
    // Expired or a status this player doesn't know: a new session at once.
    Set({.state = "idle"});
    return {};
  }
}

bool Runner::AcceptedBaseURL(std::string_view url) const {
  if (base::StartsWithFold(url, "https://")) return !HostOf(url).empty();
  if (!base::StartsWithFold(url, "http://")) return false;
  if (!base::IsLoopbackHost(HostOf(url))) return false;
  return options_.loopback_http ? *options_.loopback_http : buildconfig::Load().IsNonProd();
}

base::Status Runner::Link(const base::Context& ctx, const deviceshub::pairing::Completed& completed,
                          const std::string& device_token) {
  config::File next{.mode = "cloud",
                    .player_id = Trim(completed.player_id),
                    .token = Trim(completed.player_token),
                    .player_api_base_url = Trim(completed.player_api_base_url),
                    .project_domain = Trim(completed.project_domain),
                    .environment = Trim(completed.environment),
                    .player_name = Trim(completed.player_name)};
  if (next.token.empty()) next.token = device_token;
  if (next.environment.empty()) next.environment = "prod";
  if (next.player_id.empty() || next.player_api_base_url.empty() || next.project_domain.empty())
    return std::unexpected(base::Error("missing required pairing fields"));
  // The bearer token goes to this address on every later request: never in the clear.
  if (!AcceptedBaseURL(next.player_api_base_url))
    return std::unexpected(base::Error("player api base url must be https"));
  // A bind by code that came in while this poll was on its way stays.
  if (LinkedNow()) return {};

  const Bootstrap bootstrap{.project_domain = next.project_domain,
                            .environment = next.environment,
                            .player_api_base_url = next.player_api_base_url,
                            .player_id = next.player_id,
                            .player_name = next.player_name};
  Set({.state = "connecting", .linked = bootstrap});
  if (auto st = ApplyCloudLink(ctx, options_.tasks, next); !st) {
    Set({.state = "failed", .error = st.error().message()});
    return st;
  }
  Set({.state = "linked", .linked = bootstrap});
  return {};
}

std::shared_ptr<Runner> NewRunner(LinkTasks tasks) {
  return std::make_shared<Runner>(Runner::Options{.tasks = std::move(tasks)});
}

}  // namespace orvek::pairing
