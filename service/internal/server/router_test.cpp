#include "server/router.h"

#include <gtest/gtest.h>

#include "server/server.h"

namespace orvek::server {
namespace {

// A concrete path for a pattern: wildcards filled in, a subtree given a file below it.
std::string Example(std::string pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i);
      const bool rest = pattern.compare(close - 3, 3, "...") == 0;
      out += rest ? "a/b.js" : "x1";
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  if (out.back() == '/') out += "file.mp4";
  return out;
}

TEST(RouteTable, EveryRouteIsReachedWithItsMethodAndOnlyWithIt) {
  const auto& table = Server::RouteTable();
  ASSERT_EQ(table.size(), 51u);
  Router router;
  for (const auto& row : table) router.Add(row.method, row.pattern);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string path = Example(table[i].pattern);
    auto found = router.Find(table[i].method, path);
    ASSERT_EQ(found.outcome, Router::Outcome::kFound) << table[i].method << " " << path;
    EXPECT_EQ(found.route, i) << table[i].method << " " << path << " reached " << table[found.route].pattern;
    if (std::string_view(table[i].method) == "GET") {
      EXPECT_EQ(router.Find("HEAD", path).route, i) << path;
    }
    // No route takes DELETE, so every known path refuses it with the methods it has.
    auto wrong = router.Find("DELETE", path);
    EXPECT_EQ(wrong.outcome, Router::Outcome::kMethodNotAllowed) << path;
    EXPECT_NE(wrong.allow.find(table[i].method), std::string::npos) << path << ": " << wrong.allow;
  }
}

TEST(RouteTable, TheMostSpecificPatternWins) {
  Router router;
  for (const auto& row : Server::RouteTable()) router.Add(row.method, row.pattern);
  auto pattern = [&](std::string_view method, std::string_view path) -> std::string {
    auto found = router.Find(method, path);
    if (found.outcome != Router::Outcome::kFound) return "none";
    return Server::RouteTable()[found.route].pattern;
  };
  EXPECT_EQ(pattern("GET", "/plugins/active"), "/plugins/active");
  EXPECT_EQ(pattern("GET", "/plugins/meter_energy"), "/plugins/{system_name}");
  EXPECT_EQ(pattern("GET", "/media/newspaper/x/y"), "/media/newspaper/");
  EXPECT_EQ(pattern("GET", "/media/clip.mp4"), "/media/");
  EXPECT_EQ(pattern("GET", "/media/"), "/media/");
  EXPECT_EQ(pattern("GET", "/display/heartbeat"), "/display/");
  EXPECT_EQ(pattern("POST", "/display/heartbeat"), "/display/heartbeat");
  EXPECT_EQ(pattern("GET", "/state/nested-playlist-cursors"), "/state/nested-playlist-cursors");
  EXPECT_EQ(pattern("GET", "/attraction/a%2Fb/assets/assets/x%20y.png"), "/attraction/{id}/assets/{path...}");
}

TEST(Router, WrongMethodUnknownPathAndUncleanPaths) {
  Router router;
  router.Add("GET", "/state");
  router.Add("POST", "/cloud/bind");
  router.Add("GET", "/display/");
  router.Add("PUT", "/local/schedule");
  router.Add("POST", "/local/schedule");

  auto r = router.Find("POST", "/state");
  EXPECT_EQ(r.outcome, Router::Outcome::kMethodNotAllowed);
  EXPECT_EQ(r.allow, "GET, HEAD");
  r = router.Find("GET", "/cloud/bind");
  EXPECT_EQ(r.outcome, Router::Outcome::kMethodNotAllowed);
  EXPECT_EQ(r.allow, "POST");
  EXPECT_EQ(router.Find("GET", "/local/schedule").allow, "POST, PUT");

  EXPECT_EQ(router.Find("GET", "/nothing").outcome, Router::Outcome::kNotFound);
  EXPECT_EQ(router.Find("GET", "/state/").outcome, Router::Outcome::kNotFound);
  EXPECT_EQ(router.Find("GET", "state").outcome, Router::Outcome::kBadRequest);
  EXPECT_EQ(router.Find("GET", "/st%zzate").outcome, Router::Outcome::kBadRequest);

  const std::pair<const char*, const char*> redirects[] = {
      {"/display", "/display/"},
      {"/display/../state", "/state"},
      {"/display/./a/", "/display/a/"},
      {"//state", "/state"},
      {"/display/%2e%2e/%2E%2E/state", "/state"},
      {"/..", "/"},
  };
  for (const auto& [path, want] : redirects) {
    auto found = router.Find("GET", path);
    EXPECT_EQ(found.outcome, Router::Outcome::kRedirect) << path;
    EXPECT_EQ(found.location, want) << path;
  }
}

TEST(Router, WildcardsAreUnescapedWholeSegments) {
  Router router;
  router.Add("GET", "/newspaper/posts/{widgetId}");
  router.Add("GET", "/attraction/{id}/script/{path...}");
  auto r = router.Find("GET", "/newspaper/posts/w%2F1%20x");
  ASSERT_EQ(r.outcome, Router::Outcome::kFound);
  EXPECT_EQ(r.vars, (Router::Vars{{"widgetId", "w/1 x"}}));
  EXPECT_EQ(router.Find("GET", "/newspaper/posts/").outcome, Router::Outcome::kNotFound);
  r = router.Find("GET", "/attraction/game/script/lib/main.js");
  ASSERT_EQ(r.outcome, Router::Outcome::kFound);
  EXPECT_EQ(r.vars, (Router::Vars{{"id", "game"}, {"path", "lib/main.js"}}));
  r = router.Find("GET", "/attraction/game/script/");
  ASSERT_EQ(r.outcome, Router::Outcome::kFound);
  EXPECT_EQ(r.vars[1].second, "");
}

}  // namespace
}  // namespace orvek::server
