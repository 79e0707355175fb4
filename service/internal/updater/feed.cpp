#include "updater/feed.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/safe_join.h"
#include "base/text.h"
#include "fieldauth/fieldauth.h"
#include "hostparse/hostparse.h"
#include "httpclient/download.h"
#include "httpclient/urlescape.h"
#include "paths/paths.h"
#include "updater/install.h"

namespace orvek::updater {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view s) { return base::Lower(base::TrimView(s)); }

bool IsProd(std::string_view lowered_env) { return lowered_env == "prod" || lowered_env == "production"; }

// "releases-dev.example.com" of "https://releases-dev.example.com/player/linux/".
std::string HostOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return Lower(rest.substr(0, rest.find(':')));
}

// SHA-512 of a whole package, fed while it downloads: the digest runs on a thread of its own, so
// the transfer doesn't wait for it; at most kHashBacklog bytes wait for it. A resumed part is read
// back first.
class Sha512 {
 public:
  static constexpr std::size_t kHashBacklog = 16 << 20;

  Sha512() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free), worker_([this] { Work(); }) {}
  ~Sha512() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  base::Status Restart(int fd, std::uint64_t kept) {
    Drain();
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1)
      return std::unexpected(base::Error("sha512: init failed"));
    std::string buf(1 << 20, '\0');
    for (std::uint64_t off = 0; off < kept;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kept - off));
      const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(base::Error::FromErrno("read part", "", n < 0 ? errno : EIO));
      EVP_DigestUpdate(ctx_.get(), buf.data(), static_cast<std::size_t>(n));
      off += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  void Update(std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_ < kHashBacklog; });
    queue_.emplace_back(bytes);
    queued_ += bytes.size();
    cv_.notify_all();
  }

  // Standard Base64 with padding.
  std::string Base64() {
    Drain();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    std::string out(4 * ((len + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  // Waits until every queued byte went into the digest.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
      lock.lock();
      busy_ = false;
      queued_ -= piece.size();
      cv_.notify_all();
    }
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // Guarded by mu_.
  std::size_t queued_ = 0;         // Guarded by mu_.
  bool busy_ = false;              // Guarded by mu_.
  bool stop_ = false;              // Guarded by mu_.
  std::thread worker_;
};

// The CONNECT_TO list of a client, shared by its copies and alive while any of them is.
std::shared_ptr<curl_slist> MakeSlist(const std::vector<std::string>& entries) {
  curl_slist* list = nullptr;
  for (const std::string& e : entries) list = curl_slist_append(list, e.c_str());
  return std::shared_ptr<curl_slist>(list, curl_slist_free_all);
}

}  // namespace

namespace internal {

std::string MapHostEnv(std::string_view environment) {
  const std::string e = Lower(environment);
  if (e == "dev" || e == "develop" || e == "development") return "dev";
  if (e == "stage" || e == "staging") return "stage";
  return "prod";
}

bool IsNonProdEnvironment(std::string_view environment) { return !IsProd(Lower(environment)); }

std::string EffectiveUpdateEnv(std::string_view build_env, const config::File& cfg) {
  return Lower(config::Linked(cfg) ? std::string_view(cfg.environment) : build_env);
}

bool UpdatesEnabledFor(std::string_view build_env, const config::File& cfg) {
  return config::Linked(cfg) || IsNonProdEnvironment(build_env);
}

FeedContext FeedContextFor(std::string_view build_env, const config::File& cfg) {
  if (config::Linked(cfg)) {
    std::string domain = base::Trim(cfg.project_domain);
    if (domain.empty()) return {};
    return {MapHostEnv(cfg.environment), std::move(domain), true};
  }
  if (!IsNonProdEnvironment(build_env)) return {};
  std::string env = MapHostEnv(build_env);
  if (env == "prod") env = "dev";
  return {std::move(env), std::string(buildconfig::DefaultProjectDomain()), true};
}

base::Result<std::string> ReleaseFileName(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const std::string name = base::Trim(sep == std::string_view::npos ? path : path.substr(sep + 1));
  auto invalid = [] {
    return std::unexpected(base::Error("invalid release path").WithKind(base::ErrorKind::kInvalidArgument));
  };
  if (name.empty() || name == "." || name.starts_with('-') || !base::CheckPathElement(name)) return invalid();
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return invalid();
  }
  return name;
}

std::vector<std::string> LoopbackConnectTo(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = base::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT
    const auto first = entry.find(':');
    const auto second = first == std::string::npos ? first : entry.find(':', first + 1);
    const auto last = entry.rfind(':');
    if (second == std::string::npos || last <= second) continue;
    const std::string target = entry.substr(second + 1, last - second - 1);
    if (target == "127.0.0.1" || target == "localhost" || target == "[::1]") out.push_back(entry);
  }
  return out;
}

ClientOptions HooksFor(const buildconfig::File& build) {
  ClientOptions options;
  options.ca_file = buildconfig::internal::TestHookFor(build, kTestCAFileHook);
  options.connect_to = LoopbackConnectTo(buildconfig::internal::TestHookFor(build, kTestConnectToHook));
  return options;
}

}  // namespace internal

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(httpclient::Options{.timeout = options_.timeout,
                                .connect_timeout = kFeedConnectTimeout,
                                .stall_timeout = kFeedStallTimeout,
                                .max_body_bytes = kMaxLatestYmlBytes,
                                .follow_redirects = true}) {
  std::vector<std::string> loopback;
  for (const std::string& entry : options_.connect_to) {
    for (std::string& e : internal::LoopbackConnectTo(entry)) loopback.push_back(std::move(e));
  }
  options_.connect_to = std::move(loopback);
  if (!options_.connect_to.empty()) connect_to_ = MakeSlist(options_.connect_to);
}

std::string Client::BuildEnvironment() const {
  return options_.build_config ? options_.build_config().environment : buildconfig::Load().environment;
}

std::string Client::EffectiveUpdateEnv(const config::File& cfg) const {
  return internal::EffectiveUpdateEnv(BuildEnvironment(), cfg);
}

bool Client::UpdatesEnabled(const config::File& cfg) const {
  return internal::UpdatesEnabledFor(BuildEnvironment(), cfg);
}

fs::path Client::UpdatesDir() const {
  return options_.updates_dir.empty() ? paths::UpdatesDir() : options_.updates_dir;
}

base::Result<std::string> Client::FeedURL(const config::File& cfg) const {
  const internal::FeedContext fc = internal::FeedContextFor(BuildEnvironment(), cfg);
  if (!fc.available) return std::unexpected(base::Error("updates not available"));
  return hostparse::BuildReleasesFeedURL(fc.domain, fc.host_env);
}

base::Result<std::string> Client::CanaryFeedURL(const config::File& cfg) const {
  const internal::FeedContext fc = internal::FeedContextFor(BuildEnvironment(), cfg);
  if (!fc.available) return std::unexpected(base::Error("updates not available"));
  return hostparse::BuildReleasesCanaryFeedURL(fc.domain, fc.host_env);
}

void Client::Customize(CURL* h, std::string_view url, const config::File& cfg) const {
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_.get());
  // A feed on https stays on https through its redirects.
  const bool https = Lower(url.substr(0, 8)) == "https://";
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // Credentials only outside production, only when both are set, and only to https on the feed's
  // own host or the project domain; curl drops them on a redirect to another host.
  if (IsProd(EffectiveUpdateEnv(cfg))) return;
  const buildconfig::FieldAuth creds = options_.credentials ? options_.credentials() : EmbeddedReleasesAuth();
  if (creds.user.empty() || creds.password.empty()) return;
  std::vector<std::string> hosts;
  if (auto feed = FeedURL(cfg)) hosts.push_back(HostOf(*feed));
  if (std::string d = Lower(cfg.project_domain); !d.empty()) hosts.push_back(d);
  if (!fieldauth::IsProjectURL(url, hosts)) return;
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, creds.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, creds.password.c_str());
}

base::Result<Release> Client::FetchLatest(const base::Context& ctx, const config::File& cfg) const {
  auto address = FeedURL(cfg);
  if (!address) return std::unexpected(address.error());
  return FetchLatestAt(ctx, *address, cfg);
}

base::Result<Release> Client::FetchLatestCanary(const base::Context& ctx, const config::File& cfg) const {
  auto address = CanaryFeedURL(cfg);
  if (!address) return std::unexpected(address.error());
  return FetchLatestAt(ctx, *address, cfg);
}

base::Result<Release> Client::FetchLatestAt(const base::Context& ctx, std::string_view address,
                                            const config::File& cfg) const {
  httpclient::Request req;
  req.url = std::string(address) + "latest.yml";
  req.customize = [&](CURL* h) { Customize(h, req.url, cfg); };
  auto res = http_.Do(ctx, req);
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299)
    return std::unexpected(base::Errorf("latest.yml HTTP {}", res->status).WithHttpStatus(res->status));
  return internal::ParseLatestYAML(res->body);
}

base::Result<fs::path> Client::Download(const base::Context& ctx, const Release& release,
                                        const config::File& cfg) const {
  auto address = FeedURL(cfg);
  if (!address) return std::unexpected(address.error());
  return DownloadAt(ctx, *address, release, cfg);
}

base::Result<fs::path> Client::DownloadCanary(const base::Context& ctx, const Release& release,
                                              const config::File& cfg) const {
  auto address = CanaryFeedURL(cfg);
  if (!address) return std::unexpected(address.error());
  return DownloadAt(ctx, *address, release, cfg);
}

base::Result<fs::path> Client::DownloadAt(const base::Context& ctx, std::string_view address,
                                          const Release& release, const config::File& cfg) const {
  auto name = internal::ReleaseFileName(release.path);
  if (!name) return std::unexpected(name.error());
  // A package this player could never install is not fetched at all.
  if (auto st = CheckPackageType(*name); !st) return std::unexpected(st.error());
  // Nothing is installed that the feed did not vouch for.
  if (base::TrimView(release.sha512).empty()) return std::unexpected(base::Error("sha512 missing"));
  if (release.size > kMaxReleaseBytes) {
    return std::unexpected(
        base::Errorf("release too large: {} bytes, limit {}", release.size, kMaxReleaseBytes));
  }
  const fs::path dir = UpdatesDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(base::Errorf("mkdir {}: {}", dir.string(), ec.message()));

  const fs::path target = dir / *name;
  Sha512 sha;
  httpclient::DownloadRequest req;
  req.url = std::string(address) + httpclient::EscapePathSegment(*name);
  req.target = target;
  req.max_bytes = release.size > 0 ? release.size : kMaxReleaseBytes;
  req.part_mode = 0600;
  req.customize = [&](CURL* h) { Customize(h, req.url, cfg); };
  req.on_body_start = [&](int fd, std::uint64_t kept) { return sha.Restart(fd, kept); };
  req.on_body_bytes = [&](std::string_view bytes) { sha.Update(bytes); };
  req.verify = [&](std::uint64_t got) -> base::Status {
    if (release.size > 0 && got != release.size)
      return std::unexpected(base::Errorf("size mismatch: got {} want {}", got, release.size));
    if (sha.Base64() != base::TrimView(release.sha512))
      return std::unexpected(base::Error("sha512 mismatch"));
    return {};
  };
  auto res = httpclient::DownloadFile(ctx, http_, req);
  if (!res) return std::unexpected(res.error());
  if (!res->Ok()) {
    return std::unexpected(base::Errorf("download HTTP {}", res->status).WithHttpStatus(res->status));
  }
  return target;
}

base::Status VerifyPackage(const fs::path& file, const Release& release) {
  if (base::TrimView(release.sha512).empty()) return std::unexpected(base::Error("sha512 missing"));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", file.string(), errno));
  struct stat st {};
  base::Status out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(base::Error::FromErrno("stat", file.string(), errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = std::unexpected(base::Errorf("{}: not a regular file", file.string()));
  } else if (const auto got = static_cast<std::uint64_t>(st.st_size);
             release.size > 0 && got != release.size) {
    out = std::unexpected(base::Errorf("size mismatch: got {} want {}", got, release.size));
  } else {
    Sha512 sha;
    out = sha.Restart(fd, got);
    if (out && sha.Base64() != base::TrimView(release.sha512))
      out = std::unexpected(base::Error("sha512 mismatch"));
  }
  ::close(fd);
  return out;
}

Client NewClient() { return Client(internal::HooksFor(buildconfig::Load())); }

bool UpdatesEnabled(const config::File& cfg) {
  return internal::UpdatesEnabledFor(buildconfig::Load().environment, cfg);
}

buildconfig::FieldAuth EmbeddedReleasesAuth() { return buildconfig::EmbeddedReleasesAuth(); }

}  // namespace orvek::updater
