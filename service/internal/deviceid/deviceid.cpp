#include "deviceid/deviceid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>

#include "base/atomic_file.h"
#include "base/text.h"

namespace orvek::deviceid {
namespace {

using base::EqualFold;
using base::TrimView;

std::string ReadValue(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  return text ? internal::FirstValueLine(*text) : std::string();
}

base::Result<std::string> GetHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return std::unexpected(base::Error::FromErrno("gethostname", "", errno));
  return std::string(buf);
}

}  // namespace

base::Result<std::string> Token() { return internal::TokenFrom({.root = "/", .hostname = GetHostname}); }

namespace internal {

std::string FirstValueLine(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = TrimView(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || EqualFold(line, "SerialNumber") || EqualFold(line, "Product")) continue;
    return std::string(line);
  }
  return {};
}

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

base::Result<std::string> TokenFrom(const Sources& s) {
  const std::string installation = ReadValue(s.root / "etc/machine-id");
  const std::string board = ReadValue(s.root / "sys/class/dmi/id/board_name");
  std::string identity(TrimView(installation + "," + board));
  if (identity == ",") {
    auto host = s.hostname();
    if (!host) return std::unexpected(host.error());
    identity = std::string(TrimView(*host));
  }
  return Sha1Hex(identity);
}

}  // namespace internal
}  // namespace orvek::deviceid
