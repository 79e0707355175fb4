#include "deviceshub/http.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buildconfig/buildconfig.h"
#include "fakecloud/fakecloud.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "tlscert/tlscert.h"

namespace orvek::deviceshub {
namespace {

namespace fs = std::filesystem;

class HubHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start()); }
  HTTP Client() const {
    return HTTP{.hub = New("prod", "example.test"), .override_base_url = cloud_.BaseURL() + "/ "};
  }
  fakecloud::FakeCloud cloud_;
};

TEST_F(HubHTTPTest, BaseAddress) {
  EXPECT_EQ(HTTP{.hub = New("stage", "d.test")}.BaseURL(), "https://devices-stage.d.test");
  EXPECT_EQ(HTTP({.hub = New("prod", "d.test"), .override_base_url = "  http://127.0.0.1:9//  "}).BaseURL(),
            "http://127.0.0.1:9");
  EXPECT_EQ(HTTP({.hub = New("prod", "d.test"), .override_base_url = "   "}).BaseURL(),
            "https://devices.d.test");
}

TEST_F(HubHTTPTest, PostJSONSendsCompactJsonWithOnlyItsContentType) {
  cloud_.Script("POST", "/echo", {.status = 201, .body = R"({"a": 1})"});
  nlohmann::json reply;
  auto status = Client().PostJSON(base::Background(), "/echo", {{"device_token", "t"}, {"n", 2}}, &reply);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(reply, nlohmann::json({{"a", 1}}));
  auto got = cloud_.RequestsTo("POST", "/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"device_token":"t","n":2})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_FALSE(got[0].HasHeader("Accept"));

  // An empty 2xx body decodes nothing and is no error.
  cloud_.Script("POST", "/echo", {.status = 204});
  reply = nullptr;
  EXPECT_EQ(Client().PostJSON(base::Background(), "/echo", {}, &reply).value_or(0), 204);
  EXPECT_TRUE(reply.is_null());
}

TEST_F(HubHTTPTest, PostJSONFailures) {
  cloud_.Script("POST", "/x", {.status = 503, .body = "  hub down \n", .content_type = "text/plain"});
  auto st = Client().PostJSON(base::Background(), "/x", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "devices hub HTTP 503: hub down");
  EXPECT_EQ(st.error().http_status(), 503);

  // Past 1 MiB the body is cut, so even a valid JSON reply fails to decode.
  std::string big = R"({"pad":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
  cloud_.Script("POST", "/x", {.status = 201, .body = big});
  nlohmann::json reply;
  EXPECT_FALSE(Client().PostJSON(base::Background(), "/x", {}, &reply));

  cloud_.Script("POST", "/x", {.status = 200, .body = "<html>"});
  EXPECT_FALSE(Client().PostJSON(base::Background(), "/x", {}, &reply));

  HTTP nobody = Client();
  nobody.override_base_url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  st = nobody.PostJSON(base::Background(), "/x", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().http_status(), 0);
}

TEST_F(HubHTTPTest, GetRawReturnsAnyStatusAndAtMostOneMebibyte) {
  cloud_.Script("GET", "/r", {.status = 404, .body = "gone"});
  auto got = Client().GetRaw(base::Background(), "/r?k=1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "gone");
  EXPECT_EQ(cloud_.RequestsTo("GET", "/r").at(0).query, "k=1");

  cloud_.Script("GET", "/r", {.status = 200, .body = std::string(3 * kMaxReplyBytes, 'y')});
  got = Client().GetRaw(base::Background(), "/r");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), kMaxReplyBytes);
}

TEST_F(HubHTTPTest, TrustsATestCertificateOnlyThroughItsCAFile) {
  const TempDir dir("hubtls");
  const auto tls = orvek::testing::MakeSelfSigned(dir.path());
  fakecloud::FakeCloud secure({.tls_cert = tls.cert.string(), .tls_key = tls.key.string()});
  ASSERT_TRUE(secure.Start());
  secure.Script("GET", "/t", {.status = 200, .body = "{}"});

  HTTP hub{.hub = New("prod", "example.test"), .override_base_url = secure.BaseURL()};
  ASSERT_TRUE(hub.BaseURL().starts_with("https://127.0.0.1:"));
  EXPECT_FALSE(hub.GetRaw(base::Background(), "/t")) << "an unknown certificate is refused";
  hub.ca_file = tls.cert.string();
  auto got = hub.GetRaw(base::Background(), "/t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  secure.Stop();
}

TEST(HubHooksTest, AProductionBuildIgnoresTheTestHooks) {
  // This test program has no build configuration beside it: a production build.
  ASSERT_FALSE(buildconfig::Load().IsNonProd());
  ::setenv(kTestHubURLHook, "http://127.0.0.1:1", 1);
  ::setenv(kTestCAFileHook, "/tmp/ca.pem", 1);
  const HTTP hub = HTTPForBuildConfig();
  ::unsetenv(kTestHubURLHook);
  ::unsetenv(kTestCAFileHook);
  EXPECT_EQ(hub.BaseURL(), "https://devices." + std::string(buildconfig::DefaultProjectDomain()));
  EXPECT_EQ(hub.ca_file, "");
  ASSERT_TRUE(hub.client);
  EXPECT_EQ(hub.client->options().timeout, kHubTimeout);
}

}  // namespace
}  // namespace orvek::deviceshub
