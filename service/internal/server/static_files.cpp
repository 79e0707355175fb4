#include "server/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/safe_join.h"
#include "base/text.h"

namespace orvek::server {
namespace {

using base::Lower;

constexpr std::size_t kChunk = 64 << 10;

struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The three date forms HTTP allows; nothing for anything else.
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome { kWhole, kPart, kUnsatisfiable };

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A single "bytes=" range of a file of `size` bytes. Several ranges, or a header that isn't a
// byte range, are served as the whole file.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  header = TrimBlank(header);
  if (header.substr(0, 6) != "bytes=") return RangeOutcome::kWhole;
  std::string_view spec = TrimBlank(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kUnsatisfiable;
  std::string_view first = TrimBlank(spec.substr(0, dash)), last = TrimBlank(spec.substr(dash + 1));
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {
    // The last `b` bytes.
    if (!ParseNumber(last, b) || b == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    b = std::min(b, size);
    range = {size - b, b};
    return RangeOutcome::kPart;
  }
  if (!ParseNumber(first, a) || a >= size) return RangeOutcome::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseNumber(last, b) || b < a) {
    return RangeOutcome::kUnsatisfiable;
  }
  b = std::min(b, size - 1);
  range = {a, b - a + 1};
  return RangeOutcome::kPart;
}

// Text unless the first bytes hold a NUL or a control byte other than blanks.
std::string SniffType(int fd) {
  std::array<char, 512> head{};
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void SetNoCache(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  res.set_header("Pragma", "no-cache");
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = Lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"ts", "video/mp2t"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

namespace {

// Non-blocking, so a FIFO put in place of a file can't hold the request.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens `relative` below the folder `root` so that nothing on the way, a symbolic link included,
// leads out of it; such a path fails with EXDEV.
int OpenBeneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, relative.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) return fd;
  // An absolute link (refused above even when it stays inside), or a kernel before 5.6: open, then
  // look where the descriptor really leads.
  const int opened = ::openat(dir.fd, relative.c_str(), kOpenFlags);
  if (opened < 0) return -1;
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  const auto real_file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(opened), ec);
  const auto inside = real_file.lexically_relative(real_root);
  if (ec || inside.empty() || *inside.begin() == "..") {
    ::close(opened);
    errno = EXDEV;
    return -1;
  }
  return opened;
}

}  // namespace

ServeResult ServeFile(Call& call, const std::filesystem::path& path, const std::filesystem::path& root) {
  int raw =
      root.empty() ? ::open(path.c_str(), kOpenFlags) : OpenBeneath(root, path.lexically_relative(root));
  if (raw < 0)
    return errno == ENOENT || errno == ENOTDIR || errno == EXDEV ? ServeResult::kNotFound
                                                                 : ServeResult::kOpenFailed;
  auto fd = std::make_shared<Fd>(raw);
  struct stat st {};
  if (::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode)) return ServeResult::kNotFound;

  httplib::Response& res = call.res;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  if (mtime > 0) res.set_header("Last-Modified", HttpDate(mtime));
  res.set_header("Accept-Ranges", "bytes");

  if (mtime > 0 && !call.req.has_header("If-None-Match") && call.req.has_header("If-Modified-Since")) {
    auto since = ParseHttpDate(call.Header("If-Modified-Since"));
    if (since && mtime <= *since) {
      res.status = 304;
      return ServeResult::kServed;
    }
  }

  std::string type = ContentTypeByExtension(path.filename().string());
  if (type.empty()) type = SniffType(fd->fd);

  ByteRange range{0, size};
  bool partial = false;
  if (call.req.has_header("Range")) {
    bool ranges_apply = true;
    if (call.req.has_header("If-Range")) {
      // Only the date form can match: these answers carry no entity tag.
      auto date = ParseHttpDate(call.Header("If-Range"));
      ranges_apply = date && *date == mtime;
    }
    if (ranges_apply) {
      switch (ParseRange(call.Header("Range"), size, range)) {
        case RangeOutcome::kWhole:
          range = {0, size};
          break;
        case RangeOutcome::kPart:
          partial = true;
          break;
        case RangeOutcome::kUnsatisfiable:
          res.status = 416;
          res.set_header("Content-Range", fmt::format("bytes */{}", size));
          res.set_content("invalid range: failed to overlap\n", "text/plain; charset=utf-8");
          return ServeResult::kServed;
      }
    }
  }

  res.status = partial ? 206 : 200;
  if (partial)
    res.set_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
  if (range.length == 0) {
    res.set_content("", type);
    return ServeResult::kServed;
  }
  const std::uint64_t start = range.start;
  res.set_content_provider(
      static_cast<std::size_t>(range.length), type,
      [fd, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buf(std::min(length, kChunk));
        ssize_t n = ::pread(fd->fd, buf.data(), buf.size(), static_cast<off_t>(start + offset));
        // A file cut short while it is served ends the answer early rather than padding it.
        if (n <= 0) return false;
        return sink.write(buf.data(), static_cast<std::size_t>(n));
      },
      [fd](bool) {});
  return ServeResult::kServed;
}

bool ServeFileOrError(Call& call, const std::filesystem::path& path) {
  switch (ServeFile(call, path)) {
    case ServeResult::kServed:
      return true;
    case ServeResult::kNotFound:
      call.res = httplib::Response();
      WriteNotFound(call.res);
      return false;
    case ServeResult::kOpenFailed:
      call.res = httplib::Response();
      call.res.status = 500;
      call.res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
      return false;
  }
  return false;
}

void ServeFolder(Call& call, const std::filesystem::path& root, std::string_view mount,
                 std::string_view raw_path) {
  httplib::Response& res = call.res;
  SetNoCache(res);
  std::string query;
  if (auto q = call.req.target.find('?'); q != std::string::npos) query = call.req.target.substr(q);

  std::string_view rest = raw_path.substr(std::min(raw_path.size(), mount.size()));
  constexpr std::string_view kIndex = "index.html";
  if (rest == kIndex || (rest.size() > kIndex.size() && rest.ends_with("/index.html"))) {
    WriteRedirect(res, std::string(raw_path.substr(0, raw_path.size() - kIndex.size())) + query);
    return;
  }
  const bool wants_folder = rest.empty() || rest.back() == '/';
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start < rest.size()) {
    auto slash = rest.find('/', start);
    std::string_view raw =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string name;
    // An escaped "/" or "\" inside one element, "." or ".." and NUL all fail here.
    if (!Router::Unescape(raw, name) || !base::CheckPathElement(name)) return WriteNotFound(res);
    elements.push_back(std::move(name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::filesystem::path target = root;
  for (const std::string& e : elements) {
    auto joined = base::SafeJoin(target, {e});
    if (!joined) return WriteNotFound(res);
    target = std::move(*joined);
  }

  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(target, ec);
  if (is_dir && !wants_folder) {
    WriteRedirect(res, std::string(raw_path) + "/" + query);
    return;
  }
  if (!is_dir && wants_folder && !elements.empty()) return WriteNotFound(res);
  const std::filesystem::path file = is_dir ? target / std::string(kIndex) : target;
  switch (ServeFile(call, file, root)) {
    case ServeResult::kServed:
      return;
    case ServeResult::kNotFound:
      WriteNotFound(res);
      break;
    case ServeResult::kOpenFailed:
      res.status = 500;
      res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
      break;
  }
}

}  // namespace orvek::server
