#include "fakecloud/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace orvek::fakecloud {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The start of "bytes=<first>-", or nothing for any other form.
std::optional<std::uint64_t> RangeStart(std::string_view range) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  range.remove_prefix(6);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos || dash + 1 != range.size()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(range.data(), range.data() + dash, v);
  if (ec != std::errc() || p != range.data() + dash) return std::nullopt;
  return v;
}

}  // namespace

MediaServer::~MediaServer() { Stop(); }

bool MediaServer::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void MediaServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0 && workers_.empty()) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string MediaServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void MediaServer::AddFile(std::string path, std::string content) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = std::make_shared<const File>(
      File{std::move(content), {}, "\"v" + std::to_string(++generation_) + "\""});
}

void MediaServer::AddDiskFile(std::string path, std::filesystem::path file) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = std::make_shared<const File>(
      File{std::nullopt, std::move(file), "\"v" + std::to_string(++generation_) + "\""});
}

void MediaServer::RemoveFile(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

void MediaServer::SetBehaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviours_[path] = behaviour;
}

void MediaServer::PushBehaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  one_shot_[path].push_back(behaviour);
}

std::vector<MediaServer::Hit> MediaServer::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::size_t MediaServer::HitCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(hits_.begin(), hits_.end(), [&](const Hit& h) { return h.path == path; }));
}

void MediaServer::ClearHits() {
  std::lock_guard lock(mu_);
  hits_.clear();
}

bool MediaServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void MediaServer::HoldOpen(int fd) {
  char c;
  while (Pause(std::chrono::milliseconds(200))) {
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

void MediaServer::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void MediaServer::Handle(int fd) {
  struct Done {
    MediaServer* self;
    int fd;
    ~Done() {
      std::lock_guard lock(self->mu_);
      std::erase(self->open_fds_, fd);
      ::close(fd);
    }
  } done{this, fd};

  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  Hit hit;
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  hit.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  hit.path = target.substr(0, target.find('?'));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "range") hit.range = value;
    if (name == "if-range") hit.if_range = value;
    if (name == "authorization") hit.authorization = value;
  }

  std::shared_ptr<const File> file;
  Behaviour b;
  std::size_t hit_index = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(hit.path); it != files_.end()) file = it->second;
    if (auto it = behaviours_.find(hit.path); it != behaviours_.end()) b = it->second;
    if (auto it = one_shot_.find(hit.path); it != one_shot_.end() && !it->second.empty()) {
      b = it->second.front();
      it->second.pop_front();
    }
    hit_index = hits_.size();
    hits_.push_back(hit);
  }
  auto finish = [&](int status, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    hits_[hit_index].status = status;
    hits_[hit_index].body_bytes = bytes;
  };

  auto answer_plain = [&](int status, std::string_view body, std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\n" + std::string(extra) +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (hit.method != "HEAD") out += body;
    SendAll(fd, out);
    finish(status, hit.method == "HEAD" ? 0 : body.size());
  };

  if (hit.method != "GET" && hit.method != "HEAD") return answer_plain(400, "bad method");
  if (!file) return answer_plain(404, "not found");
  if (b.status != 200) return answer_plain(b.status, "error " + std::to_string(b.status));

  int file_fd = -1;
  std::uint64_t size = 0;
  if (file->content) {
    size = file->content->size();
  } else {
    file_fd = ::open(file->disk.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file_fd < 0 || ::fstat(file_fd, &st) != 0) return answer_plain(500, "cannot open");
    size = static_cast<std::uint64_t>(st.st_size);
  }
  struct FileCloser {
    int fd;
    ~FileCloser() {
      if (fd >= 0) ::close(fd);
    }
  } file_closer{file_fd};

  if (b.endless) {
    if (!file->content || file->content->empty()) return answer_plain(500, "endless needs content");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    if (!SendAll(fd, head) || hit.method == "HEAD") return finish(200, 0);
    std::string piece;
    while (piece.size() < std::max<std::size_t>(b.chunk_bytes, 1)) piece += *file->content;
    piece.resize(std::max<std::size_t>(b.chunk_bytes, 1));
    char size_line[32];
    const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::string chunk = std::string(size_line, static_cast<std::size_t>(len)) + piece + "\r\n";
    std::uint64_t sent = 0;
    while (true) {
      if (sent > 0 && b.chunk_delay.count() > 0 && !Pause(b.chunk_delay)) break;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      if (!SendAll(fd, chunk)) break;
      sent += piece.size();
    }
    return finish(200, sent);
  }

  std::uint64_t first = 0;
  int status = 200;
  std::string extra;
  const bool same_version = !b.honour_if_range || hit.if_range.empty() || hit.if_range == file->etag;
  if (b.honour_range && !hit.range.empty() && same_version) {
    if (auto start = RangeStart(hit.range)) {
      if (*start >= size) {
        return answer_plain(416, "", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      }
      first = *start;
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
              std::to_string(size) + "\r\n";
    }
  }
  const std::uint64_t length = size - first;
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nConnection: close\r\n" + extra;
  if (b.send_validators)
    out += "ETag: " + file->etag + "\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n";
  if (b.send_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  if (!SendAll(fd, out) || hit.method == "HEAD") return finish(status, 0);

  const std::uint64_t limit = std::min(length, b.cut_after);
  std::uint64_t sent = 0;
  const std::size_t chunk = std::max<std::size_t>(b.chunk_bytes, 1);
  while (sent < limit) {
    if (sent >= b.silent_after) {
      HoldOpen(fd);
      break;
    }
    if (sent > 0 && b.chunk_delay.count() > 0 && !Pause(b.chunk_delay)) break;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({chunk, limit - sent, b.silent_after - sent}));
    if (file->content) {
      if (!SendAll(fd, std::string_view(*file->content).substr(first + sent, n))) break;
      sent += n;
    } else {
      off_t off = static_cast<off_t>(first + sent);
      const ssize_t w = ::sendfile(fd, file_fd, &off, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::uint64_t>(w);
    }
  }
  finish(status, sent);
}

}  // namespace orvek::fakecloud
