#include "nonprod_setup.h"

#include <fstream>

#include "support/free_port.h"

namespace orvek::cli {

namespace fs = std::filesystem;

NonProdSetup::NonProdSetup(const fs::path& program, const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Build settings are read beside the running program, so the program is linked (or copied) here.
  program_ = bin / program.filename();
  std::error_code ec;
  fs::create_hard_link(program, program_, ec);
  if (ec) fs::copy_file(program, program_, ec);
  if (ec) return;
  std::ofstream(bin / "build-config.json") << R"({"environment": "dev"})";
  tls_ = orvek::testing::MakeSelfSigned(dir);
  hub_ = std::make_unique<fakecloud::FakeCloud>(
      fakecloud::FakeCloud::Options{.tls_cert = tls_.cert.string(), .tls_key = tls_.key.string()});
  ok_ = hub_->Start();
}

std::vector<std::string> NonProdSetup::Env(const fs::path& data) const {
  return {"ORVEK_PLAYER_DATA=" + data.string(), "ORVEK_TEST_HUB_URL=" + hub_->BaseURL(),
          "ORVEK_TEST_CA_FILE=" + tls_.cert.string(),
          // The update checks of a non-production build stay on loopback, where nothing answers them.
          "ORVEK_TEST_CONNECT_TO=::127.0.0.1:" + std::to_string(FreeLoopbackPort())};
}

std::unique_ptr<ServiceProcess> NonProdSetup::Start(const fs::path& dir, const fs::path& data, int port,
                                                    std::vector<std::string> extra_env) const {
  std::vector<std::string> env = Env(data);
  for (std::string& e : extra_env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(std::move(e));
  }
  return std::make_unique<ServiceProcess>(
      program_, dir,
      std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port), "-display",
                               (dir / "display").string()},
      env);
}

}  // namespace orvek::cli
