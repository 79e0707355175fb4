#include "plugincatalog/plugincatalog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"
#include "statejson/statejson.h"

namespace orvek::plugins {
namespace {

using base::TrimView;
using nlohmann::json;
using nlohmann::ordered_json;

// A key holding any of these, in any case, holds a secret ("pw" covers "pwd" too).
constexpr std::array<std::string_view, 7> kSecretParts = {"pass", "pw",   "secret",    "token",
                                                          "key",  "auth", "credential"};

// The meter's authentication mechanisms: a key such as "authentication" names one of these, which
// the plug-in page shows, rather than a secret.
constexpr std::array<std::string_view, 8> kAuthenticationLevels = {
    "none", "low", "high", "highmd5", "highsha1", "highgmac", "highsha256", "highecdsa"};

bool HasPart(std::string_view key, bool auth_too) {
  const std::string k = base::Lower(TrimView(key));
  return std::any_of(kSecretParts.begin(), kSecretParts.end(), [&](std::string_view part) {
    return (auth_too || part != "auth") && k.find(part) != std::string::npos;
  });
}

bool SecretKey(std::string_view key) { return HasPart(key, true); }

bool AuthenticationLevel(const json& v) {
  if (!v.is_string()) return false;
  const std::string name = base::Lower(TrimView(v.get_ref<const std::string&>()));
  return std::find(kAuthenticationLevels.begin(), kAuthenticationLevels.end(), name) !=
         kAuthenticationLevels.end();
}

// A member whose value is masked. Only a key that names no secret but the authentication ("auth",
// "authentication") may show a level word; a password is masked whatever it holds, "high" too.
bool SecretMember(std::string_view key, const json& v) {
  return SecretKey(key) && (HasPart(key, false) || !AuthenticationLevel(v));
}

json RedactedValue(const json& v) {
  if (v.is_string() && TrimView(v.get_ref<const std::string&>()).empty()) return "";
  return std::string(kSecretMask);
}

// `name` with its %XX escapes and "+" read, so an escaped secret name is still seen.
std::string QueryName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      out += ' ';
    } else if (name[i] == '%' && i + 2 < name.size() &&
               std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// One address without its "scheme://", to the end of the text or the first blank or quote: its
// user information masked, and the value of every query parameter whose name names a secret
// ("?user=admin&pwd=x" becomes "?user=admin&pwd=<mask>").
std::string MaskAddress(std::string addr) {
  const std::size_t authority_end = std::min(addr.find_first_of("/?#"), addr.size());
  if (const std::size_t at = addr.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
      at != std::string::npos && at < authority_end)
    addr.replace(0, at, kSecretMask);
  const std::size_t query = addr.find('?');
  if (query == std::string::npos) return addr;
  const std::size_t query_end = std::min(addr.find('#', query), addr.size());
  std::string out = addr.substr(0, query + 1);
  std::size_t from = query + 1;
  while (from <= query_end) {
    const std::size_t amp = std::min(addr.find_first_of("&;", from), query_end);
    const std::string_view param = std::string_view(addr).substr(from, amp - from);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && SecretKey(QueryName(param.substr(0, eq)))) {
      out.append(param.substr(0, eq + 1));
      out.append(kSecretMask);
    } else {
      out.append(param);
    }
    if (amp < query_end) out += addr[amp];
    from = amp + 1;
  }
  out.append(addr, query_end);
  return out;
}

// The text with the secrets of every address in it masked (see MaskAddress).
std::string MaskAddressSecrets(std::string text) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string::npos) return text;
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n\"", start), text.size());
    text.replace(start, end - start, MaskAddress(text.substr(start, end - start)));
    // An address may carry another in its query: look on from here.
    from = start;
  }
}

void RedactSecrets(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (SecretMember(it.key(), it.value())) {
        it.value() = RedactedValue(it.value());
      } else {
        RedactSecrets(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) RedactSecrets(e);
  } else if (v.is_string()) {
    v = MaskAddressSecrets(v.get<std::string>());
  }
}

// The configuration text as it goes into an encoding: parsed (key order kept) and written again, so
// white space does not count. Text that does not parse is kept with its blanks outside strings
// removed.
std::string CompactConfig(std::string_view raw) {
  auto parsed = base::ParseOrderedJson(raw);
  if (parsed) return base::DumpCompact(*parsed);
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

base::Result<ordered_json> EntryJson(const Entry& e) {
  ordered_json j = ordered_json::object();
  j["system_name"] = e.system_name;
  if (!e.name.empty()) j["name"] = e.name;
  j["is_active"] = e.is_active;
  j["player_hours_only"] = e.player_hours_only;
  if (TrimView(e.config).empty()) {
    j["config"] = nullptr;
  } else {
    auto config = base::ParseOrderedJson(e.config);
    if (!config) return std::unexpected(base::Wrap("config of " + e.system_name, config.error()));
    j["config"] = std::move(*config);
  }
  return j;
}

ActiveSummary SummaryFromEntry(const Entry& e) {
  return {.system_name = e.system_name,
          .name = e.name.empty() ? DisplayName(e.system_name) : e.name,
          .player_hours_only = e.player_hours_only};
}

}  // namespace

std::string DisplayName(std::string_view system_name) {
  if (system_name == kBrightnessFilter) return "Фильтр яркости";
  if (system_name == kMeterEnergy) return "Учёт энергии";
  return std::string(system_name);
}

namespace {

base::Result<std::vector<Entry>> DecodeSnapshot(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) {
    return std::unexpected(
        base::Errorf("json: cannot unmarshal {} into a list of plug-in entries", parsed->type_name()));
  }
  std::vector<Entry> out;
  try {
    for (const auto& item : *parsed) {
      Entry e;
      if (!item.is_null()) {
        base::ReadMember(item, "system_name", e.system_name);
        base::ReadMember(item, "name", e.name);
        base::ReadMember(item, "is_active", e.is_active);
        base::ReadMember(item, "player_hours_only", e.player_hours_only);
        if (auto it = item.find("config"); it != item.end()) e.config = base::DumpCompact(*it);
      }
      out.push_back(std::move(e));
    }
  } catch (const std::exception& ex) {
    return std::unexpected(base::Errorf("{}", ex.what()));
  }
  return out;
}

// The catalogue's text; nothing for a missing file or one of only blanks.
base::Result<std::optional<std::string>> ReadSnapshotText(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::nullopt;
    return std::unexpected(text.error());
  }
  if (TrimView(*text).empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

base::Result<std::vector<Entry>> LoadSnapshot() {
  auto text = ReadSnapshotText(paths::PluginsStatePath());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<Entry>{};
  return DecodeSnapshot(**text);
}

base::Result<std::vector<Entry>> LoadSnapshotForReplace() {
  const auto path = paths::PluginsStatePath();
  auto text = ReadSnapshotText(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<Entry>{};
  auto entries = DecodeSnapshot(**text);
  if (entries) return entries;
  std::string reason = statejson::CorruptReason(**text);
  // Configurations hold passwords: none of the file's text goes into the reason.
  if (reason.empty()) reason = "json-unmarshal: " + statejson::WithoutReadInput(entries.error().message());
  if (auto st = statejson::Quarantine(path, "plugins.json", reason); !st)
    return std::unexpected(
        base::Wrapf(st.error(), "corrupt plugins.json ({}): quarantine: {}", reason, st.error()));
  return std::vector<Entry>{};
}

base::Status SaveSnapshot(const std::vector<Entry>& entries) {
  if (auto st = paths::EnsureLayout(); !st) return st;
  ordered_json arr = ordered_json::array();
  for (const Entry& e : entries) {
    auto j = EntryJson(e);
    if (!j) return std::unexpected(j.error());
    arr.push_back(std::move(*j));
  }
  return base::WriteFileAtomic(paths::PluginsStatePath(), base::DumpIndented(arr),
                               {.mode = 0600, .dot_tmp_name = true, .rename_attempts = 1});
}

base::Status ClearSnapshot() {
  const auto target = paths::PluginsStatePath();
  bool removed = false;
  for (const auto& file : {target, std::filesystem::path(target.string() + ".tmp")}) {
    std::error_code ec;
    removed |= std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(base::Error::FromErrno("remove", file.string(), ec.value()));
  }
  return removed ? base::SyncDir(target.parent_path()) : base::Status();
}

bool SnapshotsEqual(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Entry& x = a[i];
    const Entry& y = b[i];
    if (x.system_name != y.system_name || x.name != y.name || x.is_active != y.is_active ||
        x.player_hours_only != y.player_hours_only) {
      return false;
    }
    const bool x_null = TrimView(x.config).empty();
    const bool y_null = TrimView(y.config).empty();
    if (CompactConfig(x_null ? "null" : x.config) != CompactConfig(y_null ? "null" : y.config)) return false;
  }
  return true;
}

base::Result<std::vector<ActiveSummary>> ListActive() {
  auto entries = LoadSnapshot();
  if (!entries) return std::unexpected(entries.error());
  std::vector<ActiveSummary> out;
  for (const Entry& e : *entries)
    if (e.is_active) out.push_back(SummaryFromEntry(e));
  return out;
}

base::Result<std::optional<ActiveDetail>> GetActiveDetail(std::string_view system_name) {
  auto entries = LoadSnapshot();
  if (!entries) return std::unexpected(entries.error());
  auto e = Find(*entries, system_name);
  if (!e || !e->is_active) return std::optional<ActiveDetail>{};
  return std::optional<ActiveDetail>(
      ActiveDetail{.summary = SummaryFromEntry(*e), .config = SanitizeConfig(e->config)});
}

std::optional<Entry> Find(const std::vector<Entry>& entries, std::string_view system_name) {
  for (const Entry& e : entries)
    if (e.system_name == system_name) return e;
  return std::nullopt;
}

std::string SanitizeConfig(std::string_view raw) {
  if (raw.empty()) return "{}";
  auto parsed = base::ParseJson(raw);  // objects come back with their keys sorted
  if (!parsed) return "{}";
  RedactSecrets(*parsed);
  return base::DumpCompact(*parsed);
}

void to_json(ordered_json& j, const ActiveSummary& s) {
  j = ordered_json::object();
  j["system_name"] = s.system_name;
  j["name"] = s.name;
  j["player_hours_only"] = s.player_hours_only;
}

void to_json(ordered_json& j, const ActiveDetail& d) {
  to_json(j, d.summary);
  auto config = base::ParseOrderedJson(d.config);
  j["config"] = config ? std::move(*config) : ordered_json::object();
}

}  // namespace orvek::plugins
