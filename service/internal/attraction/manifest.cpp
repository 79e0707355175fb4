#include "attraction/manifest.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"

namespace orvek::attraction {
namespace {

using base::Errorf;
using base::Quote;
using base::ReadMember;
using nlohmann::ordered_json;

// A whole number as an integer (45, not 45.0), anything else as a double.
ordered_json Number(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

std::string Slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

base::Status ValidatePath(std::string_view path, std::string_view prefix, std::string_view kind) {
  const std::string p = Slashes(path);
  if (p.starts_with("/") || p.find("..") != std::string::npos) {
    return std::unexpected(Errorf("invalid {} path {}", kind, Quote(p)));
  }
  if (!p.starts_with(prefix)) {
    return std::unexpected(Errorf("{} path must be under {}: {}", kind, prefix, Quote(p)));
  }
  return {};
}

}  // namespace

double Manifest::SlotDurationSec() const {
  return timing.slot_duration_sec > 0 ? timing.slot_duration_sec : 60;
}

base::Status ValidateAssetPath(std::string_view path) { return ValidatePath(path, "assets/", "asset"); }
base::Status ValidateScriptPath(std::string_view path) { return ValidatePath(path, "script/", "script"); }

base::Status ValidateManifestPackage(const Manifest& m) {
  if (base::TrimView(m.format) != kFormat)
    return std::unexpected(Errorf("unsupported format {}", Quote(m.format)));
  if (m.format_version != 1) return std::unexpected(Errorf("unsupported formatVersion {}", m.format_version));
  if (base::TrimView(m.id).empty()) return std::unexpected(base::Error("id required"));
  if (base::TrimView(m.name).empty()) return std::unexpected(base::Error("name required"));
  const std::string_view entry = base::TrimView(m.script.entry);
  if (entry.empty()) return std::unexpected(base::Error("script.entry required"));
  if (auto st = ValidateScriptPath(entry); !st) return st;
  if (m.script.api_version != 1) {
    return std::unexpected(Errorf("unsupported script.apiVersion {}", m.script.api_version));
  }
  if (const std::string_view meta = base::TrimView(m.script.meta); !meta.empty()) {
    if (auto st = ValidateScriptPath(meta); !st) return st;
  }
  if (!(m.timing.slot_duration_sec > 0))
    return std::unexpected(base::Error("timing.slotDurationSec required"));
  const std::string_view background = base::TrimView(m.content.background.asset);
  if (background.empty()) return std::unexpected(base::Error("content.background.asset required"));
  const std::string_view type = base::TrimView(m.content.background.type);
  if (type != "video" && type != "image") {
    return std::unexpected(base::Error("content.background.type must be video or image"));
  }
  if (m.assets.empty()) return std::unexpected(base::Error("assets required"));
  std::set<std::string, std::less<>> seen;
  for (const auto& asset : m.assets) {
    const std::string_view path = base::TrimView(asset.path);
    if (path.empty()) return std::unexpected(base::Error("asset path required"));
    if (auto st = ValidateAssetPath(path); !st) return st;
    if (!seen.emplace(path).second) return std::unexpected(Errorf("duplicate asset path {}", Quote(path)));
  }
  if (!seen.contains(background)) {
    return std::unexpected(Errorf("content.background.asset {} not listed in assets", Quote(background)));
  }
  if (m.brand) {
    const std::string_view logo = base::TrimView(m.brand->logo_asset);
    if (!logo.empty() && !seen.contains(logo))
      return std::unexpected(base::Error("brand.logoAsset not listed in assets"));
  }
  return {};
}

base::Status ValidateManifest(const Manifest& m) {
  if (auto st = ValidateManifestPackage(m); !st) return st;
  if (base::TrimView(m.hub.url).empty()) return std::unexpected(base::Error("hub.url required"));
  if (base::TrimView(m.hub.session_id).empty()) return std::unexpected(base::Error("hub.sessionId required"));
  if (base::TrimView(m.hub.controller_url).empty())
    return std::unexpected(base::Error("hub.controllerUrl required"));
  return {};
}

namespace {

base::Status Parse(std::string_view bytes, Manifest& out, base::Status (*validate)(const Manifest&)) {
  out = Manifest{};
  auto decoded = base::DecodeJson<Manifest>(bytes);
  if (!decoded) return std::unexpected(base::Wrap("invalid manifest json", decoded.error()));
  out = std::move(*decoded);
  return validate(out);
}

}  // namespace

base::Status ParseManifestPackageJSON(std::string_view bytes, Manifest& out) {
  return Parse(bytes, out, ValidateManifestPackage);
}

base::Status ParseManifestJSON(std::string_view bytes, Manifest& out) {
  return Parse(bytes, out, ValidateManifest);
}

base::Status LoadManifestFromDir(const std::filesystem::path& dir, Manifest& out) {
  out = Manifest{};
  auto text = base::ReadFile(dir / "manifest.json");
  if (!text) return std::unexpected(text.error());
  return ParseManifestJSON(*text, out);
}

std::string EncodeManifest(const Manifest& m) {
  std::string text = base::DumpIndented(ordered_json(m));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

base::Status SaveManifestToDir(const std::filesystem::path& dir, const Manifest& m) {
  const std::filesystem::path target = dir / "manifest.json";
  const std::string text = EncodeManifest(m);
  // Rewriting an unchanged manifest on every pass would only wear the disk and widen the window in
  // which a power cut could catch it.
  if (auto old = base::ReadFile(target); old && *old == text) return {};
  return base::WriteFileAtomic(target, text, {.mode = 0644});
}

void to_json(ordered_json& j, const Manifest& m) {
  j = ordered_json::object();
  j["format"] = m.format;
  j["formatVersion"] = m.format_version;
  j["id"] = m.id;
  j["name"] = m.name;
  ordered_json script = ordered_json::object();
  script["entry"] = m.script.entry;
  base::PutIfNotEmpty(script, "meta", m.script.meta);
  script["apiVersion"] = m.script.api_version;
  j["script"] = std::move(script);
  j["hub"] = ordered_json{
      {"url", m.hub.url}, {"sessionId", m.hub.session_id}, {"controllerUrl", m.hub.controller_url}};
  ordered_json interaction = ordered_json::object();
  if (m.interaction.stick) interaction["stick"] = true;
  if (!m.interaction.buttons.empty()) interaction["buttons"] = m.interaction.buttons;
  if (!m.interaction.emoji.empty()) interaction["emoji"] = m.interaction.emoji;
  j["interaction"] = std::move(interaction);
  base::PutIfNotEmpty(j, "gameId", m.game_id);
  if (m.scoring) {
    ordered_json s = ordered_json::object();
    base::PutIfNotEmpty(s, "mode", m.scoring->mode);
    s["winThreshold"] = Number(m.scoring->win_threshold);
    if (m.scoring->initial_score != 0) s["initialScore"] = Number(m.scoring->initial_score);
    if (m.scoring->allow_negative) s["allowNegative"] = true;
    j["scoring"] = std::move(s);
  }
  if (m.player) {
    ordered_json p = ordered_json::object();
    base::PutIfNotEmpty(p, "render", m.player->render);
    if (m.player->radius != 0) p["radius"] = Number(m.player->radius);
    base::PutIfNotEmpty(p, "fill", m.player->fill);
    base::PutIfNotEmpty(p, "stroke", m.player->stroke);
    j["player"] = std::move(p);
  }
  if (m.controller) {
    ordered_json theme = ordered_json::object();
    base::PutIfNotEmpty(theme, "stageBackgroundImage", m.controller->theme.stage_background_image);
    base::PutIfNotEmpty(theme, "stageBackgroundColor", m.controller->theme.stage_background_color);
    base::PutIfNotEmpty(theme, "accentColor", m.controller->theme.accent_color);
    j["controller"] = ordered_json{{"theme", std::move(theme)}};
  }
  ordered_json timing = ordered_json::object();
  timing["slotDurationSec"] = Number(m.timing.slot_duration_sec);
  if (m.timing.play_duration_sec != 0) timing["playDurationSec"] = Number(m.timing.play_duration_sec);
  j["timing"] = std::move(timing);
  j["content"] = ordered_json{{"background", ordered_json{{"type", m.content.background.type},
                                                          {"asset", m.content.background.asset}}}};
  if (m.brand) {
    ordered_json b = ordered_json::object();
    base::PutIfNotEmpty(b, "title", m.brand->title);
    base::PutIfNotEmpty(b, "logoAsset", m.brand->logo_asset);
    j["brand"] = std::move(b);
  }
  ordered_json assets = ordered_json::array();
  for (const auto& a : m.assets) {
    ordered_json e = ordered_json::object();
    e["path"] = a.path;
    e["mime"] = a.mime;
    base::PutIfNotEmpty(e, "sha256", a.sha256);
    assets.push_back(std::move(e));
  }
  j["assets"] = std::move(assets);
}

// Found by the JSON library through argument-dependent lookup, so not in an unnamed namespace.
void from_json(const nlohmann::json& j, ScriptRef& s) {
  ReadMember(j, "entry", s.entry);
  ReadMember(j, "meta", s.meta);
  ReadMember(j, "apiVersion", s.api_version);
}
void from_json(const nlohmann::json& j, HubConfig& h) {
  ReadMember(j, "url", h.url);
  ReadMember(j, "sessionId", h.session_id);
  ReadMember(j, "controllerUrl", h.controller_url);
}
void from_json(const nlohmann::json& j, Interaction& i) {
  ReadMember(j, "stick", i.stick);
  ReadMember(j, "buttons", i.buttons);
  ReadMember(j, "emoji", i.emoji);
}
void from_json(const nlohmann::json& j, Scoring& s) {
  ReadMember(j, "mode", s.mode);
  ReadMember(j, "winThreshold", s.win_threshold);
  ReadMember(j, "initialScore", s.initial_score);
  ReadMember(j, "allowNegative", s.allow_negative);
}
void from_json(const nlohmann::json& j, Player& p) {
  ReadMember(j, "render", p.render);
  ReadMember(j, "radius", p.radius);
  ReadMember(j, "fill", p.fill);
  ReadMember(j, "stroke", p.stroke);
}
void from_json(const nlohmann::json& j, ControllerTheme& t) {
  ReadMember(j, "stageBackgroundImage", t.stage_background_image);
  ReadMember(j, "stageBackgroundColor", t.stage_background_color);
  ReadMember(j, "accentColor", t.accent_color);
}
void from_json(const nlohmann::json& j, Controller& c) { ReadMember(j, "theme", c.theme); }
void from_json(const nlohmann::json& j, Timing& t) {
  ReadMember(j, "slotDurationSec", t.slot_duration_sec);
  ReadMember(j, "playDurationSec", t.play_duration_sec);
}
void from_json(const nlohmann::json& j, Background& b) {
  ReadMember(j, "type", b.type);
  ReadMember(j, "asset", b.asset);
}
void from_json(const nlohmann::json& j, Content& c) { ReadMember(j, "background", c.background); }
void from_json(const nlohmann::json& j, Brand& b) {
  ReadMember(j, "title", b.title);
  ReadMember(j, "logoAsset", b.logo_asset);
}
void from_json(const nlohmann::json& j, AssetEntry& a) {
  ReadMember(j, "path", a.path);
  ReadMember(j, "mime", a.mime);
  ReadMember(j, "sha256", a.sha256);
}

namespace {

template <class T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    T value;
    from_json(*it, value);
    out = std::move(value);
  }
}

}  // namespace

void from_json(const nlohmann::json& j, Manifest& m) {
  ReadMember(j, "format", m.format);
  ReadMember(j, "formatVersion", m.format_version);
  ReadMember(j, "id", m.id);
  ReadMember(j, "name", m.name);
  if (auto it = j.find("script"); it != j.end() && !it->is_null()) from_json(*it, m.script);
  if (auto it = j.find("hub"); it != j.end() && !it->is_null()) from_json(*it, m.hub);
  if (auto it = j.find("interaction"); it != j.end() && !it->is_null()) from_json(*it, m.interaction);
  ReadMember(j, "gameId", m.game_id);
  ReadOptional(j, "scoring", m.scoring);
  ReadOptional(j, "player", m.player);
  ReadOptional(j, "controller", m.controller);
  if (auto it = j.find("timing"); it != j.end() && !it->is_null()) from_json(*it, m.timing);
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) from_json(*it, m.content);
  ReadOptional(j, "brand", m.brand);
  if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, "assets must be an array", &*it);
    for (const auto& e : *it) {
      AssetEntry a;
      from_json(e, a);
      m.assets.push_back(std::move(a));
    }
  }
}

}  // namespace orvek::attraction
