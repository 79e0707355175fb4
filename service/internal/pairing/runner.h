// The QR pairing runner: while the player is not linked it opens a pairing session at the devices
// hub, publishes the QR text the display shows, polls the session and, when the operator completes
// it, stores the cloud link. While the player is linked it idles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deviceshub/pairing/pairing.h"
#include "pairing/pairing.h"

namespace orvek::pairing {

inline constexpr std::chrono::milliseconds kLinkedWait{30000};
// Between two polls of a session, and at least between two session creations, so a hub that
// answers every poll with "expired" is never asked in a tight loop.
inline constexpr std::chrono::milliseconds kPollEvery{2500};
// The pause after a failed attempt: kRetryPause, doubled after each further failure in a row up to
// kRetryPauseMax; a session the hub answers a poll for starts it over. A wake (a retry asked for,
// an unlink) ends it.
inline constexpr std::chrono::milliseconds kRetryPause{5000};
inline constexpr std::chrono::milliseconds kRetryPauseMax{60000};

// The QR text of a session: {"k":<secret>,"s":<session id>}, compact, keys in that order.
std::string QRText(std::string_view session_id, std::string_view secret);

class Runner {
 public:
  struct Options {
    // The work that follows a new link.
    LinkTasks tasks;
    // The pairing-session client; absent: the build configuration's hub (HTTPForBuildConfig).
    std::optional<deviceshub::pairing::Client> hub;
    // Timings; the real clock when null.
    base::Clock* clock = nullptr;
    // The device token; deviceid::Token when empty.
    std::function<base::Result<std::string>()> device_token;
    // Whether a player API on plain http is accepted from the hub when it is on loopback; absent:
    // as the build configuration says (non-production builds only). https is always accepted.
    std::optional<bool> loopback_http;
    // For tests: called with every status the runner sets, in order, outside its lock.
    std::function<void(const pairing::Status&)> on_status;
  };

  // A runner with an empty state ("" until its loop has made its first pass).
  explicit Runner(Options options);

  // Runs until `ctx` ends. Never stops on an error: a failed attempt is logged as
  // "pairing: <err>" and retried after a pause (kRetryPause, backing off to kRetryPauseMax) with a
  // new session. While no session can be made the status is "failed" with the reason
  // kReasonCloudUnreachable. The same failure again (its text the same but for its numbers) is
  // not logged again; when another failure follows, or they stop, one line says how often it came:
  // "pairing: <err> (<n> times in all)", or "pairing: <err> (<n> times in all, over now)".
  void RunLoop(const base::Context& ctx);

  // A copy of the current status.
  pairing::Status Status() const;
  // Status {state "idle"}.
  void ResetStatus();
  // Ends the loop's next (or current) linked wait or pause after a failure; a token already waiting
  // absorbs this one.
  void Wake();
  // A "failed" status becomes {state "idle"}, unless it failed for want of a session (no QR to show
  // yet: it stays until the next attempt's outcome); then Wake, whatever the state.
  void DismissFailure();

 private:
  base::Status Session(const base::Context& ctx);
  base::Status Link(const base::Context& ctx, const deviceshub::pairing::Completed& completed,
                    const std::string& device_token);
  bool AcceptedBaseURL(std::string_view url) const;
  void Set(pairing::Status status);
  // The failure log and the pause that follow a failed attempt, and their end. Loop only.
  void Failed(const base::Error& error);
  void Recovered();
  void FlushRepeats(std::string_view suffix);

  Options options_;
  deviceshub::pairing::Client hub_;
  base::Clock& clock_;
  base::WakeSignal wake_;
  std::optional<base::SteadyTime> last_created_;  // touched by the loop only
  // Failed attempts in a row, and the last failure logged with how often it came; loop only.
  int failures_ = 0;
  std::string failure_key_;
  std::string failure_text_;
  int failure_repeats_ = 0;

  mutable std::shared_mutex mu_;
  pairing::Status status_;
};

// The service's runner: the build configuration's hub, the real clock and device token.
std::shared_ptr<Runner> NewRunner(LinkTasks tasks);

}  // namespace orvek::pairing
