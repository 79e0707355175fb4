// Semantic versions as the feed writes them: "v" optional, MAJOR[.MINOR[.PATCH[-pre][+build]]].
#include <cctype>
#include <optional>
#include <vector>

#include "base/text.h"
#include "updater/feed.h"
#include "version/version.h"

namespace orvek::updater {
namespace {

struct Semver {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;  // empty: a release
};

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// A number without leading zeros at the start of `v`; consumes it.
std::optional<std::string_view> TakeNumber(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
  if (n == 0 || (n > 1 && v[0] == '0')) return std::nullopt;
  std::string_view num = v.substr(0, n);
  v.remove_prefix(n);
  return num;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `numeric_rule`.
std::optional<std::vector<std::string_view>> Identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!IsIdentChar(c)) return std::nullopt;
    }
    if (numeric_rule && IsDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Semver> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Semver s;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  s.major = *major;
  if (v.empty()) {
    s.minor = s.patch = "0";
    return s;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  s.minor = *minor;
  if (v.empty()) {
    s.patch = "0";
    return s;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  s.patch = *patch;
  std::string_view build;
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!Identifiers(build, false)) return std::nullopt;
  }
  if (!v.empty()) {
    if (v[0] != '-') return std::nullopt;
    auto pre = Identifiers(v.substr(1), true);
    if (!pre) return std::nullopt;
    s.pre = std::move(*pre);
  }
  return s;
}

// Numbers of any length, without leading zeros: the longer is larger.
int CompareNumber(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release is above its pre-releases
  }
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = IsDigits(a[i]), bn = IsDigits(b[i]);
    int c = 0;
    if (an && bn) {
      c = CompareNumber(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort first
    } else {
      c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int Compare(const Semver& a, const Semver& b) {
  if (int c = CompareNumber(a.major, b.major)) return c;
  if (int c = CompareNumber(a.minor, b.minor)) return c;
  if (int c = CompareNumber(a.patch, b.patch)) return c;
  return ComparePre(a.pre, b.pre);
}

}  // namespace

bool IsNewerVersion(std::string_view current, std::string_view candidate) {
  const std::string cur = internal::NormalizeSemver(current), cand = internal::NormalizeSemver(candidate);
  if (cur.empty() || cand.empty()) return false;
  return Compare(*Parse(cand), *Parse(cur)) > 0;
}

std::string CurrentVersion() {
  std::string v = base::Trim(version::ProductString());
  std::string lower = v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty() || lower == "unknown") return "0.0.0";
  return v;
}

std::string FormatUpdateMessage(std::string_view text, std::string_view current, std::string_view other) {
  std::string out(text);
  if (!current.empty() && !other.empty()) {
    out += " ";
    out += current;
    out += " → ";
    out += other;
  }
  return out;
}

namespace internal {

std::string NormalizeSemver(std::string_view v) {
  v = base::TrimView(v);
  if (v.empty()) return {};
  std::string s = v.starts_with('v') ? std::string(v) : "v" + std::string(v);
  return Parse(s) ? s : std::string();
}

}  // namespace internal
}  // namespace orvek::updater
