#include "server/task_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvek::server {

struct GrowingTaskQueue::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> jobs;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_exit{0};
  std::size_t live = 0;
  std::size_t idle = 0;
  bool shutdown = false;
};

namespace {

// Runs jobs until it has been idle for `idle_exit` or the queue shuts down with nothing left.
// Holds the state by shared pointer, so the queue may be destroyed while it winds down.
void Work(std::shared_ptr<GrowingTaskQueue::State> s) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (s->jobs.empty()) {
      ++s->idle;
      const bool woke =
          s->work_cv.wait_for(lock, s->idle_exit, [&] { return !s->jobs.empty() || s->shutdown; });
      --s->idle;
      if (s->jobs.empty() && (!woke || s->shutdown)) break;
      if (s->jobs.empty()) continue;
    }
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  if (--s->live == 0) s->done_cv.notify_all();
}

}  // namespace

GrowingTaskQueue::GrowingTaskQueue(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_exit = idle_exit;
}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back(std::move(fn));
  // Each waiting job needs a thread of its own unless an idle one takes it.
  if (state_->idle < state_->jobs.size() && state_->live < state_->max_threads) {
    ++state_->live;
    std::thread(Work, state_).detach();
  }
  state_->work_cv.notify_one();
}

void GrowingTaskQueue::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->shutdown = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->live == 0; });
}

std::size_t GrowingTaskQueue::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

}  // namespace orvek::server
