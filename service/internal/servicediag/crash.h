// The signal side of the run diagnostics: handlers that write a crash's stack to the service log
// using only async-signal-safe calls, and the flag that keeps a panic that was already reported
// from being reported again as SIGABRT.
#pragma once

#include <string>
#include <vector>

namespace orvek::servicediag::crash {

// Installs the handlers (once; later calls only refresh the calling thread's signal stack).
void Install();
// Gives the calling thread a signal stack of its own, so a stack overflow can still be reported.
void UseSignalStackOnThisThread();
// The local offset from UTC that the handler prints times in (it can't ask the zone database).
void SetLocalOffset(int seconds);
// A panic was logged; the abort that follows needs no second report.
void MarkPanicReported();
// Ends the process after a logged panic.
[[noreturn]] void AbortAfterPanic();
// The calling thread's stack as backtrace_symbols gives it, without the frames of this helper.
std::vector<std::string> Frames();

}  // namespace orvek::servicediag::crash
