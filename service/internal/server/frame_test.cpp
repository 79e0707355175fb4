#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/atomic_file.h"
#include "server/http.h"
#include "server/server_fixture.h"

namespace orvek::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends `request` as it stands and returns what the server answers: until `until` has come `times`
// times (with `times` 0, until the server closes), or until the server pauses for 5 s.
std::string RawExchange(int port, const std::string& request, const std::string& until = "", int times = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    if (times > 0) {
      int found = 0;
      const std::string& mark = until.empty() ? std::string("\r\n\r\n") : until;
      for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++found;
      if (found >= times) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void Write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, data));
}

TEST_F(ApiTest, HealthAndTheGenericAnswers) {
  Start();
  auto c = Client();
  auto res = c->Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(c->Head("/healthz")->status, 200);

  res = c->Get("/no/such/route");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  res = c->Post("/state", "", "text/plain");
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(res->body, "Method Not Allowed\n");
  res = c->Get("/local/enable");
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "POST");

  // Without a display folder, /display/ is no route at all.
  EXPECT_EQ(c->Get("/display/index.html")->status, 404);
  // Only non-production builds have the audit diagnostics.
  EXPECT_EQ(c->Get("/debug/audit")->body, "404 page not found\n");
}

TEST_F(ApiTest, ErrorsAreOneCompactLineAndAnswersIndentedWithHtmlEscaped) {
  config::File cfg;
  cfg.player_name = "<b>Зал & фойе</b>";
  SaveConfig(cfg);
  Start();
  auto c = Client();
  auto res = c->Put("/local/schedule", "{}", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"local mode is not enabled\"}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  res = c->Get("/config/public");
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\n  \"localMode\": false,\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\"playerName\": \"\\u003cb\\u003eЗал \\u0026 фойе\\u003c/b\\u003e\""),
            std::string::npos)
      << res->body;
  EXPECT_EQ(res->body.back(), '\n');
}

TEST_F(ApiTest, CrossOriginHeadersOnlyForTheDisplaysOwnOrigins) {
  Start();
  auto c = Client();
  const std::string own_port = "http://localhost:" + std::to_string(port());
  const std::string own_v6 = "http://[::1]:" + std::to_string(port());
  for (const std::string& origin : std::vector<std::string>{"http://127.0.0.1:4700", "http://localhost:4700",
                                                            "orvek://app", own_port, own_v6}) {
    auto res = c->Options("/no/such/route", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << origin;
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(c->Get("/healthz", {{"Origin", origin}})->get_header_value("Access-Control-Allow-Origin"),
              origin);
    EXPECT_EQ(c->Post("/display/heartbeat", {{"Origin", origin}}, "{}", "application/json")->status, 204)
        << origin;
  }
  for (const std::string origin :
       {"http://evil.test", "null", "http://127.0.0.1:4701", "https://127.0.0.1:4700"}) {
    auto res = c->Options("/state", {{"Origin", origin}});
    EXPECT_EQ(res->status, 204);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << origin;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Methods")) << origin;
    // A read from elsewhere is served, but the browser gets no permission to show it to the page.
    res = c->Get("/healthz", {{"Origin", origin}});
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(ApiTest, WritesFromForeignOriginsChangeNothing) {
  Start();
  auto c = Client();
  const std::pair<const char*, const char*> writes[] = {
      {"POST", "/local/enable"}, {"POST", "/display/heartbeat"}, {"PUT", "/local/media-last-dir"},
      {"POST", "/local/media"},  {"PUT", "/config/monitoring"},  {"POST", "/no/such/route"},
  };
  for (const std::string origin : {"http://evil.test", "null"}) {
    for (const auto& [method, path] : writes) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.headers = {{"Origin", origin}};
      req.body = "{\"dir\":\"/tmp\"}";
      req.set_header("Content-Type", "application/json");
      auto res = c->send(req);
      ASSERT_TRUE(res) << method << " " << path;
      EXPECT_EQ(res->status, 403) << method << " " << path;
      EXPECT_EQ(res->body, "{\"error\":\"origin not allowed\"}\n");
    }
  }
  // A client that asks before sending its body is refused before it sends it.
  const std::string reply =
      RawExchange(port(),
                  "POST /local/media HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n"
                  "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
  const std::string refusal = "{\"error\":\"origin not allowed\"}\n";
  EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(refusal.size()) + "\r\n"), std::string::npos)
      << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + refusal)) << reply;
  EXPECT_FALSE(fs::exists(root_ / "config.json"));
  auto state = c->Get("/state");
  EXPECT_NE(state->body.find("\"heartbeatAgeSec\": null"), std::string::npos) << state->body;
  // The display's own pages and callers without an Origin are served.
  EXPECT_EQ(c->Post("/display/heartbeat", {{"Origin", "orvek://app"}}, "", "text/plain")->status, 204);
  EXPECT_EQ(c->Post("/display/heartbeat", "", "text/plain")->status, 204);
}

TEST_F(ApiTest, ForeignHostNamesAreRefused) {
  Start();
  auto c = Client();
  for (const std::string host : {"evil.test", "evil.test:4700", "127.0.0.1.evil.test", "[::2]:4700"}) {
    auto res = c->Get("/state", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << host;
    EXPECT_EQ(res->body, "{\"error\":\"invalid host\"}\n");
  }
  for (const std::string host : {"localhost:4700", "LOCALHOST", "127.0.0.1", "127.1.2.3:80", "[::1]:4700"}) {
    EXPECT_EQ(c->Get("/healthz", {{"Host", host}})->status, 200) << host;
  }
}

TEST_F(ApiTest, OversizedJsonBodiesAreRefused) {
  config::File cfg;
  cfg.mode = "local";
  SaveConfig(cfg);
  Start();
  auto c = Client();
  std::string big = "{\"startTime\":\"" + std::string(8u << 20, 'x') + "\"}";
  auto res = c->Put("/local/schedule", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
  // Nesting is limited while the body arrives; strings don't count.
  auto nested = [](int depth) {
    return "{\"startTime\":\"9:30\",\"endTime\":\"18:00\",\"x\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + ",\"s\":\"[[[[\"}";
  };
  res = c->Put("/local/schedule", nested(kMaxJsonDepth + 1), "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
  res = c->Put("/local/schedule", std::string(8u << 20, '['), "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
  res = c->Put("/local/schedule", nested(kMaxJsonDepth), "application/json");
  EXPECT_EQ(res->status, 200) << res->body;
  // What the parser takes before the value (a byte order mark, blanks) leaves no bracket uncounted.
  for (const std::string lead : {"\xEF\xBB\xBF", "\xEF\xBB\xBF \r\n", " \t"}) {
    res = c->Put("/local/schedule", lead + std::string(100000, '[') + std::string(100000, ']'),
                 "application/json");
    EXPECT_EQ(res->status, 400) << testing::PrintToString(lead);
    EXPECT_EQ(res->body, "{\"error\":\"invalid json\"}\n");
    res = c->Put("/local/schedule", lead + nested(kMaxJsonDepth), "application/json");
    EXPECT_EQ(res->status, 200) << testing::PrintToString(lead) << res->body;
  }
  // Text after the first value is not read, but its brackets count too.
  res = c->Put("/local/schedule", "{\"startTime\":\"9:30\",\"endTime\":\"18:00\"} trailing[[[", "application/json");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(LoadConfig().start_time, "09:30");
  res = c->Put("/local/schedule",
               "{\"startTime\":\"9:30\",\"endTime\":\"18:00\"} trailing" + std::string(1000, '['),
               "application/json");
  EXPECT_EQ(res->status, 400) << res->body;
}

TEST_F(ApiTest, PipelinedRequestsGetAnAnswerEach) {
  Start();
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string put =
      "PUT /state/nested-playlist-cursors HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n{bad: }";
  const std::string replies = RawExchange(port(), get + put + get, "\r\n\r\nok", 2);
  const auto first = replies.find("HTTP/1.1 200");
  const auto second = replies.find("HTTP/1.1 400", first);
  const auto third = replies.find("HTTP/1.1 200", second);
  EXPECT_NE(first, std::string::npos) << replies;
  EXPECT_NE(second, std::string::npos) << replies;
  EXPECT_NE(third, std::string::npos) << replies;
}

TEST_F(ApiTest, DuplicateHostOriginOrLengthIsRefused) {
  Start();
  const std::pair<std::string, std::string> cases[] = {
      {"Host: evil.example\r\nHost: 127.0.0.1\r\n", "duplicate Host header"},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "duplicate Host header"},
      {"Host: 127.0.0.1\r\nOrigin: orvek://app\r\nOrigin: http://evil.example\r\n",
       "duplicate Origin header"},
      {"Host: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 40\r\n", "duplicate Content-Length header"},
  };
  for (const auto& [headers, error] : cases) {
    const std::string reply =
        RawExchange(port(), "POST /display/heartbeat HTTP/1.1\r\n" + headers + "\r\n{}");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << headers;
    EXPECT_TRUE(reply.ends_with("{\"error\":\"" + error + "\"}\n")) << reply;
  }
  auto state = Client()->Get("/state");
  EXPECT_NE(state->body.find("\"heartbeatAgeSec\": null"), std::string::npos) << state->body;
}

TEST_F(ApiTest, AClosingAnswerSaysSoOnceAndCloses) {
  Start();
  const std::string smuggled = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"the client asks", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"a refused write",
       "POST /local/enable HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      // Its body is never read, so it must not be taken for a next request.
      {"a read with a body", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
  };
  for (const Case& c : cases) {
    // Read to the end: the server closes.
    const std::string reply = RawExchange(port(), c.request);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    std::size_t connection = 0;
    for (auto at = head.find("\r\nConnection:"); at != std::string::npos;
         at = head.find("\r\nConnection:", at + 1))
      ++connection;
    EXPECT_EQ(connection, 1u) << c.name << "\n" << reply;
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << c.name;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << c.name << "\n" << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one answer\n" << reply;
  }
}

TEST_F(ApiTest, RoutesThatWriteOrCallTheCloudRefuseOtherSites) {
  config::File cfg;
  cfg.player_id = "player-1";
  cfg.token = "token-1";
  cfg.player_api_base_url = "http://127.0.0.1:1/v1";  // nothing answers there
  SaveConfig(cfg);
  Start();
  auto c = Client();
  const httplib::Headers foreign[] = {
      {{"Sec-Fetch-Site", "cross-site"}},  // an <img> tag on another site: no Origin
      {{"Sec-Fetch-Site", "same-site"}},
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "null"}},
  };
  for (const char* path : {"/newspaper/posts/w1", "/player/info"}) {
    for (const auto& headers : foreign) {
      auto res = c->Get(path, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path << " " << headers.begin()->second;
      EXPECT_EQ(res->body, "{\"error\":\"origin not allowed\"}\n");
    }
    // The display's own pages, a typed address and callers outside a browser are served.
    for (const httplib::Headers& own :
         {httplib::Headers{{"Sec-Fetch-Site", "same-origin"}}, httplib::Headers{{"Sec-Fetch-Site", "none"}},
          httplib::Headers{{"Origin", "orvek://app"}, {"Sec-Fetch-Site", "cross-site"}},
          httplib::Headers{}}) {
      auto res = c->Get(path, own);
      ASSERT_TRUE(res);
      EXPECT_NE(res->status, 403) << path;
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "cache" / "newspaper" / "w1"));
  // Reading routes answer whoever asks.
  EXPECT_EQ(c->Get("/state", {{"Sec-Fetch-Site", "cross-site"}})->status, 200);
  EXPECT_EQ(c->Get("/media/none.jpg", {{"Origin", "http://evil.example"}})->status, 404);
}

class DisplayFolderTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    web_ = root_ / "display";
    Write(web_ / "index.html", "<html>start</html>");
    Write(web_ / "js" / "app.js", "console.log(1)");
    Write(web_ / "sub" / "index.html", "<html>sub</html>");
    Write(web_ / "empty" / ".keep", "");
    Write(web_ / "video.bin", std::string(100000, 'v'));
    Write(root_ / "secret.txt", "secret");
    Start(Deps{.display_dir = web_.string() + "/"});
  }
  void ExpectNoCache(const httplib::Result& res) {
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  }
  fs::path web_;
};

TEST_F(DisplayFolderTest, ServesTheFolderWithoutCaching) {
  auto c = Client();
  auto res = c->Get("/display/index.html");
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/display/");
  ExpectNoCache(res);

  res = c->Get("/display/");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<html>start</html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  ExpectNoCache(res);

  res = c->Get("/display/js/app.js");
  EXPECT_EQ(res->body, "console.log(1)");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(c->Head("/display/js/app.js")->get_header_value("Content-Length"), "14");

  EXPECT_EQ(c->Get("/display")->get_header_value("Location"), "/display/");
  EXPECT_EQ(c->Get("/display/sub")->get_header_value("Location"), "/display/sub/");
  EXPECT_EQ(c->Get("/display/sub/index.html?v=2")->get_header_value("Location"), "/display/sub/?v=2");
  EXPECT_EQ(c->Get("/display/sub/")->body, "<html>sub</html>");

  // No listings, and nothing for a file asked for as a folder.
  res = c->Get("/display/empty/");
  EXPECT_EQ(res->status, 404);
  ExpectNoCache(res);
  EXPECT_EQ(c->Get("/display/js/app.js/")->status, 404);
  EXPECT_EQ(c->Get("/display/missing.js")->status, 404);
}

TEST_F(DisplayFolderTest, RangesAndModificationChecks) {
  auto c = Client();
  auto res = c->Get("/display/video.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, std::string(100, 'v'));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 100-199/100000");
  res = c->Get("/display/video.bin", {{"Range", "bytes=-10"}});
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 99990-99999/100000");
  res = c->Get("/display/video.bin", {{"Range", "bytes=99990-"}});
  EXPECT_EQ(res->body.size(), 10u);
  res = c->Get("/display/video.bin", {{"Range", "bytes=200000-"}});
  EXPECT_EQ(res->status, 416);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */100000");
  res = c->Get("/display/video.bin");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 100000u);
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");

  const std::string modified = res->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  res = c->Get("/display/video.bin", {{"If-Modified-Since", modified}});
  EXPECT_EQ(res->status, 304);
  EXPECT_EQ(res->body, "");
  ExpectNoCache(res);
  res = c->Get("/display/video.bin", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(res->status, 200);
  // A stale If-Range gets the whole file.
  res = c->Get("/display/video.bin", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 100000u);
  res = c->Get("/display/video.bin", {{"Range", "bytes=0-9"}, {"If-Range", modified}});
  EXPECT_EQ(res->status, 206);
}

TEST_F(DisplayFolderTest, NoRequestLeavesTheFolder) {
  auto c = Client();
  for (const char* path :
       {"/display/..%2fsecret.txt", "/display/..%2F..%2Fsecret.txt", "/display/%2e%2e%2fsecret.txt",
        "/display/js/..%5c..%5csecret.txt", "/display/a%00.js", "/display/%2fetc%2fpasswd"}) {
    auto res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << path;
  }
  // Dot segments are cleaned first, so they land outside /display/ altogether.
  auto res = c->Get("/display/../secret.txt");
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/secret.txt");
}

TEST_F(DisplayFolderTest, SymbolicLinksLeadNowhereOutsideTheFolder) {
  fs::create_symlink(root_ / "secret.txt", web_ / "leak.txt");
  fs::create_directories(root_ / "outside");
  Write(root_ / "outside" / "index.html", "outside");
  fs::create_directory_symlink(root_ / "outside", web_ / "out");
  fs::create_symlink(web_ / "js" / "app.js", web_ / "alias.js");
  fs::create_symlink("../index.html", web_ / "js" / "start.html");
  auto c = Client();
  for (const char* path : {"/display/leak.txt", "/display/out/", "/display/out/index.html?x"}) {
    auto res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(res->status == 404 || res->status == 301) << path << " " << res->status;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
  }
  EXPECT_EQ(c->Get("/display/out/")->status, 404);
  // Links that stay inside are followed.
  EXPECT_EQ(c->Get("/display/alias.js")->body, "console.log(1)");
  EXPECT_EQ(c->Get("/display/js/start.html")->body, "<html>start</html>");
}

}  // namespace
}  // namespace orvek::server
