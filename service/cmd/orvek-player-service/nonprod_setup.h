// Test support for end-to-end runs that need the test hooks: the service program made a
// non-production build (linked into a folder of the test's beside a build configuration naming
// "dev"), a fake devices hub over HTTPS with a throwaway certificate, and the environment that
// points the program at both.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakecloud/fakecloud.h"
#include "service_process.h"
#include "tlscert/tlscert.h"

namespace orvek::cli {

class NonProdSetup {
 public:
  // Links (or copies) `program` into `dir`/bin and starts the hub; check ok().
  NonProdSetup(const std::filesystem::path& program, const std::filesystem::path& dir);

  bool ok() const { return ok_; }
  const std::filesystem::path& program() const { return program_; }
  fakecloud::FakeCloud* hub() { return hub_.get(); }  // null unless ok()
  // ORVEK_PLAYER_DATA=`data`, the hub's address and its certificate as the trusted one.
  std::vector<std::string> Env(const std::filesystem::path& data) const;
  // The program on 127.0.0.1:`port` with the data folder `data`, Env and `extra_env` ("NAME=value",
  // replacing a variable of Env of the same name); its output in `dir`, and a display folder there
  // that holds no display program.
  std::unique_ptr<ServiceProcess> Start(const std::filesystem::path& dir, const std::filesystem::path& data,
                                        int port, std::vector<std::string> extra_env = {}) const;

 private:
  std::filesystem::path program_;
  orvek::testing::TlsFiles tls_;
  std::unique_ptr<fakecloud::FakeCloud> hub_;
  bool ok_ = false;
};

}  // namespace orvek::cli
