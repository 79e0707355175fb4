#include "statejson/statejson.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/quote.h"
#include "base/text.h"

namespace orvek::statejson {
namespace {

std::mutex& NoticeMutex() {
  static std::mutex mu;
  return mu;
}

std::string& Notice() {
  static std::string notice;
  return notice;
}

std::mutex& EmitterMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const EventEmitter>& Emitter() {
  static std::shared_ptr<const EventEmitter> emitter;
  return emitter;
}

// Length of the Unicode white-space character at s[i] (UTF-8), or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    case 0xE1:
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
    case 0xE2:
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = SpaceAt(s, i)) i += n;
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeft(s);
  // Trim from the right by rescanning: the data is small and white space rare at the end.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = SpaceAt(s, i)) {
      i += n;
    } else {
      end = ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) end = ++i;
    }
  }
  return s.substr(0, end);
}

std::string Tag(std::string_view label) {
  const std::string lower = base::Lower(label);
  if (lower.find("desired") != std::string::npos) return "desired";
  if (lower.find("plan") != std::string::npos) return "plan";
  return "state";
}

void Emit(std::string_view level, std::string_view message) {
  std::shared_ptr<const EventEmitter> emit;
  {
    std::lock_guard lock(EmitterMutex());
    emit = Emitter();
  }
  if (emit) (*emit)(level, message);
}

}  // namespace

std::string CorruptReason(std::string_view data) {
  if (data.empty()) return "empty";
  if (TrimSpace(data).empty()) return "whitespace-only";
  std::size_t nul = 0;
  for (char c : data) nul += c == '\0' ? 1 : 0;
  if (nul == data.size()) return "all-zero";
  if (nul * 2 >= data.size()) return fmt::format("mostly-zero ({}/{})", nul, data.size());
  if (nul > 0) return "nul-bytes";
  std::string_view rest = TrimLeft(data);
  if (rest.front() != '{' && rest.front() != '[') {
    std::string_view trimmed = TrimSpace(data);
    return "bad-prefix " + base::Quote(trimmed.substr(0, 8));
  }
  return "";
}

std::string CorruptName(const std::filesystem::path& path, base::Clock& clock) {
  using namespace std::chrono;
  const auto now = floor<seconds>(clock.Now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  return fmt::format("{}.corrupt-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path.string(),
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

base::Status Quarantine(const std::filesystem::path& path, std::string_view label, std::string_view reason,
                        base::Clock& clock) {
  struct stat st {};
  const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  const std::string target = CorruptName(path, clock);
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::Error::FromErrno("rename", path.string() + " " + target, errno));
  }
  {
    std::lock_guard lock(NoticeMutex());
    Notice() = fmt::format("corrupt {}, rebuilding", label);
  }
  Emit("ERROR", fmt::format("[{}] corrupt state file quarantined path={} reason={} size={} \xE2\x86\x92 {}",
                            Tag(label), path.string(), reason, size,
                            std::filesystem::path(target).filename().string()));
  return {};
}

base::Result<Loaded> LoadOrQuarantine(const std::filesystem::path& path, std::string_view label,
                                      base::Clock& clock) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return Loaded{};
    return std::unexpected(data.error());
  }
  std::string reason = CorruptReason(*data);
  if (reason.empty()) return Loaded{.data = std::move(*data)};
  if (auto st = Quarantine(path, label, reason, clock); !st) {
    return std::unexpected(
        base::Wrapf(st.error(), "corrupt {} ({}): quarantine: {}", label, reason, st.error()));
  }
  return Loaded{.quarantined = true};
}

base::Status QuarantineUnmarshalError(const std::filesystem::path& path, std::string_view label,
                                      const base::Error& decode_error, base::Clock& clock) {
  if (auto st = Quarantine(path, label, "json-unmarshal: " + decode_error.message(), clock); !st) {
    return std::unexpected(base::Wrapf(decode_error, "{} (quarantine: {})", decode_error, st.error()));
  }
  return {};
}

std::string WithoutReadInput(std::string_view parse_error) {
  return std::string(parse_error.substr(0, parse_error.find("; last read:")));
}

std::string PeekHealNotice() {
  std::lock_guard lock(NoticeMutex());
  return Notice();
}

void ClearHealNotice() {
  std::lock_guard lock(NoticeMutex());
  Notice().clear();
}

void SetEventEmitter(EventEmitter emit) {
  auto next = emit ? std::make_shared<const EventEmitter>(std::move(emit)) : nullptr;
  std::lock_guard lock(EmitterMutex());
  Emitter() = std::move(next);
}

}  // namespace orvek::statejson
