// A large cloud reply must cost the service memory in proportion to the reply, and must not stall
// the local API. Runs the real orvek-player-service, linked to the fake cloud on loopback, once per
// reply: a small playlist (the peer), then playlists of 10,000, 50,000, 100,000 and 111,800 stream
// items (the last just under the 8 MiB reply cap) and 60,000 images, and then each other reply at
// its cap beside a small playlist: the player record (4 MiB) as schedule slots and as a member 62
// levels deep, the newspaper posts (8 MiB, as many posts and as one post with a member 63 levels
// deep), a pending task and the plug-in list (1 MiB each) and an error body at the playlist's cap.
// While the service takes the reply in, two probes ask /healthz
// and /state without pause. Prints per reply its size, the service's peak resident memory (VmHWM),
// its resident memory once the work is done, the slowest answer of each route, and the peak's
// ratio to the small playlist's. The aim: under 250 MB for every reply at its cap, and every
// answer within 250 ms.
//
//   playlist_memory_bench [stream item counts...]   (default: 10000 50000 100000 111800; 0 skips them)
//   ORVEK_BENCH_IMAGES=<n>                          (default 60000; 0 skips the images)
//   ORVEK_BENCH_OTHERS=0                            (skips the other replies)
//   ORVEK_BENCH_SERVICE=<program>                   (default: the service built beside it)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/atomic_file.h"
#include "fakecloud/fakecloud.h"
#include "fakecloud/large_replies.h"
#include "scratch_data_root.h"
#include "service_process.h"
#include "support/free_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvek;
using Clock = std::chrono::steady_clock;
using fakecloud::DeepArrays;
using fakecloud::kMiB;

enum class Kind { kStream, kImage };

// A player record just under its 4 MiB cap, of schedule slots.
std::string PlayerWithSlots() {
  std::string out = R"({"id":"bench","name":"Bench","schedule_slots":[)";
  char buf[320];
  for (int i = 0;; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"({"id":"s-%06d","playlist_id":"PL","effective_from_date":"","effective_to_date":null,)"
                  R"("start_time":"","end_time":"","recurrence":"","days_of_week":[1,2,3,4,5,6,7],"z":%d})",
                  i, i);
    if (out.size() + std::strlen(buf) + 3 > 4 * kMiB) break;
    if (i) out += ',';
    out += buf;
  }
  return out + "]}";
}

struct Probe {
  std::atomic<long> worst_us{0};
  std::atomic<int> answers{0};
  std::atomic<int> slow{0};  // answers after more than 250 ms
  std::atomic<int> failed{0};
  std::atomic<double> worst_at{0};  // seconds from the service's start to the slowest answer's

  void Run(int port, const char* path, const std::atomic<bool>& stop, Clock::time_point origin) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);
    while (!stop.load()) {
      const auto start = Clock::now();
      auto res = client.Get(path);
      const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (!res || res->status != 200) {
        ++failed;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ++answers;
      if (us > 250'000) ++slow;
      long seen = worst_us.load();
      while (us > seen && !worst_us.compare_exchange_weak(seen, us)) {
      }
      if (us >= seen) worst_at = std::chrono::duration<double>(start - origin).count();
      std::this_thread::sleep_for(5ms);
    }
  }
};

struct Outcome {
  std::string label;
  std::size_t reply_bytes = 0;
  long peak_kib = -1;
  long settled_kib = -1;
  double seconds = 0;  // from start until the plan of the playlist was written
  long healthz_worst_us = 0, state_worst_us = 0;
  int healthz_slow = 0, state_slow = 0, answers = 0;
  bool planned = false;
};

// The plan's head names the playlist once the service has planned it.
bool PlanWritten(const fs::path& root) {
  std::ifstream in(root / "state" / "plan.json");
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find(R"("playlistId": "PL")") != std::string::npos;
}

bool LogHas(const fs::path& root, std::string_view text) {
  return cli::ServiceLog(root).find(text) != std::string::npos;
}

// One run: what the fake cloud answers, and when the service is done with it.
struct Scenario {
  std::string label;
  std::string playlist;
  std::size_t reply_bytes = 0;  // the reply at issue
  std::function<void(fakecloud::FakeCloud&)> setup;
  std::function<bool(fakecloud::FakeCloud&, const fs::path&)> done;
};

std::string PlaylistJSON(Kind kind, int count) {
  return kind == Kind::kStream ? fakecloud::PlaylistOfStreams(count) : fakecloud::PlaylistOfImages(count);
}

Scenario PlaylistRun(std::string label, Kind kind, int count) {
  Scenario s{.label = std::move(label), .playlist = PlaylistJSON(kind, count)};
  s.reply_bytes = s.playlist.size();
  return s;
}

// The reply `body` beside a small playlist.
Scenario ReplyRun(std::string label, std::string body, std::function<void(fakecloud::FakeCloud&, std::string)> put,
                  std::function<bool(fakecloud::FakeCloud&, const fs::path&)> done) {
  Scenario s{.label = std::move(label), .playlist = PlaylistJSON(Kind::kStream, 10), .reply_bytes = body.size()};
  s.setup = [put = std::move(put), body = std::move(body)](fakecloud::FakeCloud& cloud) { put(cloud, body); };
  s.done = std::move(done);
  return s;
}

std::vector<Scenario> OtherReplies() {
  std::vector<Scenario> out;
  // The player record is read by every sync cycle and schedule pass: several reads, some at once.
  const auto player_done = [](fakecloud::FakeCloud& cloud, const fs::path&) {
    return cloud.RequestsTo("GET", cloud.Api("/players/bench/")).size() >= 8;
  };
  const auto set_player = [](fakecloud::FakeCloud& cloud, std::string body) { cloud.SetPlayer(std::move(body)); };
  out.push_back(ReplyRun("player: slots", PlayerWithSlots(), set_player, player_done));
  out.push_back(ReplyRun("player: 62 levels", fakecloud::PlayerWithDeepMember("bench"), set_player, player_done));

  std::string posts = R"({"data":[)";
  char buf[256];
  for (int i = 0;; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"({"post":{"id":%d,"text":"Post %06d","media_list":[{"id":"m-%06d","name":"p-%06d.png"}]}})", i,
                  i, i, i);
    if (posts.size() + std::strlen(buf) + 3 > 8 * kMiB) break;
    if (i) posts += ',';
    posts += buf;
  }
  posts += "]}";
  // Posts whose member reaches 62 levels: the posts are kept, rewritten, as a whole.
  const std::string deep_post = R"({"post":{"id":1,"layout":[)" + DeepArrays(120, 57) + "]}}";
  std::string deep_posts = R"({"data":[)";
  while (deep_posts.size() + deep_post.size() + 3 <= 8 * kMiB) deep_posts += deep_post + ",";
  deep_posts.back() = ']';
  deep_posts += "}";
  // One post that is the whole reply, its member 63 levels deep.
  std::string one_post = fakecloud::NewspaperPostWithDeepMember(false, false);
  for (auto [label, body] :
       {std::pair{"newspaper posts", &posts}, std::pair{"newspaper: 62 levels", &deep_posts},
        std::pair{"newspaper post 63 lv", &one_post}}) {
    Scenario news = ReplyRun(
        label, std::move(*body),
        [](fakecloud::FakeCloud& cloud, std::string text) { cloud.SetNewspaperPosts(std::move(text)); },
        [](fakecloud::FakeCloud&, const fs::path& root) {
          return fs::exists(root / "cache" / "newspaper" / "w1" / "posts.json");
        });
    news.playlist = R"({"id":"PL","media_objects":[{"id":"mo-n","type":"newspaper","config":{"widgetId":"w1"}}]})";
    out.push_back(std::move(news));
  }

  const std::string task_head = R"({"id":"t-big","kind":"ingest.upload","payload":{"packages":["logs",)";
  out.push_back(ReplyRun(
      "task: 62 levels", task_head + DeepArrays(kMiB - task_head.size() - 3, 59) + "]}}",
      [](fakecloud::FakeCloud& cloud, std::string body) { cloud.PushTask(std::move(body)); },
      [](fakecloud::FakeCloud& cloud, const fs::path&) { return !cloud.Acks().empty(); }));

  const std::string plugin_head = R"([{"system_name":"bench_plugin","name":"Bench","is_active":true,"config":[)";
  out.push_back(ReplyRun(
      "plug-ins: 62 levels", plugin_head + DeepArrays(kMiB - plugin_head.size() - 3, 59) + "]}]",
      [](fakecloud::FakeCloud& cloud, std::string body) { cloud.SetPlugins(std::move(body)); },
      [](fakecloud::FakeCloud&, const fs::path& root) {
        return base::ReadFile(root / "state" / "plugins.json").value_or("").find("bench_plugin") != std::string::npos;
      }));

  // Error bodies are read up to the cap of the request they answer.
  std::string detail = R"({"detail":[)";
  while (detail.size() + 64 < 8 * kMiB) detail += R"({"loc":[1]},)";
  detail += R"("Playlist unavailable"]})";
  Scenario error = ReplyRun(
      "error body", std::move(detail),
      [](fakecloud::FakeCloud& cloud, std::string body) {
        cloud.Script("GET", cloud.Api("/playlists/bench/"), {.status = 503, .body = std::move(body)}, 1000);
      },
      [](fakecloud::FakeCloud&, const fs::path& root) {
        return LogHas(root, "sync: playlist: Playlist unavailable");
      });
  out.push_back(std::move(error));
  return out;
}

Outcome Run(const Scenario& scenario) {
  const fs::path root = bench::ScratchDataRoot("orvek-playlist-bench");
  fakecloud::FakeCloud cloud;
  if (!cloud.Start()) std::abort();
  cloud.SetToken("bench-token");
  cloud.SetPlayer(R"({"id": "bench", "name": "Bench", "schedule_slots": []})");
  cloud.SetPlaylist("", scenario.playlist);
  if (scenario.setup) scenario.setup(cloud);
  std::ofstream(root / "config.json")
      << R"({"playerId": "bench", "token": "bench-token", "playerApiBaseUrl": ")" << cloud.PlayerAPIBase()
      << "\"}\n";

  Outcome o{.label = scenario.label, .reply_bytes = scenario.reply_bytes};
  {
    const int port = FreeLoopbackPort();
    const auto start = Clock::now();
    const char* program = std::getenv("ORVEK_BENCH_SERVICE");
    cli::ServiceProcess service(
        program ? program : ORVEK_SERVICE_BIN, root,
        {"-addr", "127.0.0.1:" + std::to_string(port), "-display", (root / "display").string()},
        {"ORVEK_PLAYER_DATA=" + root.string()});
    if (cli::Health(port).empty())
      std::fprintf(stderr, "playlist_memory_bench: no /healthz: %s\n", service.Err().c_str());
    std::atomic<bool> stop{false};
    Probe health, state;
    std::thread h([&] { health.Run(port, "/healthz", stop, start); });
    std::thread s([&] { state.Run(port, "/state", stop, start); });
    o.planned = cli::Eventually(
        [&] {
          if (scenario.done) return scenario.done(cloud, root);
          return !cloud.SyncReports().empty() && PlanWritten(root);
        },
        600s);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What stays once the work is done, after the service's own follow-up passes.
    std::this_thread::sleep_for(5s);
    o.peak_kib = service.PeakResidentKiB();
    o.settled_kib = service.ResidentKiB();
    stop = true;
    h.join();
    s.join();
    o.healthz_worst_us = health.worst_us;
    o.state_worst_us = state.worst_us;
    o.healthz_slow = health.slow;
    o.state_slow = state.slow;
    if (std::getenv("ORVEK_BENCH_VERBOSE"))
      std::fprintf(stderr, "%s: slowest /healthz at %.1f s, /state at %.1f s, done at %.1f s\n",
                   o.label.c_str(), health.worst_at.load(), state.worst_at.load(), o.seconds);
    o.answers = health.answers + state.answers;
    service.Signal(SIGTERM);
    service.Wait();
    if (!o.planned) std::fprintf(stderr, "playlist_memory_bench: %s: never done\n", o.label.c_str());
  }
  cloud.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return o;
}

double MB(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> streams = {10'000, 50'000, 100'000, fakecloud::kStreamItemsAtCap};
  if (argc > 1) {
    streams.clear();
    for (int i = 1; i < argc; ++i) {
      if (int n = std::atoi(argv[i]); n > 0) streams.push_back(n);
    }
  }
  const char* images_env = std::getenv("ORVEK_BENCH_IMAGES");
  const int images = images_env ? std::atoi(images_env) : 60'000;

  const char* others_env = std::getenv("ORVEK_BENCH_OTHERS");
  const bool others = !others_env || std::string_view(others_env) != "0";

  std::vector<Outcome> runs;
  runs.push_back(Run(PlaylistRun("peer: 10 stream items", Kind::kStream, 10)));
  for (int n : streams) runs.push_back(Run(PlaylistRun(std::to_string(n) + " stream items", Kind::kStream, n)));
  if (images > 0) runs.push_back(Run(PlaylistRun(std::to_string(images) + " images", Kind::kImage, images)));
  if (others) {
    // The other members of a media object are passed over; its configuration is kept and passed on.
    Scenario deep{.label = "playlist: 62 levels", .playlist = fakecloud::PlaylistWithDeepMember()};
    deep.reply_bytes = deep.playlist.size();
    runs.push_back(Run(deep));
    const std::string config = fakecloud::PlaylistWithDeepConfig();
    runs.push_back(Run(Scenario{.label = "playlist: config 62 lv", .playlist = config, .reply_bytes = config.size()}));
  }
  if (others) {
    for (const Scenario& s : OtherReplies()) runs.push_back(Run(s));
  }

  std::printf("service linked to the fake cloud, one reply each; /healthz and /state asked throughout\n");
  std::printf("%-22s %9s %9s %9s %7s %8s %12s %12s %8s\n", "reply", "reply MB", "peak MB", "after MB",
              "ratio", "done s", "healthz max", "state max", ">250 ms");
  const long peer = runs.front().peak_kib;
  for (const Outcome& o : runs) {
    std::printf("%-22s %9.2f %9.1f %9.1f %7.2f %8.1f %9.0f ms %9.0f ms %4d/%-4d%s\n", o.label.c_str(),
                static_cast<double>(o.reply_bytes) / 1e6, MB(o.peak_kib), MB(o.settled_kib),
                peer > 0 ? static_cast<double>(o.peak_kib) / static_cast<double>(peer) : 0.0, o.seconds,
                static_cast<double>(o.healthz_worst_us) / 1e3, static_cast<double>(o.state_worst_us) / 1e3,
                o.healthz_slow + o.state_slow, o.answers, o.planned ? "" : "  (never done)");
  }
  std::printf("aim: peak under 250 MB for every reply at its cap; every answer within 250 ms\n");
  return 0;
}
