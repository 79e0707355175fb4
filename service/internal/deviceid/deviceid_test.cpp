#include "deviceid/deviceid.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/temp_dir.h"

namespace orvek::deviceid {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "sys/class/dmi/id");
  }
  void Put(const char* rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  base::Result<std::string> Token(base::Result<std::string> host = std::string("venue-pc")) {
    return internal::TokenFrom({.root = root_, .hostname = [host] { return host; }});
  }
  TempDir tmp_{"deviceid"};
  const fs::path root_ = tmp_.path();
};

TEST_F(TokenTest, HashesInstallationIdAndBoardThenHostName) {
  struct Case {
    const char* name;
    const char* machine_id;  // nullptr: no file
    const char* board;
    std::string hashed;
  };
  const Case cases[] = {
      {"both", "0123abcd\n", "X570 AORUS\n", "0123abcd,X570 AORUS"},
      {"empty installation id", "\n", "P", ",P"},
      {"no installation id file", nullptr, "P", ",P"},
      {"header lines and blanks skipped", "SerialNumber\n\n  id-1  \r\n", "product\nB\n", "id-1,B"},
      {"no board", "id-2", nullptr, "id-2,"},
      {"neither: host name", nullptr, nullptr, "venue-pc"},
      {"neither (blank files): host name", "  \n", "\n", "venue-pc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "etc/machine-id");
    fs::remove(root_ / "sys/class/dmi/id/board_name");
    if (c.machine_id) Put("etc/machine-id", c.machine_id);
    if (c.board) Put("sys/class/dmi/id/board_name", c.board);
    auto token = Token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, internal::Sha1Hex(c.hashed));
  }
}

TEST_F(TokenTest, HostNameFailureIsTheOnlyError) {
  auto failed = Token(std::unexpected(base::Error("gethostname: boom")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "gethostname: boom");
  Put("etc/machine-id", "id");
  EXPECT_TRUE(Token(std::unexpected(base::Error("gethostname: boom"))).has_value());
}

TEST(Sha1Hex, KnownDigest) {
  EXPECT_EQ(internal::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Run as a child by StableAcrossProcesses: prints this machine's token. Disabled, so that an ordinary
// run neither runs nor skips it.
TEST(TokenChild, DISABLED_Print) {
  if (!std::getenv("DEVICEID_PRINT_TOKEN")) GTEST_SKIP() << "only run as a child";
  auto token = Token();
  ASSERT_TRUE(token.has_value());
  std::cout << "TOKEN=" << *token << "\n";
}

TEST(RealToken, StableAcrossCallsAndProcesses) {
  auto first = Token();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 40u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = Token();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("DEVICEID_PRINT_TOKEN=1");
  auto child = base::RunProcess(base::Background(), {.argv = {fs::read_symlink("/proc/self/exe").string(),
                                                              "--gtest_also_run_disabled_tests",
                                                              "--gtest_filter=TokenChild.DISABLED_Print"},
                                                     .env = env,
                                                     .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(child->out.find("TOKEN=" + *first), std::string::npos) << child->out;
}

}  // namespace
}  // namespace orvek::deviceid
