#include "commands.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text_util.h"

namespace orvek::display {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> kGranted = {
    "start_window_drag",
    "pick_local_media_file",
    "pick_local_attraction_file",
    "pick_and_upload_local_attraction",
    "upload_local_attraction_from_path",
    "pick_and_upload_local_media",
    "pick_and_upload_local_media_files",
    "upload_local_media_from_path",
    kCoreStartDragging,
};

std::string json_text(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

std::string invalid_arg(std::string_view cmd, std::string_view key, const std::string& why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

// `defaultDir`: absent or null means none; a text is trimmed and an empty one means none.
std::expected<std::optional<std::string>, std::string> read_default_dir(std::string_view cmd,
                                                                        const json& args) {
  auto it = args.find("defaultDir");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        invalid_arg(cmd, "defaultDir", "invalid type: " + type_name(*it) + ", expected a string"));
  }
  std::string dir = trim_space(it->get<std::string>());
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::expected<std::string, std::string> read_path(std::string_view cmd, const json& args) {
  auto it = args.find("path");
  if (it == args.end() || it->is_null()) {
    return std::unexpected(
        invalid_arg(cmd, "path", fmt::format("command {} missing required key path", cmd)));
  }
  if (!it->is_string()) {
    return std::unexpected(
        invalid_arg(cmd, "path", "invalid type: " + type_name(*it) + ", expected a string"));
  }
  return it->get<std::string>();
}

template <class R>
CommandAnswer answer(const std::expected<R, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace

bool is_granted_command(std::string_view name) {
  for (auto g : kGranted)
    if (g == name) return true;
  return false;
}

std::optional<CommandAnswer> dispatch_command(std::string_view name, std::string_view args_json,
                                              CommandDeps& deps) {
  if (!is_granted_command(name)) return std::nullopt;

  if (name == "start_window_drag" || name == kCoreStartDragging) {
    auto r = deps.dragger.start_drag();
    if (!r) return std::unexpected(r.error());
    return CommandAnswer("null");
  }

  json args = args_json.empty() ? json::object() : json::parse(args_json, nullptr, false);
  if (args.is_discarded() || args.is_null()) args = json::object();
  if (!args.is_object())
    return std::unexpected(fmt::format("invalid args for command `{}`: expected an object", name));

  if (name == "upload_local_media_from_path") {
    auto path = read_path(name, args);
    if (!path) return std::unexpected(path.error());
    return answer(deps.uploader.upload_media_file(*path));
  }
  if (name == "upload_local_attraction_from_path") {
    auto path = read_path(name, args);
    if (!path) return std::unexpected(path.error());
    return answer(deps.uploader.upload_attraction_file(*path));
  }

  auto dir = read_default_dir(name, args);
  if (!dir) return std::unexpected(dir.error());
  DialogRequest req;
  req.start_dir = *dir;
  req.kind = (name == "pick_local_attraction_file" || name == "pick_and_upload_local_attraction")
                 ? DialogKind::attraction
                 : DialogKind::media;
  req.multiple = name == "pick_and_upload_local_media_files";
  std::vector<std::string> chosen = deps.dialogs.open(req);

  if (req.multiple) {
    std::string out = "[";
    for (const auto& path : chosen) {
      auto r = deps.uploader.upload_media_file(path);
      // The first failure ends the command; files already sent stay in the library.
      if (!r) return std::unexpected(r.error());
      if (out.size() > 1) out += ',';
      out += to_json(*r);
    }
    return CommandAnswer(out + "]");
  }
  if (chosen.empty()) return CommandAnswer("null");
  const std::string& path = chosen.front();
  if (name == "pick_local_media_file" || name == "pick_local_attraction_file") {
    return CommandAnswer(json_text(make_valid_utf8(path)));
  }
  if (name == "pick_and_upload_local_media") return answer(deps.uploader.upload_media_file(path));
  return answer(deps.uploader.upload_attraction_file(path));
}

}  // namespace orvek::display
