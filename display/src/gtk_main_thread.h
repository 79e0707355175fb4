// The event-loop thread of the display program. Everything that touches GTK or WebKit runs there;
// other threads hand their GTK work to it with on_main.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace orvek::display {

// Records the calling thread as the event-loop thread. Call once, before the first on_main.
void set_main_thread();
bool on_main_thread();

// Runs fn on the event-loop thread and waits for its result; on that thread it runs fn at once.
// Blocks until the loop gets to it: never call it from work the loop itself waits for.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  struct Task {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* task = new Task{std::forward<F>(fn), {}};
  auto fut = task->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        if constexpr (std::is_void_v<R>) {
          t->fn();
          t->done.set_value();
        } else {
          t->done.set_value(t->fn());
        }
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  return fut.get();
}

}  // namespace orvek::display
