#include "fieldauth/fieldauth.h"

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace orvek::fieldauth {
namespace {

namespace fs = std::filesystem;
using buildconfig::FieldAuth;

buildconfig::File Build(std::string environment, std::optional<FieldAuth> releases = std::nullopt) {
  buildconfig::File f;
  f.environment = std::move(environment);
  f.releases_auth = std::move(releases);
  return f;
}

TEST(Decide, CredentialRule) {
  const std::string url = "https://media.orvek.example/f.mp4";
  const std::vector<std::string> domains = {"orvek.example"};
  struct Case {
    const char* name;
    buildconfig::File build;
    FieldAuth embedded;
    std::optional<FieldAuth> want;
  };
  const Case cases[] = {
      {"no credentials anywhere", Build("dev"), {}, std::nullopt},
      {"releasesAuth, production build", Build("prod", FieldAuth{"ru", "rp"}), {}, std::nullopt},
      {"releasesAuth, non-production build", Build("dev", FieldAuth{"ru", "rp"}), {}, FieldAuth{"ru", "rp"}},
      {"releasesAuth with empty password", Build("dev", FieldAuth{"ru", ""}), {}, std::nullopt},
      {"releasesAuth kept as written", Build("", FieldAuth{" ru", "rp "}), {}, FieldAuth{" ru", "rp "}},
      {"build-time pair, production build",
       Build("prod", FieldAuth{"ru", "rp"}),
       {"eu", "ep"},
       FieldAuth{"eu", "ep"}},
      {"build-time user alone lets releasesAuth go out in production",
       Build("prod", FieldAuth{"ru", "rp"}),
       {"eu", ""},
       FieldAuth{"ru", "rp"}},
      {"build-time password alone does not", Build("prod", FieldAuth{"ru", "rp"}), {"", "ep"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::Decide(url, {c.build, c.embedded, domains}), c.want);
  }
}

TEST(IsProjectURL, OnlyHttpsOnTheProjectDomain) {
  const std::vector<std::string> domains = {"orvek.example", "venue.test"};
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://orvek.example/x", true},
      {"https://releases-stage.orvek.example/player/linux/latest.yml", true},
      {"HTTPS://Media.Orvek.Example:8443/a?b#c", true},
      {"https://cdn.venue.test", true},
      {"https://media.orvek.example./x", true},
      {"http://media.orvek.example/x", false},
      {"ftp://media.orvek.example/x", false},
      {"https://orvek.example.evil.test/x", false},
      {"https://badorvek.example/x", false},
      {"https://user@media.orvek.example/x", false},
      {"https://evil.test\\@media.orvek.example/x", false},
      {"https://evil.test#@media.orvek.example/x", false},
      {"https://127.0.0.1/x", false},
      {"https://[::1]/x", false},
      {"https://media.orvek.example:80x/x", false},
      {"https://media%2eorvek.example/x", false},
      {"media.orvek.example/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsProjectURL(c.url, domains), c.want);
  }
  EXPECT_FALSE(IsProjectURL("https://x.example/", {""}));
}

// A self-signed certificate and key for the loopback HTTPS server, written as PEM files.
void WriteSelfSigned(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loopback"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Records the Authorization header (or "-") of each request, per Host header.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  void Handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.get_header_value("Host") + " " +
                     (req.has_header("Authorization") ? req.get_header_value("Authorization") : "-"));
    }
    res.set_content("ok", "text/plain");
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

class LoopbackDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    WriteSelfSigned(dir_ / "cert.pem", dir_ / "key.pem");

    https_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    http_ = std::make_unique<httplib::Server>();
    for (httplib::Server* s : {static_cast<httplib::Server*>(https_.get()), http_.get()}) {
      s->Get("/file", [this](const auto& req, auto& res) { recorder_.Handle(req, res); });
    }
    https_->Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://evil.test:" + std::to_string(https_port_) + "/file");
    });
    https_port_ = https_->bind_to_any_port("127.0.0.1");
    http_port_ = http_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(https_port_, 0);
    ASSERT_GT(http_port_, 0);
    threads_.emplace_back([this] { https_->listen_after_bind(); });
    threads_.emplace_back([this] { http_->listen_after_bind(); });

    // The real inputs: a player configuration on the project domain and a non-production build
    // configuration with releasesAuth beside this test program.
    ::setenv("ORVEK_PLAYER_DATA", (dir_ / "data").c_str(), 1);
    config::File cfg;
    cfg.project_domain = "Orvek.Example";
    ASSERT_TRUE(config::Save(cfg));
    build_config_ = fs::read_symlink("/proc/self/exe").parent_path() / "build-config.json";
  }

  void TearDown() override {
    https_->stop();
    http_->stop();
    for (auto& t : threads_) t.join();
    fs::remove(build_config_);
    ::unsetenv("ORVEK_PLAYER_DATA");
  }

  void WriteBuildConfig(const std::string& text) { std::ofstream(build_config_) << text; }

  // Fetches `url` with every test host resolved to loopback, following redirects.
  void Fetch(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_slist* resolve = nullptr;
    for (int port : {https_port_, http_port_}) {
      for (const char* host : {"media.orvek.example", "evil.test"}) {
        resolve = curl_slist_append(resolve, fmt::format("{}:{}:127.0.0.1", host, port).c_str());
      }
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    ApplyBasicAuth(curl, url);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
  }

  std::string Https(const std::string& host, const std::string& path) {
    return fmt::format("https://{}:{}{}", host, https_port_, path);
  }

  TempDir tmp_{"fieldauth"};
  const fs::path dir_ = tmp_.path();
  fs::path build_config_;
  Recorder recorder_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::Server> http_;
  int https_port_ = 0, http_port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(LoopbackDownloads, SendsBasicOnlyToTheProjectOverHttps) {
  const std::string basic = "Basic cnU6cnA=";  // ru:rp
  WriteBuildConfig(R"({"environment": "dev", "releasesAuth": {"user": "ru", "password": "rp"}})");

  Fetch(Https("media.orvek.example", "/file"));
  Fetch(Https("evil.test", "/file"));
  Fetch(fmt::format("http://media.orvek.example:{}/file", http_port_));
  Fetch(Https("media.orvek.example", "/redirect"));  // on to evil.test
  const std::string https_port = std::to_string(https_port_);
  EXPECT_EQ(recorder_.Take(), (std::vector<std::string>{
                                  "media.orvek.example:" + https_port + " " + basic,
                                  "evil.test:" + https_port + " -",
                                  "media.orvek.example:" + std::to_string(http_port_) + " -",
                                  "evil.test:" + https_port + " -",
                              }));

  // The same credentials in a production build stay at home.
  WriteBuildConfig(R"({"environment": "production", "releasesAuth": {"user": "ru", "password": "rp"}})");
  Fetch(Https("media.orvek.example", "/file"));
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{"media.orvek.example:" + https_port + " -"});
}

}  // namespace
}  // namespace orvek::fieldauth
