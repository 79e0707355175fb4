#include "gtk_main_thread.h"

#include <thread>

namespace orvek::display {
namespace {

std::thread::id g_main_thread;

}  // namespace

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

}  // namespace orvek::display
