#include "httpclient/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_file.h"

namespace orvek::httpclient {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = 1 << 20;
// How many written bytes make the disk start writing them back.
constexpr std::uint64_t kWritebackStep = 16ull << 20;
// Where a part keeps the validator (ETag or Last-Modified) of the reply it came from, so that it is
// continued only with bytes of the same version of the file.
constexpr const char* kValidatorAttr = "user.orvek.validator";

std::string ReadValidator(int fd) {
  char buf[512];
  const ssize_t n = ::fgetxattr(fd, kValidatorAttr, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void WriteValidator(int fd, const std::string& v) {
  if (v.empty() || v.size() > 500 || ::fsetxattr(fd, kValidatorAttr, v.data(), v.size(), 0) != 0) {
    ::fremovexattr(fd, kValidatorAttr);
  }
}

// One lock per target path, alive while someone holds or waits for it.
class TargetLocks {
 public:
  std::shared_ptr<std::mutex> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& weak = locks_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return strong;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

TargetLocks& Locks() {
  static TargetLocks locks;
  return locks;
}

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

// "bytes <first>-<last>/<total or *>".
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = ParseUint(v.substr(0, dash));
  if (!first) return std::nullopt;
  ContentRange r{*first, std::nullopt};
  if (v.substr(slash + 1) != "*") {
    r.total = ParseUint(v.substr(slash + 1));
    if (!r.total) return std::nullopt;
  }
  return r;
}

std::string HeaderOf(const std::vector<Header>& headers, std::string_view name) {
  Response r;
  r.headers = headers;
  return r.HeaderValue(name);
}

// What identifies this version of the file: a strong ETag, else Last-Modified; "" when neither.
std::string ValidatorOf(const std::vector<Header>& headers) {
  std::string etag = HeaderOf(headers, "ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return HeaderOf(headers, "Last-Modified");
}

// The state of one attempt.
struct Attempt {
  explicit Attempt(std::uint64_t keep_free) : floor(keep_free) {}

  int fd = -1;
  std::uint64_t offset = 0;    // bytes of the part asked to be kept (the Range start)
  std::string validator;       // of the reply the part came from
  std::uint64_t position = 0;  // bytes of the part that stay, once the reply is known
  std::uint64_t written = 0;   // body bytes received in this attempt
  std::optional<std::uint64_t> expected_total;
  std::string buffer;
  std::uint64_t unflushed = 0;  // bytes written since the last writeback hint
  base::SpaceFloor floor;
  bool head_seen = false;
  int status = 0;
  bool restart = false;              // the part can't be continued: start over once
  std::optional<base::Error> fatal;  // remove the part and fail
};

class Downloader {
 public:
  Downloader(const base::Context& ctx, const Client& client, const DownloadRequest& req)
      : ctx_(ctx), client_(client), req_(req), part_(req.target.string() + ".part") {}

  base::Result<DownloadResult> Run() {
    bool resume = req_.resume;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = Once(resume);
      if (!result || !result->Ok()) RemoveEmptyPart();
      if (result || !restart_) return result;
      resume = false;  // the server can't continue this part; fetch the whole body once more
    }
    return std::unexpected(base::Errorf("download {}: server refused to continue or restart", Redacted()));
  }

 private:
  std::string Redacted() const { return RedactURL(req_.url); }

  // A part without a byte has nothing to resume: an address that can't be fetched would otherwise
  // leave one beside the cache's files on every try. Requires: the target's lock held.
  void RemoveEmptyPart() const {
    struct stat st {};
    if (::lstat(part_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(part_.c_str());
  }

  base::Result<DownloadResult> Once(bool resume) {
    restart_ = false;
    Attempt a(req_.keep_free_bytes);
    const mode_t mode = static_cast<mode_t>(req_.part_mode);
    a.fd = ::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (a.fd < 0) return std::unexpected(base::Error::FromErrno("open", part_.string(), errno));
    if (::fchmod(a.fd, mode) != 0) {
      const int err = errno;
      ::close(a.fd);
      return std::unexpected(base::Error::FromErrno("chmod", part_.string(), err));
    }
    struct Closer {
      int* fd;
      ~Closer() {
        if (*fd >= 0) ::close(*fd);
      }
    } closer{&a.fd};

    if (resume) {
      // A part is continued only when it knows which version of the file it holds.
      struct stat st {};
      if (::fstat(a.fd, &st) == 0 && st.st_size > 0) {
        a.validator = ReadValidator(a.fd);
        if (!a.validator.empty()) a.offset = static_cast<std::uint64_t>(st.st_size);
      }
    }

    Request r;
    r.method = "GET";
    r.url = req_.url;
    r.headers = req_.headers;
    if (a.offset > 0) {
      r.headers.push_back({"Range", fmt::format("bytes={}-", a.offset)});
      r.headers.push_back({"If-Range", a.validator});
    }
    r.customize = [this](CURL* h) {
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
      if (req_.customize) req_.customize(h);
    };
    r.on_reply_head = [&](int status, const std::vector<Header>& headers) {
      return OnHead(a, status, headers);
    };
    r.body_sink = [&](std::string_view chunk) { return OnChunk(a, chunk); };

    auto reply = client_.Do(ctx_, r);
    if (reply && !a.head_seen) {
      // A reply without a body: decide about the part from its head all the same.
      OnHead(a, reply->status, reply->headers);
    }
    if (!a.fatal && a.status >= 200 && a.status < 300) Flush(a);
    if (a.fatal) {
      ::close(a.fd);
      a.fd = -1;
      ::unlink(part_.c_str());
      return std::unexpected(std::move(*a.fatal));
    }
    if (a.restart) {
      restart_ = true;
      if (::ftruncate(a.fd, 0) != 0)
        return std::unexpected(base::Error::FromErrno("truncate", part_.string(), errno));
      return std::unexpected(base::Errorf("download {}: restart", Redacted()));
    }
    if (a.status != 0 && (a.status < 200 || a.status >= 300)) return DownloadResult{.status = a.status};
    if (!reply) return std::unexpected(reply.error());

    const std::uint64_t size = a.position + a.written;
    if (a.expected_total && size != *a.expected_total) {
      return std::unexpected(
          base::Errorf("incomplete download: {}: {} of {} bytes", Redacted(), size, *a.expected_total));
    }
    if (req_.verify) {
      if (auto st = req_.verify(size); !st) {
        ::close(a.fd);
        a.fd = -1;
        ::unlink(part_.c_str());
        return std::unexpected(st.error());
      }
    }
    // The finished file must be on disk before its name says it is complete: a file that a power
    // cut left empty would otherwise count as downloaded for good.
    if (::fdatasync(a.fd) != 0) return std::unexpected(base::Error::FromErrno("sync", part_.string(), errno));
    const int fd = a.fd;
    a.fd = -1;
    if (::close(fd) != 0) return std::unexpected(base::Error::FromErrno("close", part_.string(), errno));
    if (::rename(part_.c_str(), req_.target.c_str()) != 0) {
      return std::unexpected(base::Error::FromErrno("rename", part_.string(), errno));
    }
    (void)base::SyncDir(req_.target.parent_path());
    return DownloadResult{.status = a.status, .bytes = size, .resumed_from = a.position};
  }

  bool OnHead(Attempt& a, int status, const std::vector<Header>& headers) {
    a.head_seen = true;
    a.status = status;
    if (status < 200 || status >= 300) {
      // 416: the part is already as long as the file or longer; it can't be trusted.
      if (status == 416 && a.offset > 0) a.restart = true;
      return false;
    }
    const auto length = ParseUint(HeaderOf(headers, "Content-Length"));
    const std::string validator = ValidatorOf(headers);
    if (status == 206) {
      // The rest of the same file, or nothing: a server that ignored If-Range and sends bytes of a
      // newer version would otherwise leave a file made of two versions.
      const auto range = ParseContentRange(HeaderOf(headers, "Content-Range"));
      if (a.offset == 0 || !range || range->first != a.offset || validator != a.validator) {
        a.restart = true;
        return false;
      }
      a.position = a.offset;
      if (range->total) {
        a.expected_total = range->total;
      } else if (length) {
        a.expected_total = a.offset + *length;
      }
    } else {
      // A whole body: whatever the part held goes.
      a.position = 0;
      if (length) a.expected_total = length;
    }
    if (::ftruncate(a.fd, static_cast<off_t>(a.position)) != 0 ||
        ::lseek(a.fd, static_cast<off_t>(a.position), SEEK_SET) < 0) {
      a.fatal = base::Error::FromErrno("truncate", part_.string(), errno);
      return false;
    }
    if (status != 206) WriteValidator(a.fd, validator);
    if (req_.on_body_start) {
      if (auto st = req_.on_body_start(a.fd, a.position); !st) {
        a.fatal = st.error();
        return false;
      }
    }
    if (a.expected_total) {
      if (req_.max_bytes > 0 && *a.expected_total > req_.max_bytes) {
        a.fatal = base::Errorf("download too large: {}: {} bytes, limit {}", Redacted(), *a.expected_total,
                               req_.max_bytes);
        return false;
      }
      const std::uint64_t need = *a.expected_total > a.position ? *a.expected_total - a.position : 0;
      if (!a.floor.Fits(a.fd, need)) {
        a.fatal = base::NotEnoughSpace(
            fmt::format("{}: {} bytes needed, {} free", Redacted(), need, a.floor.last_free()));
        return false;
      }
    }
    return true;
  }

  bool OnChunk(Attempt& a, std::string_view chunk) {
    if (a.status < 200 || a.status >= 300) return false;
    a.written += chunk.size();
    if (req_.max_bytes > 0 && a.position + a.written > req_.max_bytes) {
      a.fatal = base::Errorf("download too large: {}: more than {} bytes", Redacted(), req_.max_bytes);
      return false;
    }
    if (!KeepsFreeSpace(a, chunk.size())) return false;
    if (req_.on_body_bytes) req_.on_body_bytes(chunk);
    if (a.buffer.empty() && chunk.size() >= kWriteBuffer) return WriteAll(a, chunk);
    a.buffer.append(chunk);
    if (a.buffer.size() >= kWriteBuffer) return Flush(a);
    return true;
  }

  // The free-space floor holds while the body grows, whether or not its length was announced: a
  // body that would cross it fails before the disk fills under the service's other writers.
  bool KeepsFreeSpace(Attempt& a, std::uint64_t n) {
    if (a.floor.Take(a.fd, n, a.buffer.size())) return true;
    a.fatal =
        base::NotEnoughSpace(fmt::format("{}: {} bytes received, {} free, {} must stay free", Redacted(),
                                         a.position + a.written, a.floor.last_free(), a.floor.keep_free()));
    return false;
  }

  bool Flush(Attempt& a) {
    if (a.buffer.empty()) return true;
    const bool ok = WriteAll(a, a.buffer);
    a.buffer.clear();
    return ok;
  }

  bool WriteAll(Attempt& a, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(a.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        a.fatal = base::Error::FromErrno("write", part_.string(), errno);
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      a.unflushed += static_cast<std::uint64_t>(n);
    }
    if (a.unflushed >= kWritebackStep) {
      // The disk starts on what came so far while the rest arrives, so the sync that ends the
      // download has little left to wait for. Only a hint: its failure changes nothing.
      const off_t end = ::lseek(a.fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(a.unflushed)) {
        ::sync_file_range(a.fd, end - static_cast<off_t>(a.unflushed), static_cast<off_t>(a.unflushed),
                          SYNC_FILE_RANGE_WRITE);
      }
      a.unflushed = 0;
    }
    return true;
  }

  const base::Context& ctx_;
  const Client& client_;
  const DownloadRequest& req_;
  const fs::path part_;
  bool restart_ = false;
};

}  // namespace

base::Result<DownloadResult> DownloadFile(const base::Context& ctx, const Client& client,
                                          const DownloadRequest& request) {
  auto lock_ptr = Locks().Get(request.target.string());
  std::lock_guard lock(*lock_ptr);
  if (request.skip_if_exists) {
    std::error_code ec;
    if (fs::exists(request.target, ec)) return DownloadResult{.already_present = true};
  }
  return Downloader(ctx, client, request).Run();
}

int RemoveEmptyParts(const std::filesystem::path& root) {
  return base::RemoveFilesBelow(root, [](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    return entry.path().filename().string().ends_with(".part") && entry.file_size(ec) == 0 && !ec;
  });
}

}  // namespace orvek::httpclient
