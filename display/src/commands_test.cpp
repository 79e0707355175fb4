#include "commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "support/temp_dir.h"

namespace orvek::display {
namespace {

using testing::HttpFakeService;

class FakeDialogs : public FileDialogs {
 public:
  std::vector<std::vector<std::string>> results;  // one per open(), in order
  std::vector<DialogRequest> opened;
  std::vector<std::string> open(const DialogRequest& req) override {
    opened.push_back(req);
    if (results.empty()) return {};
    auto r = results.front();
    results.erase(results.begin());
    return r;
  }
};

class FakeDragger : public WindowDragger {
 public:
  bool fail = false;
  int drags = 0;
  std::expected<void, std::string> start_drag() override {
    ++drags;
    if (fail) return std::unexpected(std::string("window drag needs a pressed mouse button"));
    return {};
  }
};

struct Commands : ::testing::Test {
  HttpFakeService svc;
  Uploader up{svc.base()};
  FakeDialogs dialogs;
  FakeDragger dragger;
  CommandDeps deps{dialogs, dragger, up};
  TempDir tmp{"cmd"};
  const std::string dir = tmp.path().string();

  void SetUp() override {
    svc.answer("POST", "/local/media", {200, R"({"filename":"x","type":"image","mediaType":"image"})"});
    svc.answer("PUT", "/local/media-last-dir", {200, R"({"mediaLastDir":"/d"})"});
  }
  std::string file(const std::string& name) {
    std::ofstream(dir + "/" + name) << "data";
    return dir + "/" + name;
  }
  std::optional<CommandAnswer> run(std::string_view cmd, std::string_view args) {
    return dispatch_command(cmd, args, deps);
  }
};

TEST_F(Commands, PickersAnswerThePathOrNull) {
  struct Case {
    const char* cmd;
    const char* args;
    std::vector<std::string> chosen;
    DialogKind kind;
    std::optional<std::string> start_dir;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"pick_local_media_file",
       R"({"defaultDir":"  /srv/media  "})",
       {"/srv/media/a.jpg"},
       DialogKind::media,
       "/srv/media",
       R"("/srv/media/a.jpg")"},
      {"pick_local_media_file", R"({"defaultDir":"   "})", {}, DialogKind::media, std::nullopt, "null"},
      {"pick_local_media_file",
       R"({"defaultDir":null})",
       {"/x/\xff.png"},
       DialogKind::media,
       std::nullopt,
       "\"/x/\xEF\xBF\xBD.png\""},
      {"pick_local_attraction_file",
       "{}",
       {"/p/show.attraction"},
       DialogKind::attraction,
       std::nullopt,
       R"("/p/show.attraction")"},
      {"pick_local_attraction_file", "", {}, DialogKind::attraction, std::nullopt, "null"},
      {"pick_and_upload_local_media", "{}", {}, DialogKind::media, std::nullopt, "null"},
      {"pick_and_upload_local_attraction", "{}", {}, DialogKind::attraction, std::nullopt, "null"},
      {"pick_and_upload_local_media_files", "{}", {}, DialogKind::media, std::nullopt, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    dialogs.results = {c.chosen};
    dialogs.opened.clear();
    auto a = run(c.cmd, c.args);
    ASSERT_TRUE(a && *a) << (a ? a->error() : "unknown");
    EXPECT_EQ(**a, c.answer);
    ASSERT_EQ(dialogs.opened.size(), 1u);
    EXPECT_EQ(dialogs.opened[0].kind, c.kind);
    EXPECT_EQ(dialogs.opened[0].start_dir, c.start_dir);
    EXPECT_EQ(dialogs.opened[0].multiple, std::string(c.cmd) == "pick_and_upload_local_media_files");
  }
  EXPECT_TRUE(svc.requests("POST").empty()) << "a cancelled or pick-only command sends nothing";
}

TEST_F(Commands, ArgumentsOfTheWrongKindAreRejectedBeforeAnythingRuns) {
  for (auto [cmd, args, key] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"pick_local_media_file", R"({"defaultDir":5})", "defaultDir"},
           {"upload_local_media_from_path", "{}", "path"},
           {"upload_local_media_from_path", R"({"path":null})", "path"},
           {"upload_local_attraction_from_path", R"({"path":["a"]})", "path"},
       }) {
    auto a = run(cmd, args);
    ASSERT_TRUE(a && !*a) << cmd;
    EXPECT_NE(a->error().find(std::string("`") + key + "`"), std::string::npos) << a->error();
    EXPECT_NE(a->error().find(cmd), std::string::npos) << a->error();
  }
  EXPECT_TRUE(dialogs.opened.empty());
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Commands, SeveralFilesStopAtTheFirstFailure) {
  const std::string first = file("one.jpg"), third = file("three.jpg");
  dialogs.results = {{first, dir + "/two-missing.jpg", third}};
  auto a = run("pick_and_upload_local_media_files", R"({"defaultDir":null})");
  ASSERT_TRUE(a && !*a);
  EXPECT_EQ(a->error(), "file not found");
  auto posts = svc.requests("POST", "/local/media");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].filename, "one.jpg");

  dialogs.results = {{first, third}};
  a = run("pick_and_upload_local_media_files", "{}");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(
      **a,
      R"([{"filename":"x","type":"image","mediaLastDir":"/d"},{"filename":"x","type":"image","mediaLastDir":"/d"}])");
}

TEST_F(Commands, UploadByPathAndDrag) {
  auto a = run("upload_local_media_from_path", "{\"path\":\"" + file("c.webm") + "\"}");
  ASSERT_TRUE(a && *a) << (a ? a->error() : "");
  EXPECT_EQ(**a, R"({"filename":"x","type":"image","mediaLastDir":"/d"})");

  a = run("start_window_drag", "");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "null");
  dragger.fail = true;
  a = run(kCoreStartDragging, "null");
  ASSERT_TRUE(a && !*a);
  EXPECT_EQ(a->error(), "window drag needs a pressed mouse button");
  EXPECT_EQ(dragger.drags, 2);

  EXPECT_FALSE(run("read_file", "{}"));
  EXPECT_FALSE(is_granted_command("plugin:fs|read"));
}

}  // namespace
}  // namespace orvek::display
