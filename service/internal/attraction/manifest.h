// The attraction package format: an interactive game that visitors play from their phones, shipped
// as one ".attraction" zip with a manifest, its scripts and its media. This holds the manifest
// record, its validation, and its loading and saving in an installed package's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::attraction {

inline constexpr std::string_view kFormat = "orvek-attraction";

struct ScriptRef {
  std::string entry;  // path of the main script, under script/
  std::string meta;   // optional second script
  int api_version = 0;

  friend bool operator==(const ScriptRef&, const ScriptRef&) = default;
};

// Filled in by the player on import: where this player's hub and controller page are.
struct HubConfig {
  std::string url;
  std::string session_id;
  std::string controller_url;

  friend bool operator==(const HubConfig&, const HubConfig&) = default;
};

struct Interaction {
  bool stick = false;
  std::vector<std::string> buttons;
  std::vector<std::string> emoji;

  friend bool operator==(const Interaction&, const Interaction&) = default;
};

struct Scoring {
  std::string mode;
  double win_threshold = 0;
  double initial_score = 0;
  bool allow_negative = false;

  friend bool operator==(const Scoring&, const Scoring&) = default;
};

struct Player {
  std::string render;
  double radius = 0;
  std::string fill;
  std::string stroke;

  friend bool operator==(const Player&, const Player&) = default;
};

struct ControllerTheme {
  std::string stage_background_image;
  std::string stage_background_color;
  std::string accent_color;

  friend bool operator==(const ControllerTheme&, const ControllerTheme&) = default;
};

struct Controller {
  ControllerTheme theme;

  friend bool operator==(const Controller&, const Controller&) = default;
};

struct Timing {
  double slot_duration_sec = 0;  // how long the attraction holds the screen
  double play_duration_sec = 0;

  friend bool operator==(const Timing&, const Timing&) = default;
};

struct Background {
  std::string type;  // "video" or "image"
  std::string asset;

  friend bool operator==(const Background&, const Background&) = default;
};

struct Content {
  Background background;

  friend bool operator==(const Content&, const Content&) = default;
};

struct Brand {
  std::string title;
  std::string logo_asset;

  friend bool operator==(const Brand&, const Brand&) = default;
};

struct AssetEntry {
  std::string path;  // under assets/
  std::string mime;
  std::string sha256;  // hexadecimal, any case; optional

  friend bool operator==(const AssetEntry&, const AssetEntry&) = default;
};

// manifest.json. JSON keys in this order: format, formatVersion, id, name, script, hub,
// interaction (always), gameId, scoring, player, controller (each when present), timing, content,
// brand (when present), assets. Empty optional members of nested records are left out.
struct Manifest {
  std::string format;
  int format_version = 0;
  std::string id;
  std::string name;
  ScriptRef script;
  HubConfig hub;
  Interaction interaction;
  std::string game_id;
  std::optional<Scoring> scoring;
  std::optional<Player> player;
  std::optional<Controller> controller;
  Timing timing;
  Content content;
  std::optional<Brand> brand;
  std::vector<AssetEntry> assets;

  // The slot duration when above 0, else 60.
  double SlotDurationSec() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The package rules (format, version, id, name, scripts, timing, background, assets, brand logo),
// first failure wins, with texts such as "unsupported format \"X\"" or "duplicate asset path %q".
base::Status ValidateManifestPackage(const Manifest& m);
// The package rules, then the hub rules ("hub.url required", "hub.sessionId required",
// "hub.controllerUrl required").
base::Status ValidateManifest(const Manifest& m);

// Decodes `bytes` into `out` and validates it with ValidateManifestPackage. A decode error is
// "invalid manifest json: <why>" and leaves `out` empty; a validation error leaves the decoded
// manifest in `out`.
base::Status ParseManifestPackageJSON(std::string_view bytes, Manifest& out);
// The same with ValidateManifest.
base::Status ParseManifestJSON(std::string_view bytes, Manifest& out);

// Reads `dir`/manifest.json and ParseManifestJSON's it. A read error is returned as it is, with
// `out` empty.
base::Status LoadManifestFromDir(const std::filesystem::path& dir, Manifest& out);
// Writes `m` as `dir`/manifest.json, indented by two spaces without a trailing newline, through a
// temporary file and a rename; a file that already holds exactly these bytes is left alone.
base::Status SaveManifestToDir(const std::filesystem::path& dir, const Manifest& m);

// manifest.json's text for `m`.
std::string EncodeManifest(const Manifest& m);

// Path rules, on the path with every "\" turned into "/": no leading "/", no ".." anywhere, and
// under "assets/" (scripts: "script/").
base::Status ValidateAssetPath(std::string_view path);
base::Status ValidateScriptPath(std::string_view path);

void to_json(nlohmann::ordered_json& j, const Manifest& m);
void from_json(const nlohmann::json& j, Manifest& m);

}  // namespace orvek::attraction
