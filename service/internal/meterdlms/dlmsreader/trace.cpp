#include "meterdlms/dlmsreader/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/error.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

constexpr std::string_view kFileName = "trace.txt";

std::mutex& TraceMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Trace::Trace(std::filesystem::path dir, uint64_t max_bytes, bool echo)
    : dir_(std::move(dir)), max_bytes_(max_bytes), echo_(echo) {}

std::filesystem::path Trace::path() const { return dir_.empty() ? dir_ : dir_ / kFileName; }

void Trace::Line(std::string_view line) const {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(TraceMutex());
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (dir_.empty()) return;
  const auto file = path();
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && max_bytes_ > 0 && size + text.size() > max_bytes_) {
    auto old = file;
    old += ".1";
    std::filesystem::rename(file, old, ec);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) std::printf("failed to close trace file: %s\n", base::ErrnoText(errno).c_str());
}

}  // namespace orvek::meterdlms::dlmsreader
