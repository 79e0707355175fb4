#include "fakecloud/release_feed.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace orvek::fakecloud {
namespace {

constexpr std::size_t kPiece = 256 * 1024;

std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string HostWithoutPort(std::string host) {
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

ReleaseFeed::ReleaseFeed() : ReleaseFeed(Options{}) {}
ReleaseFeed::ReleaseFeed(Options options) : options_(std::move(options)) {}
ReleaseFeed::~ReleaseFeed() { Stop(); }

bool ReleaseFeed::Start() {
  if (options_.tls_cert.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
  }
  if (!server_->is_valid()) return false;
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Request r{.method = req.method,
              .host = HostWithoutPort(req.get_header_value("Host")),
              .path = req.path,
              .authorization = req.get_header_value("Authorization"),
              .range = req.get_header_value("Range")};
    std::unique_lock lock(mu_);
    auto host_it = hosts_.find(r.host);
    auto any_it = hosts_.find("*");
    const Host* host = host_it != hosts_.end() ? &host_it->second : nullptr;
    const Host* any = any_it != hosts_.end() ? &any_it->second : nullptr;
    const Host* owner =
        host && host->files.count(r.path) ? host : (any && any->files.count(r.path) ? any : nullptr);
    const Host* rules = host ? host : any;
    auto answer = [&](int status, std::string body) {
      r.status = status;
      journal_.push_back(r);
      res.status = status;
      res.set_content(std::move(body), "text/plain");
    };
    if (rules && !rules->authorization.empty() && r.authorization != rules->authorization) {
      res.set_header("WWW-Authenticate", "Basic realm=\"releases\"");
      return answer(401, "unauthorized");
    }
    if (!owner) return answer(404, "not found");
    const File file = owner->files.at(r.path);
    Behaviour b;
    if (auto it = owner->behaviours.find(r.path); it != owner->behaviours.end()) b = it->second;
    if (!b.redirect_to.empty()) {
      res.set_header("Location", b.redirect_to);
      return answer(302, "moved");
    }
    if (b.status != 200) return answer(b.status, "error");
    r.status = 200;
    journal_.push_back(r);
    lock.unlock();
    if (b.delay.count() > 0 && !Pause(b.delay)) {
      res.status = 503;
      return;
    }

    const std::uint64_t size = file.size > b.short_by ? file.size - b.short_by : 0;
    int fd = -1;
    if (!file.content) {
      fd = ::open(file.disk.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.status = 500;
        return;
      }
    }
    res.set_header("ETag", file.etag);
    auto first = std::make_shared<bool>(true);
    auto buf = std::make_shared<std::string>();
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [this, file, b, fd, first, buf, size](std::size_t offset, std::size_t length,
                                              httplib::DataSink& sink) {
          if (offset >= b.cut_after) return false;
          if (!*first && b.chunk_delay.count() > 0 && !Pause(b.chunk_delay)) return false;
          if (!*first && b.hold) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_ || stopping_; });
            if (stopping_) return false;
          }
          *first = false;
          std::size_t n = std::min<std::size_t>(length, kPiece);
          n = static_cast<std::size_t>(std::min<std::uint64_t>(n, b.cut_after - offset));
          buf->resize(n);
          if (file.content) {
            std::copy_n(file.content->data() + offset, n, buf->data());
          } else {
            const ssize_t got = ::pread(fd, buf->data(), n, static_cast<off_t>(offset));
            if (got <= 0) return false;
            buf->resize(static_cast<std::size_t>(got));
          }
          const std::uint64_t middle = size / 2;
          if (b.corrupt && middle >= offset && middle < offset + buf->size()) (*buf)[middle - offset] ^= 0x5a;
          return sink.write(buf->data(), buf->size());
        },
        [fd](bool) {
          if (fd >= 0) ::close(fd);
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ReleaseFeed::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool ReleaseFeed::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void ReleaseFeed::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::string ReleaseFeed::URL(std::string_view host, std::string_view path) const {
  return (options_.tls_cert.empty() ? "http://" : "https://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void ReleaseFeed::AddFile(const std::string& host, const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  File f;
  f.size = content.size();
  f.content = std::make_shared<const std::string>(std::move(content));
  f.etag = "\"v" + std::to_string(++generation_) + "\"";
  hosts_[host].files[path] = std::move(f);
}

void ReleaseFeed::AddDiskFile(const std::string& host, const std::string& path, std::filesystem::path file) {
  std::lock_guard lock(mu_);
  File f;
  f.size = std::filesystem::file_size(file);
  f.disk = std::move(file);
  f.etag = "\"v" + std::to_string(++generation_) + "\"";
  hosts_[host].files[path] = std::move(f);
}

void ReleaseFeed::SetBehaviour(const std::string& host, const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  hosts_[host].behaviours[path] = std::move(behaviour);
}

void ReleaseFeed::RequireBasicAuth(const std::string& host, std::string user, std::string password) {
  const std::string pair = user + ":" + password;
  std::lock_guard lock(mu_);
  hosts_[host].authorization =
      "Basic " + Base64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
}

void ReleaseFeed::Publish(const std::string& host, std::string_view channel, std::string_view version,
                          std::string_view name, std::string content) {
  const std::string folder = "/player/" + std::string(channel) + "/";
  const std::string sha = Sha512Base64(content);
  const std::uint64_t size = content.size();
  AddFile(host, folder + std::string(name), std::move(content));
  AddFile(host, folder + "latest.yml", LatestYml(version, name, sha, size));
}

std::vector<ReleaseFeed::Request> ReleaseFeed::Requests() const {
  std::lock_guard lock(mu_);
  return journal_;
}

void ReleaseFeed::ClearRequests() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

std::string ReleaseFeed::Sha512Base64(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha512(), nullptr);
  return Base64(digest, len);
}

std::string ReleaseFeed::Sha512Base64OfFile(const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  std::ifstream in(file, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return Base64(digest, len);
}

std::string ReleaseFeed::LatestYml(std::string_view version, std::string_view path, std::string_view sha512,
                                   std::uint64_t size) {
  std::string y = "version: " + std::string(version) + "\nfiles:\n  - url: " + std::string(path) + "\n";
  if (!sha512.empty()) y += "    sha512: " + std::string(sha512) + "\n";
  if (size > 0) y += "    size: " + std::to_string(size) + "\n";
  y += "path: " + std::string(path) + "\n";
  if (!sha512.empty()) y += "sha512: " + std::string(sha512) + "\n";
  y += "releaseDate: '2024-05-01T10:00:00.000Z'\n";
  return y;
}

}  // namespace orvek::fakecloud
