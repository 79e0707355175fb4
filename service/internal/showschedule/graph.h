// The show-schedule graph: the cloud's slots as the player keeps them in state/show-schedule.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::showschedule {

// One slot as stored. A slot whose playlist id is blank after trimming never takes part.
struct Slot {
  std::string id;  // breaks ties between equal z
  std::string playlist_id;
  std::string effective_from_date;         // YYYY-MM-DD, first day; blank: no lower bound
  std::string effective_to_date;           // YYYY-MM-DD, last day; blank: no upper bound
  std::string start_time;                  // H:MM or HH:MM, optional :SS
  std::string end_time;                    // same, or 24:00
  std::string recurrence;                  // kept and compared, never evaluated
  std::vector<std::int64_t> days_of_week;  // Monday 0 .. Sunday 6; empty: every day
  std::int64_t z = 0;                      // the higher wins

  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Graph {
  int version = 2;
  std::string source = "graph";
  std::vector<Slot> slots;  // in the order received

  // Structural equality: every field byte for byte, slots and weekdays in order, nothing trimmed.
  friend bool operator==(const Graph&, const Graph&) = default;
};

// One slot in the cloud's form (snake_case keys, all always written).
struct APISlot {
  std::string id;
  std::string playlist_id;
  std::string effective_from_date;
  std::string effective_to_date;
  std::string start_time;
  std::string end_time;
  std::string recurrence;
  std::vector<std::int64_t> days_of_week;
  std::int64_t z = 0;
};

// Version 2, source "graph", and in order every slot whose playlist id is not blank, with its
// text fields trimmed.
Graph GraphFromAPISlots(const std::vector<APISlot>& slots);

// state/show-schedule.json in the data folder.
std::filesystem::path GraphPath();

// Reads and decodes the graph file (empty path: GraphPath()). A missing file, a read error or a
// decode error is returned as it is; nothing is produced then.
base::Result<Graph> LoadGraph(const std::filesystem::path& path = {});

// Writes the graph (empty path: GraphPath()) as JSON indented by two spaces without a trailing
// newline, through path + ".tmp" (mode 0644) moved over the path; version 0 is written as 2. A
// failed move leaves the ".tmp" file with the new content.
base::Status SaveGraph(const Graph& graph, const std::filesystem::path& path = {});

// The file's text for `graph`.
std::string EncodeGraph(const Graph& graph);

void to_json(nlohmann::ordered_json& j, const Slot& slot);
void from_json(const nlohmann::json& j, Slot& slot);
void from_json(const nlohmann::json& j, Graph& graph);
void to_json(nlohmann::ordered_json& j, const APISlot& slot);
void from_json(const nlohmann::json& j, APISlot& slot);

}  // namespace orvek::showschedule
