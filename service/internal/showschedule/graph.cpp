#include "showschedule/graph.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"

namespace orvek::showschedule {

using base::TrimView;

void to_json(nlohmann::ordered_json& j, const Slot& slot) {
  j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("id", slot.id);
  j["playlistId"] = slot.playlist_id;
  put("effectiveFromDate", slot.effective_from_date);
  put("effectiveToDate", slot.effective_to_date);
  put("startTime", slot.start_time);
  put("endTime", slot.end_time);
  put("recurrence", slot.recurrence);
  if (!slot.days_of_week.empty()) j["daysOfWeek"] = slot.days_of_week;
  j["z"] = slot.z;
}

void from_json(const nlohmann::json& j, Slot& slot) {
  base::ReadMember(j, "id", slot.id);
  base::ReadMember(j, "playlistId", slot.playlist_id);
  base::ReadMember(j, "effectiveFromDate", slot.effective_from_date);
  base::ReadMember(j, "effectiveToDate", slot.effective_to_date);
  base::ReadMember(j, "startTime", slot.start_time);
  base::ReadMember(j, "endTime", slot.end_time);
  base::ReadMember(j, "recurrence", slot.recurrence);
  base::ReadMember(j, "daysOfWeek", slot.days_of_week);
  base::ReadMember(j, "z", slot.z);
}

void from_json(const nlohmann::json& j, Graph& graph) {
  // Missing keys read as empty values, not as the defaults of a new graph.
  graph = Graph{.version = 0, .source = {}, .slots = {}};
  base::ReadMember(j, "version", graph.version);
  base::ReadMember(j, "source", graph.source);
  base::ReadMember(j, "slots", graph.slots);
}

void to_json(nlohmann::ordered_json& j, const APISlot& slot) {
  j = nlohmann::ordered_json{{"id", slot.id},
                             {"playlist_id", slot.playlist_id},
                             {"effective_from_date", slot.effective_from_date},
                             {"effective_to_date", slot.effective_to_date},
                             {"start_time", slot.start_time},
                             {"end_time", slot.end_time},
                             {"recurrence", slot.recurrence},
                             {"days_of_week", slot.days_of_week},
                             {"z", slot.z}};
}

void from_json(const nlohmann::json& j, APISlot& slot) {
  base::ReadMember(j, "id", slot.id);
  base::ReadMember(j, "playlist_id", slot.playlist_id);
  base::ReadMember(j, "effective_from_date", slot.effective_from_date);
  base::ReadMember(j, "effective_to_date", slot.effective_to_date);
  base::ReadMember(j, "start_time", slot.start_time);
  base::ReadMember(j, "end_time", slot.end_time);
  base::ReadMember(j, "recurrence", slot.recurrence);
  base::ReadMember(j, "days_of_week", slot.days_of_week);
  base::ReadMember(j, "z", slot.z);
}

Graph GraphFromAPISlots(const std::vector<APISlot>& slots) {
  Graph graph;
  for (const APISlot& in : slots) {
    std::string playlist(TrimView(in.playlist_id));
    if (playlist.empty()) continue;
    graph.slots.push_back(Slot{
        .id = std::string(TrimView(in.id)),
        .playlist_id = std::move(playlist),
        .effective_from_date = std::string(TrimView(in.effective_from_date)),
        .effective_to_date = std::string(TrimView(in.effective_to_date)),
        .start_time = std::string(TrimView(in.start_time)),
        .end_time = std::string(TrimView(in.end_time)),
        .recurrence = std::string(TrimView(in.recurrence)),
        .days_of_week = in.days_of_week,
        .z = in.z,
    });
  }
  return graph;
}

std::filesystem::path GraphPath() { return paths::StateDir() / "show-schedule.json"; }

base::Result<Graph> LoadGraph(const std::filesystem::path& path) {
  auto text = base::ReadFile(path.empty() ? GraphPath() : path);
  if (!text) return std::unexpected(text.error());
  return base::DecodeJson<Graph>(*text);
}

std::string EncodeGraph(const Graph& graph) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = graph.version == 0 ? 2 : graph.version;
  j["source"] = graph.source;
  j["slots"] = nlohmann::ordered_json::array();
  for (const Slot& slot : graph.slots) j["slots"].push_back(slot);
  std::string text = base::DumpIndented(j);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

base::Status SaveGraph(const Graph& graph, const std::filesystem::path& path) {
  return base::WriteFileAtomic(path.empty() ? GraphPath() : path, EncodeGraph(graph),
                               {.mode = 0644, .dot_tmp_name = true});
}

}  // namespace orvek::showschedule
