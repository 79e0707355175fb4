// Long work that acts on some state, and the changes of that state, never overlap: a change cancels
// the work in progress, waits for it to leave, and keeps new work out until the change is done.
// Work holds the gate as a Hold; a change runs through Change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace orvek::base {

class ChangeGate {
 public:
  // One piece of work inside the gate. Its context is the parent's, also canceled when a change
  // arrives; Changed() then says so. The work leaves the gate when the Hold is destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    const Context& ctx() const { return ctx_; }
    // A change is waiting for this work to leave. Work that checks this before each write and
    // stops when it is set never writes after a change began: the change waits for it.
    bool Changed() const;

   private:
    friend class ChangeGate;
    Hold(ChangeGate* gate, std::uint64_t id, Context ctx) : gate_(gate), id_(id), ctx_(std::move(ctx)) {}
    ChangeGate* gate_;
    std::uint64_t id_;
    Context ctx_;
  };

  // Enters as work. Blocks while a change runs.
  Hold Enter(const Context& parent = Background());

  // Runs `change` alone: the work inside is canceled and waited for (work held by the calling
  // thread itself is canceled but not waited for, so a change made from inside work cannot
  // deadlock), and no work enters until `change` has returned. Changes run one at a time.
  void Change(const std::function<void()>& change);

  // How many changes have begun. Work that runs outside the gate between two short stays inside it
  // compares this to learn whether a change came in between.
  std::uint64_t ChangesBegun() const;

 private:
  struct Holder {
    std::thread::id thread;
    CancelFunc cancel;
    std::uint64_t entered_at = 0;  // the number of changes begun when it entered
  };
  void Leave(std::uint64_t id);
  bool OnlyOwnHolders() const;  // Requires: mu_ held.

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool changing_ = false;                    // Requires: mu_ held.
  std::uint64_t next_id_ = 0;                // Requires: mu_ held.
  std::uint64_t changes_begun_ = 0;          // Requires: mu_ held.
  std::map<std::uint64_t, Holder> holders_;  // Requires: mu_ held.
};

}  // namespace orvek::base
