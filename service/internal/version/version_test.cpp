#include "version/version.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek::version {
namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"repo/service/work/cwd", "bin", "install", "repo/service"})
      fs::create_directories(root_ / d);
    src_.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    src_.cwd = root_ / "repo/service/work/cwd";
    src_.program_dir = root_ / "bin";
    src_.service_source_root = root_ / "repo/service";
    src_.repository_root = root_ / "repo";
  }
  void Put(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  TempDir tmp_{"version"};
  const fs::path root_ = tmp_.path();
  std::map<std::string, std::string> env_;
  internal::Sources src_;
};

TEST_F(VersionTest, ServiceVersionLookupOrder) {
  EXPECT_EQ(internal::String(src_), "unknown");
  Put("repo/service/VERSION", "1.0.0-src\n");
  EXPECT_EQ(internal::String(src_), "1.0.0-src");
  Put("bin/VERSION.txt", "ignored");  // only files named VERSION count for the service
  Put("bin/VERSION", "\n");           // blank: skipped
  EXPECT_EQ(internal::String(src_), "1.0.0-src");
  Put("bin/VERSION", " 2.0.0 \n");
  EXPECT_EQ(internal::String(src_), "2.0.0");
  Put("repo/service/work/cwd/VERSION", "3.0.0");
  EXPECT_EQ(internal::String(src_), "3.0.0");
  env_["ORVEK_SERVICE_VERSION"] = "   ";  // blanks count as unset
  EXPECT_EQ(internal::String(src_), "3.0.0");
  env_["ORVEK_SERVICE_VERSION"] = " 4.0.0 ";
  EXPECT_EQ(internal::String(src_), "4.0.0");
}

TEST_F(VersionTest, ProductVersionLookupOrder) {
  EXPECT_EQ(internal::ProductString(src_), "unknown");
  Put("repo/VERSION.txt", "0.9");  // the repository root, three levels above
  EXPECT_EQ(internal::ProductString(src_), "0.9");
  Put("repo/service/work/VERSION.txt", "1.1");  // ".." of the working folder
  EXPECT_EQ(internal::ProductString(src_), "1.1");
  Put("repo/service/work/VERSION", "1.2");  // VERSION before VERSION.txt
  EXPECT_EQ(internal::ProductString(src_), "1.2");
  src_.install_root = root_ / "install";
  Put("install/VERSION.txt", "5.0\n");
  EXPECT_EQ(internal::ProductString(src_), "5.0");
  env_["ORVEK_PRODUCT_VERSION"] = "6.0";
  EXPECT_EQ(internal::ProductString(src_), "6.0");
}

TEST(BuildLabel, TrimsTheVariable) {
  ::setenv("ORVEK_BUILD_LABEL", "  nightly-7 ", 1);
  EXPECT_EQ(BuildLabel(), "nightly-7");
  ::unsetenv("ORVEK_BUILD_LABEL");
  EXPECT_EQ(BuildLabel(), "");
}

}  // namespace
}  // namespace orvek::version
