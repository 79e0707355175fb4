#include "servicediag/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "filelog/filelog.h"

namespace orvek::servicediag::crash {
namespace {

constexpr std::size_t kSignalStackSize = 64 * 1024;
constexpr int kMaxFrames = 128;

std::atomic<int> g_offset{0};
std::atomic<bool> g_panic_reported{false};

struct Signal {
  int number;
  const char* name;
  const char* text;
};
constexpr Signal kSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
};

// A line built in a fixed buffer without allocating, for the handler.
struct Buf {
  char data[512];
  std::size_t len = 0;
  void Put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void PutChar(char c) {
    if (len < sizeof data) data[len++] = c;
  }
  void PutUnsigned(unsigned long long v, int width = 0, int base = 10) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n < width) tmp[n++] = '0';
    while (n) PutChar(tmp[--n]);
  }
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm; pure arithmetic).
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The service log's line prefix, "YYYY/MM/DD HH:MM:SS.uuuuuu ".
void PutPrefix(Buf& b) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = static_cast<long long>(ts.tv_sec) + g_offset.load(std::memory_order_relaxed);
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rem = secs - days * 86400;
  long long y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  b.PutUnsigned(static_cast<unsigned long long>(y), 4);
  b.PutChar('/');
  b.PutUnsigned(m, 2);
  b.PutChar('/');
  b.PutUnsigned(d, 2);
  b.PutChar(' ');
  b.PutUnsigned(static_cast<unsigned long long>(rem / 3600), 2);
  b.PutChar(':');
  b.PutUnsigned(static_cast<unsigned long long>(rem / 60 % 60), 2);
  b.PutChar(':');
  b.PutUnsigned(static_cast<unsigned long long>(rem % 60), 2);
  b.PutChar('.');
  b.PutUnsigned(static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
  b.PutChar(' ');
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Handler(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!(sig == SIGABRT && g_panic_reported.load())) {
    int fd = filelog::CurrentFd();
    if (fd < 0) fd = STDERR_FILENO;
    const Signal* s = nullptr;
    for (const Signal& k : kSignals) {
      if (k.number == sig) s = &k;
    }
    Buf b;
    PutPrefix(b);
    b.Put("crash: fatal signal ");
    b.Put(s ? s->name : "?");
    b.Put(" (");
    b.Put(s ? s->text : "signal");
    b.Put(")");
    if (info && info->si_code > 0) {  // sent by the kernel for a fault, not by kill or raise
      b.Put(" at address 0x");
      b.PutUnsigned(reinterpret_cast<unsigned long long>(info->si_addr), 0, 16);
    }
    b.Put(", pid ");
    b.PutUnsigned(static_cast<unsigned long long>(::getpid()));
    b.Put(", thread ");
    b.PutUnsigned(static_cast<unsigned long long>(::gettid()));
    b.PutChar('\n');
    WriteAll(fd, b.data, b.len);
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, n, fd);
    ::fsync(fd);
  }
  // SA_RESETHAND put the default action back: the signal, raised again (or the faulting
  // instruction, run again), now ends the process.
  ::raise(sig);
  errno = saved_errno;
}

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (!memory) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    std::free(memory);
  }
};

}  // namespace

void UseSignalStackOnThisThread() {
  thread_local AltStack alt;
  if (alt.memory) return;
  alt.memory = std::malloc(kSignalStackSize);
  if (!alt.memory) return;
  stack_t st{};
  st.ss_sp = alt.memory;
  st.ss_size = kSignalStackSize;
  ::sigaltstack(&st, nullptr);
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use, which must not happen inside a handler.
    void* warm[4];
    ::backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (const Signal& s : kSignals) ::sigaction(s.number, &sa, nullptr);
  });
  UseSignalStackOnThisThread();
}

void SetLocalOffset(int seconds) { g_offset.store(seconds, std::memory_order_relaxed); }

void MarkPanicReported() { g_panic_reported.store(true); }

void AbortAfterPanic() {
  MarkPanicReported();
  std::abort();
}

std::vector<std::string> Frames() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::vector<std::string> out;
  char** symbols = ::backtrace_symbols(frames, n);
  if (!symbols) return out;
  for (int i = 1; i < n; ++i) out.emplace_back(symbols[i]);  // frame 0 is this function
  std::free(symbols);
  return out;
}

}  // namespace orvek::servicediag::crash
