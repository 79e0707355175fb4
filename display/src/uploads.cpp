#include "uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "text_util.h"

namespace orvek::display {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What the service's media route accepts; anything else would only be refused after the transfer.
constexpr std::array<std::string_view, 10> kMediaExtensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".mp4", ".webm", ".mov", ".m4v", ".attraction"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a record field by field so the error names the field that is wrong.
struct RecordReader {
  const json& obj;
  std::string error;

  std::string text(const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (required && error.empty()) error = fmt::format("missing field `{}`", key);
      return {};
    }
    if (!it->is_string()) {
      if (error.empty()) error = fmt::format("invalid type for `{}`: expected a string", key);
      return {};
    }
    return it->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return text(key, true);
  }
  double number(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (error.empty()) error = fmt::format("missing field `{}`", key);
      return 0;
    }
    if (!it->is_number()) {
      if (error.empty()) error = fmt::format("invalid type for `{}`: expected a number", key);
      return 0;
    }
    return it->get<double>();
  }
};

std::expected<json, std::string> parse_object(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    try {
      auto unused = json::parse(body);
      (void)unused;
    } catch (const json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected("invalid JSON");
  }
  if (!doc.is_object()) return std::unexpected("expected a JSON object");
  return doc;
}

std::expected<MediaUploadResponse, std::string> read_media(const std::string& body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r{*doc, {}};
  MediaUploadResponse out;
  out.filename = r.text("filename", true);
  out.type = r.text("type", true);
  out.media_last_dir = r.text("mediaLastDir", false);
  if (!r.error.empty()) return std::unexpected(r.error);
  return out;
}

std::expected<AttractionUploadResponse, std::string> read_attraction(const std::string& body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r{*doc, {}};
  AttractionUploadResponse out;
  out.media_object_id = r.text("mediaObjectId", true);
  out.type = r.text("type", true);
  out.name = r.optional_text("name");
  out.filename = r.text("filename", true);
  out.attraction_id = r.text("attractionId", true);
  out.duration_sec = r.number("durationSec");
  out.media_last_dir = r.text("mediaLastDir", false);
  if (!r.error.empty()) return std::unexpected(r.error);
  return out;
}

// Failure text of an answer outside 200-299: the service's body as it came, else the status.
std::string failed_answer_text(const HttpResponse& r) {
  if (!is_valid_utf8(r.body)) return http_status_text(r.status);
  return trim_space(r.body);
}

struct FileUpload {
  Fd fd;
  uint64_t size;
};

// Opens the file for the upload. Requires that the path was found to be a regular file.
std::expected<FileUpload, std::string> open_for_upload(const std::string& path) {
  // Non-blocking so a file swapped for a FIFO after the check cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("cannot read file: " + std::string(std::strerror(errno)));
  FileUpload f{Fd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot read file: " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("file not found");
  f.size = static_cast<uint64_t>(st.st_size);
  return std::expected<FileUpload, std::string>(std::move(f));
}

// Sends the file as a one-part multipart form. Returns the answer, or the page's error text.
std::expected<HttpResponse, std::string> send_form(const std::string& url, FileUpload& file,
                                                   const std::string& name) {
  const std::string boundary = make_boundary();
  const std::string head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, escape_form_filename(name));
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);

  uint64_t pos = 0;  // offset in head + file + tail
  const uint64_t file_end = head.size() + file.size;
  bool read_failed = false;
  BodySource source = [&](char* buf, size_t cap) -> std::expected<size_t, std::string> {
    if (pos < head.size()) {
      size_t n = std::min<uint64_t>(cap, head.size() - pos);
      std::memcpy(buf, head.data() + pos, n);
      pos += n;
      return n;
    }
    if (pos < file_end) {
      size_t want = std::min<uint64_t>(cap, file_end - pos);
      ssize_t n;
      do {
        n = ::read(file.fd.get(), buf, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        read_failed = true;
        return std::unexpected("cannot read file: " + std::string(std::strerror(errno)));
      }
      if (n == 0) {
        read_failed = true;
        return std::unexpected("cannot read file: file changed while it was read");
      }
      pos += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    uint64_t off = pos - file_end;
    size_t n = std::min<uint64_t>(cap, tail.size() - off);
    std::memcpy(buf, tail.data() + off, n);
    pos += n;
    return n;
  };

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
  req.source = std::move(source);
  req.source_size = head.size() + file.size + tail.size();
  auto r = http_send(req);
  if (!r) return std::unexpected(read_failed ? r.error() : "upload failed: " + r.error());
  return r;
}

}  // namespace

std::string http_status_text(long status) { return fmt::format("HTTP {}", status); }

std::string make_boundary() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("----OrvekPlayer{}", ns < 0 ? 0 : ns);
}

std::string escape_form_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string to_json(const MediaUploadResponse& r) {
  ordered_json j;
  j["filename"] = r.filename;
  j["type"] = r.type;
  j["mediaLastDir"] = r.media_last_dir;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_json(const AttractionUploadResponse& r) {
  ordered_json j;
  j["mediaObjectId"] = r.media_object_id;
  j["type"] = r.type;
  j["name"] = r.name ? ordered_json(*r.name) : ordered_json(nullptr);
  j["filename"] = r.filename;
  j["attractionId"] = r.attraction_id;
  j["durationSec"] = r.duration_sec;
  j["mediaLastDir"] = r.media_last_dir;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Uploader::Uploader(std::string base) : base_(std::move(base)) {}

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string last_component(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The folder step after an upload: failures leave `media_last_dir` as it was.
template <class R>
void record_folder(const Uploader& up, const std::string& path, R& record) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty() || !is_valid_utf8(parent)) return;
  if (auto saved = up.save_media_last_dir(parent)) record.media_last_dir = *saved;
}

}  // namespace

std::expected<MediaUploadResponse, std::string> Uploader::upload_media_file(const std::string& path) const {
  if (!is_regular_file(path)) return std::unexpected("file not found");
  std::string name = last_component(path);
  if (name.empty() || !is_valid_utf8(name)) return std::unexpected("invalid filename");
  const std::string lower = ascii_lower(name);
  if (std::none_of(kMediaExtensions.begin(), kMediaExtensions.end(),
                   [&](std::string_view ext) { return ends_with(lower, ext); })) {
    // The service's own answer for this case, so the page sees the same text either way.
    return std::unexpected(R"({"error":"unsupported file type"})");
  }
  auto file = open_for_upload(path);
  if (!file) return std::unexpected(file.error());
  auto r = send_form(base_ + "/local/media", *file, name);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299) return std::unexpected(failed_answer_text(*r));
  auto record = read_media(r->body);
  if (!record) return std::unexpected("invalid upload response: " + record.error());
  record_folder(*this, path, *record);
  return record;
}

std::expected<AttractionUploadResponse, std::string> Uploader::upload_attraction_file(
    const std::string& path) const {
  if (!is_regular_file(path)) return std::unexpected("file not found");
  std::string name = last_component(path);
  if (name.empty() || !is_valid_utf8(name) || !ends_with(ascii_lower(name), ".attraction")) {
    return std::unexpected("expected .attraction file");
  }
  auto file = open_for_upload(path);
  if (!file) return std::unexpected(file.error());
  auto r = send_form(base_ + "/local/attraction", *file, name);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299) return std::unexpected(failed_answer_text(*r));
  auto record = read_attraction(r->body);
  if (!record) return std::unexpected("invalid upload response: " + record.error());
  record_folder(*this, path, *record);
  return record;
}

std::expected<std::string, std::string> Uploader::save_media_last_dir(const std::string& dir) const {
  json body{{"dir", dir}};
  auto r = http_send({.method = "PUT",
                      .url = base_ + "/local/media-last-dir",
                      .headers = {"Content-Type: application/json"},
                      .body = body.dump(-1, ' ', false, json::error_handler_t::replace)});
  if (!r) return std::unexpected("cannot save media folder: " + r.error());
  if (r->status < 200 || r->status > 299) return std::unexpected(failed_answer_text(*r));
  auto doc = parse_object(r->body);
  if (!doc) return std::unexpected("invalid dir response: " + doc.error());
  RecordReader rr{*doc, {}};
  std::string stored = rr.text("mediaLastDir", true);
  if (!rr.error.empty()) return std::unexpected("invalid dir response: " + rr.error);
  return stored;
}

}  // namespace orvek::display
