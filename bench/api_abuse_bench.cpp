// The local API under abuse from another process on the machine, against the real service program:
//
//   slow-clients  N connections that send one header line a second and never finish their request
//                 (reconnecting when the service closes them), while GET /healthz is asked every
//                 250 ms on a fresh connection. The peer is /healthz on the same service before the
//                 slow clients come. Target: every /healthz answered within 1 s.
//   nested-json   16 concurrent 8 MiB JSON bodies of "[" to POST /display/pult-status. The peer is
//                 the same 16 bodies as one flat, valid document each, on a fresh service. Target:
//                 the service's peak resident memory under 256 MiB. A service past 2 GiB is stopped.
//
//   api_abuse_bench [service-program] [slow-clients|nested-json|all] [seconds] [slow clients]
//
// Exits 1 when a target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/child_process.h"
#include "support/free_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); 0 when unreadable.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// The service program on a free loopback port with a data folder of its own.
class Service {
 public:
  Service(const fs::path& program, const fs::path& scratch) : port_(orvek::FreeLoopbackPort()) {
    fs::create_directories(scratch / "data");
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    const std::string log = (scratch / "service.log").string();
    std::string error;
    pid_ = orvek::SpawnChild(
        {.program = program.string(),
         .args = {"-addr", addr, "-display", (scratch / "display").string()},
         .env = {"ORVEK_PLAYER_DATA=" + (scratch / "data").string(), "ORVEK_NO_SUPERVISOR=1"},
         .stdin_path = "/dev/null",
         .stdout_path = log,
         .stderr_path = log},
        &error);
    if (pid_ < 0) {
      std::fprintf(stderr, "api_abuse_bench: %s\n", error.c_str());
      std::exit(2);
    }
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1, 0);
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (auto res = c.Get("/healthz"); res && res->status == 200) return;
    }
    std::fprintf(stderr, "api_abuse_bench: the service did not answer; see %s\n", log.c_str());
    std::exit(2);
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Milliseconds of one GET /healthz on a fresh connection; nothing when it failed or took over 10 s.
std::optional<double> Health(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  const auto t0 = Clock::now();
  auto res = c.Get("/healthz");
  if (!res || res->status != 200) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  }
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

bool SlowClients(const fs::path& program, const fs::path& scratch, int seconds, int clients) {
  Service svc(program, scratch / "slow");
  Latencies peer;
  for (int i = 0; i < 20; ++i) {
    if (auto ms = Health(svc.port())) {
      peer.ms.push_back(*ms);
    } else {
      ++peer.failed;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::thread attacker([&] {
    std::vector<int> fds(clients);
    std::vector<int> lines(clients, 0);
    for (int& fd : fds) fd = Connect(svc.port());
    while (!stop) {
      for (int i = 0; i < clients && !stop; ++i) {
        // Closed by the service, or answered (which ends the connection too): start again.
        char probe;
        const ssize_t r = ::recv(fds[i], &probe, 1, MSG_DONTWAIT);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          ::close(fds[i]);
          fds[i] = Connect(svc.port());
          lines[i] = 0;
          ++reconnects;
        }
        const std::string line = lines[i] == 0 ? "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               : "X-Slow-" + std::to_string(lines[i]) + ": x\r\n";
        if (::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) > 0) ++lines[i];
      }
      std::this_thread::sleep_for(1s);
    }
    for (int fd : fds) ::close(fd);
  });

  std::this_thread::sleep_for(2s);  // every slow client connected and holding
  Latencies attacked;
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
    if (auto ms = Health(svc.port())) {
      attacked.ms.push_back(*ms);
    } else {
      ++attacked.failed;
    }
    std::this_thread::sleep_for(250ms);
  }
  stop = true;
  attacker.join();

  const long over =
      std::count_if(attacked.ms.begin(), attacked.ms.end(), [](double ms) { return ms > 1000; });
  std::printf("slow clients: %d connections sending a header line a second, %d s\n", clients, seconds);
  std::printf("  %-34s %8s %8s %8s %8s %8s\n", "GET /healthz", "asked", "failed", "p50 ms", "p99 ms",
              "max ms");
  std::printf("  %-34s %8zu %8d %8.2f %8.2f %8.2f\n", "peer: no slow clients", peer.ms.size() + peer.failed,
              peer.failed, peer.Quantile(0.5), peer.Quantile(0.99), peer.Max());
  std::printf("  %-34s %8zu %8d %8.2f %8.2f %8.2f\n", "with the slow clients",
              attacked.ms.size() + attacked.failed, attacked.failed, attacked.Quantile(0.5),
              attacked.Quantile(0.99), attacked.Max());
  std::printf("  slow clients reconnected after being closed: %ld\n", reconnects.load());
  if (peer.Quantile(0.5) > 0)
    std::printf("  ratio p50 with / without slow clients: %.2f\n",
                attacked.Quantile(0.5) / peer.Quantile(0.5));
  const bool ok = attacked.failed == 0 && over == 0 && !attacked.ms.empty();
  std::printf("  target every /healthz within 1 s: %s (%ld over, %d failed)\n", ok ? "met" : "MISSED", over,
              attacked.failed);
  return ok;
}

// Peak resident memory (MiB) of a fresh service while `clients` post `body` at once, with its
// resident memory before and a second after; a service past `cap_mib` is stopped and the cap
// reported.
double PeakUnder(const fs::path& program, const fs::path& scratch, const std::string& body, int clients,
                 long cap_mib, long& idle_mib, long& after_mib, int& answered_400) {
  Service svc(program, scratch);
  idle_mib = StatusKiB(svc.pid(), "VmRSS") / 1024;
  std::atomic<int> done{0}, bad{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < clients; ++i) {
    posts.emplace_back([&] {
      httplib::Client c("127.0.0.1", svc.port());
      c.set_read_timeout(120, 0);
      c.set_write_timeout(120, 0);
      auto res = c.Post("/display/pult-status", body, "application/json");
      if (res && res->status == 400) ++bad;
      ++done;
    });
  }
  long peak = 0;
  bool capped = false;
  while (done < clients) {
    peak = std::max(peak, StatusKiB(svc.pid(), "VmHWM"));
    if (peak / 1024 > cap_mib) {
      capped = true;
      ::kill(svc.pid(), SIGKILL);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : posts) t.join();
  if (!capped) {
    peak = std::max(peak, StatusKiB(svc.pid(), "VmHWM"));
    std::this_thread::sleep_for(1s);
    after_mib = StatusKiB(svc.pid(), "VmRSS") / 1024;
  }
  answered_400 = bad;
  return capped ? static_cast<double>(cap_mib) : static_cast<double>(peak) / 1024.0;
}

bool NestedJson(const fs::path& program, const fs::path& scratch) {
  constexpr int kClients = 16;
  constexpr std::size_t kBody = 8u << 20;
  constexpr long kCapMiB = 2048;
  std::string flat = "{\"x\":\"" + std::string(kBody - 8, 'a') + "\"}";
  std::string nested(kBody, '[');
  long idle_peer = 0, idle_nested = 0, after_peer = 0, after_nested = 0;
  int bad_peer = 0, bad_nested = 0;
  const double peer =
      PeakUnder(program, scratch / "flat", flat, kClients, kCapMiB, idle_peer, after_peer, bad_peer);
  const double attacked = PeakUnder(program, scratch / "nested", nested, kClients, kCapMiB, idle_nested,
                                    after_nested, bad_nested);
  std::printf("nested json: %d concurrent bodies of %zu bytes to POST /display/pult-status\n", kClients,
              kBody);
  std::printf("  %-34s %10s %10s %10s %8s\n", "body", "idle MiB", "peak MiB", "after MiB", "400s");
  std::printf("  %-34s %10ld %10.1f %10ld %8d\n", "peer: one flat valid document", idle_peer, peer,
              after_peer, bad_peer);
  std::printf("  %-34s %10ld %10.1f %10ld %8d%s\n", "8 MiB of \"[\"", idle_nested, attacked, after_nested,
              bad_nested, attacked >= kCapMiB ? " (stopped at the cap)" : "");
  if (peer > 0) std::printf("  ratio peak nested / flat: %.2f\n", attacked / peer);
  const bool ok = attacked < 256;
  std::printf("  target peak under 256 MiB with nested bodies: %s\n", ok ? "met" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path program =
      argc > 1 ? fs::path(argv[1])
               : self.parent_path().parent_path() / "service/cmd/orvek-player-service/orvek-player-service";
  const std::string which = argc > 2 ? argv[2] : "all";
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int clients = argc > 4 ? std::atoi(argv[4]) : 300;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "api_abuse_bench: no service program at %s\n", program.c_str());
    return 2;
  }
  std::string tmpl = fs::temp_directory_path() / "orvek-abuse-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path scratch = tmpl;
  std::printf("service program: %s\n", program.c_str());
  bool ok = true;
  if (which == "all" || which == "slow-clients") ok = SlowClients(program, scratch, seconds, clients) && ok;
  if (which == "all" || which == "nested-json") ok = NestedJson(program, scratch) && ok;
  fs::remove_all(scratch);
  return ok ? 0 : 1;
}
