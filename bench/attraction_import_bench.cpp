// An attraction package may be 512 MiB, and the player shares its memory with the display. Imports
// a 200 MB package in a fresh process and reports the process's peak resident memory, against a
// peer that reads the whole package into memory first and unpacks it from there (the way a package
// is handled when it arrives as one buffer).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attraction/package.h"
#include "attraction/zip_for_test.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;

constexpr int kAssets = 4;
constexpr std::size_t kAssetBytes = 50'000'000;

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Manifest() {
  std::string assets;
  for (int i = 0; i < kAssets; ++i) {
    assets += std::string(i ? "," : "") + "{\"path\":\"assets/clip" + std::to_string(i) +
              ".mp4\",\"mime\":\"video/mp4\"}";
  }
  return "{\"format\":\"orvek-attraction\",\"formatVersion\":1,\"id\":\"big-game\",\"name\":\"Big\","
         "\"script\":{\"entry\":\"script/main.js\",\"apiVersion\":1},\"timing\":{\"slotDurationSec\":60},"
         "\"content\":{\"background\":{\"type\":\"video\",\"asset\":\"assets/clip0.mp4\"}},\"assets\":[" +
         assets + "]}";
}

// The peer: the whole package in one buffer, unpacked from there.
int ImportInMemory(const fs::path& package, const fs::path& dest) {
  std::ifstream in(package, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) return 1;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name.ends_with("/") || name == "manifest.json") continue;
    const fs::path target = dest / name;
    fs::create_directories(target.parent_path());
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    zip_int64_t n;
    while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
      if (::write(fd, buf.data(), static_cast<std::size_t>(n)) != n) return 1;
    }
    ::fdatasync(fd);
    ::close(fd);
    zip_fclose(f);
  }
  zip_discard(za);
  return 0;
}

struct Measure {
  long peak_kib = -1;
  double seconds = 0;
};

Measure Child(const char* self, const char* mode, const fs::path& package, const fs::path& dest) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = SpawnChild(
      {.program = self, .args = {mode, package.string(), dest.string()}, .fds = {{fds[1], 1}}});
  if (pid < 0) std::abort();
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) m.peak_kib = std::atol(out.c_str());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    const std::string mode = argv[1];
    int rc = 1;
    if (mode == "--child-service") {
      // The hub endpoints a player would write, so the package installs.
      auto res = attraction::ImportZip(argv[2], "bench.attraction", argv[3], [](attraction::Manifest m) {
        m.hub = {.url = "wss://devices.example.com/ws",
                 .session_id = "bench",
                 .controller_url = "https://c/bench"};
        return base::Result<attraction::Manifest>(std::move(m));
      });
      if (!res) std::fprintf(stderr, "import: %s\n", res.error().message().c_str());
      rc = res ? 0 : 1;
    } else if (mode == "--child-in-memory") {
      rc = ImportInMemory(argv[2], argv[3]);
    }
    std::printf("%ld\n", PeakKiB());
    return rc;
  }

  std::string tmpl = (fs::current_path() / "orvek-import-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::vector<attraction::testing::ZipEntry> entries = {{"manifest.json", Manifest()},
                                                        {"script/main.js", "play();"}};
  std::vector<char> block(1 << 20);
  for (int i = 0; i < kAssets; ++i) {
    const fs::path asset = dir / ("clip" + std::to_string(i));
    std::ofstream out(asset, std::ios::binary);
    unsigned x = 12345u + static_cast<unsigned>(i);
    for (std::size_t done = 0; done < kAssetBytes; done += block.size()) {
      for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kAssetBytes - done)));
    }
    entries.push_back({"assets/clip" + std::to_string(i) + ".mp4", "", false, asset, true});
  }
  const fs::path package = dir / "big.attraction";
  if (!attraction::testing::WriteZip(package, entries)) return 1;
  std::printf("package: %.0f MB, %d assets\n", static_cast<double>(fs::file_size(package)) / 1e6, kAssets);

  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  long best_service = -1, best_peer = -1;
  for (int round = 0; round < 3; ++round) {
    const Measure service = Child(self, "--child-service", package, dir / "service");
    const Measure peer = Child(self, "--child-in-memory", package, dir / "peer");
    std::printf("round %d: service peak %7.1f MiB in %.2f s; whole-package peer peak %7.1f MiB in %.2f s\n",
                round + 1, static_cast<double>(service.peak_kib) / 1024, service.seconds,
                static_cast<double>(peer.peak_kib) / 1024, peer.seconds);
    if (service.peak_kib > 0 && (best_service < 0 || service.peak_kib < best_service))
      best_service = service.peak_kib;
    if (peer.peak_kib > 0 && (best_peer < 0 || peer.peak_kib < best_peer)) best_peer = peer.peak_kib;
    fs::remove_all(dir / "service");
    fs::remove_all(dir / "peer");
  }
  if (best_service > 0 && best_peer > 0) {
    std::printf(
        "\npeak memory: service %.1f MiB (%.1f%% of the package); service / whole-package peer %.3f\n",
        static_cast<double>(best_service) / 1024,
        100.0 * static_cast<double>(best_service) * 1024 / static_cast<double>(fs::file_size(package)),
        static_cast<double>(best_service) / static_cast<double>(best_peer));
  }
  fs::remove_all(dir);
  return 0;
}
