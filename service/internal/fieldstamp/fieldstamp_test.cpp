#include "fieldstamp/fieldstamp.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "buildconfig/buildconfig.h"
#include "support/temp_dir.h"

namespace orvek::fieldstamp {
namespace {

namespace fs = std::filesystem;

class FieldStampTest : public ::testing::Test {
 protected:
  File LoadStamp(const std::string& text) {
    std::ofstream(root_ / "field-stamp.json") << text;
    return internal::LoadFrom(root_);
  }
  TempDir tmp_{"fieldstamp"};
  const fs::path root_ = tmp_.path();
};

TEST_F(FieldStampTest, MergesNonBlankTextsAsWritten) {
  File f = LoadStamp(R"({"projectDomain": "venue.example", "systemName": "", "appsDisplayName": "   ",
                         "publisher": "  Acme  "})");
  EXPECT_EQ(f.project_domain, "venue.example");
  EXPECT_EQ(f.system_name, "kaldane");
  EXPECT_EQ(f.apps_display_name, "Kaldane Player");
  EXPECT_EQ(f.publisher, "  Acme  ");
  EXPECT_FALSE(f.allow_domain_override.has_value());
}

TEST_F(FieldStampTest, BrokenOrMissingStampGivesDefaults) {
  const File defaults = internal::Defaults();
  EXPECT_EQ(defaults.project_domain, std::string(buildconfig::DefaultProjectDomain()));
  EXPECT_EQ(internal::LoadFrom({}), defaults);
  EXPECT_EQ(internal::LoadFrom(root_), defaults);  // no file
  for (const char* text : {"{broken", "[1,2]", R"({"systemName": 5})", R"({"allowDomainOverride": "yes"})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadStamp(text), defaults);
  }
}

TEST_F(FieldStampTest, DomainOverrideFollowsStampElseBuild) {
  EXPECT_TRUE(LoadStamp(R"({"allowDomainOverride": true})").DomainOverrideAllowed());

  // The build configuration is looked up beside the running program: this test program's folder.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "build-config.json";
  fs::remove(beside);
  File without_flag = LoadStamp("{}");
  EXPECT_FALSE(without_flag.DomainOverrideAllowed());  // production build (no build configuration)

  std::ofstream(beside) << R"({"environment": "dev"})";
  EXPECT_TRUE(without_flag.DomainOverrideAllowed());  // read again at each call
  EXPECT_FALSE(LoadStamp(R"({"allowDomainOverride": false})").DomainOverrideAllowed());
  fs::remove(beside);
}

}  // namespace
}  // namespace orvek::fieldstamp
