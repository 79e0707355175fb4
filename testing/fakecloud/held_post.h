// Test support: an upload caught on the wire. The first POST to an ingest path waits inside the
// fake cloud until Release() (a minute at most), so a test can act while that upload is in flight;
// later posts pass. Uses the cloud's request hook while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fakecloud/fakecloud.h"

namespace orvek::fakecloud {

class HeldIngestPost {
 public:
  explicit HeldIngestPost(FakeCloud& cloud) : cloud_(cloud) {
    // The hook owns its state too: a request thread may still be leaving it after this is gone.
    cloud_.SetRequestHook([state = state_](const RecordedRequest& req) {
      if (req.method != "POST" || req.path.find("/ingest/") == std::string::npos) return;
      std::unique_lock lock(state->mu);
      if (++state->posts > 1) return;
      state->cv.notify_all();
      state->cv.wait_for(lock, std::chrono::minutes(1), [&] { return state->released; });
    });
  }
  ~HeldIngestPost() {
    Release();
    cloud_.SetRequestHook(nullptr);
  }
  HeldIngestPost(const HeldIngestPost&) = delete;
  HeldIngestPost& operator=(const HeldIngestPost&) = delete;

  // True once the first post is held; false when none came within `limit`.
  bool WaitHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [this] { return state_->posts > 0; });
  }
  // Lets the held post (and any later one) go on.
  void Release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int posts = 0;
    bool released = false;
  };
  FakeCloud& cloud_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvek::fakecloud
