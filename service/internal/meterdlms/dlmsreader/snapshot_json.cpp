#include <nlohmann/json.hpp>

#include "meterdlms/dlmsreader/snapshot.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

using Json = nlohmann::ordered_json;

// Absent values are left out.
void PutValue(Json& j, const char* key, const Value& v) {
  std::visit(
      [&](const auto& x) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) j[key] = x;
      },
      v);
}

void PutText(Json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

void PutNumber(Json& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = *v;
}

Json IntervalJson(const ProfileInterval& iv) {
  Json j;
  j["entry_index"] = iv.entry_index;
  j["timestamp"] = iv.timestamp;
  PutText(j, "timestamp_display", iv.timestamp_display);
  j["meter_cumulative_wh"] = iv.cumulative_wh;
  PutNumber(j, "meter_consumption_wh", iv.consumption_wh);
  PutNumber(j, "meter_consumption_kwh", iv.meter_consumption_kwh);
  j["cumulative_kwh"] = iv.cumulative_kwh;
  PutNumber(j, "consumption_kwh", iv.consumption_kwh);
  return j;
}

}  // namespace

void to_json(Json& j, const DataPoint& p) {
  j = Json::object();
  j["label"] = p.label;
  j["title"] = p.title;
  j["kind"] = p.kind;
  j["unit"] = p.unit;
  PutText(j, "cosem_unit", p.cosem_unit);
  PutText(j, "meter_unit", p.meter_unit);
  j["obis"] = p.obis;
  j["attribute"] = p.attribute;
  PutValue(j, "value", p.value);
  PutValue(j, "meter_value", p.meter_value);
  PutText(j, "value_text", p.value_text);
  PutText(j, "error", p.error);
  PutText(j, "hint", p.hint);
}

void to_json(Json& j, const ProfileBlock& b) {
  j = Json::object();
  j["obis"] = b.obis;
  j["title"] = b.title;
  j["kind"] = b.kind;
  PutText(j, "profile_kind", b.profile_kind);
  PutText(j, "period_hint", b.period_hint);
  PutText(j, "energy_obis", b.energy_obis);
  if (!b.columns.empty()) j["columns"] = b.columns;
  if (!b.column_titles.empty()) j["column_titles"] = b.column_titles;
  if (!b.rows.empty()) {
    Json rows = Json::array();
    for (const auto& r : b.rows) rows.push_back(Json{{"index", r.index}, {"values", r.values}});
    j["rows"] = std::move(rows);
  }
  if (!b.intervals.empty()) {
    Json intervals = Json::array();
    for (const auto& iv : b.intervals) intervals.push_back(IntervalJson(iv));
    j["intervals"] = std::move(intervals);
  }
  if (b.raw_column_count != 0) j["raw_column_count"] = b.raw_column_count;
  if (b.entries_in_use != 0) j["entries_in_use"] = b.entries_in_use;
  PutText(j, "period_ref", b.period_ref);
  PutText(j, "error", b.error);
  j["hint"] = b.hint;
}

void to_json(Json& j, const Snapshot& s) {
  j = Json::object();
  j["gateway"] = s.gateway;
  j["read_at"] = s.read_at;
  j["read_at_local"] = s.read_at_local;
  j["screen"] = Json{{"name", s.screen.name},
                     {"transformation_ratio", s.screen.transformation_ratio},
                     {"meter_energy_unit", s.screen.meter_energy_unit},
                     {"note", s.screen.note}};
  Json groups = Json::object();
  const auto& g = s.groups;
  if (g.clock) groups["clock"] = *g.clock;
  if (g.cumulative) groups["cumulative"] = *g.cumulative;
  if (g.instantaneous) groups["instantaneous"] = *g.instantaneous;
  if (g.profile) groups["profile"] = *g.profile;
  if (g.profile_daily) groups["profile_daily"] = *g.profile_daily;
  if (g.profile_hourly) groups["profile_hourly"] = *g.profile_hourly;
  j["groups"] = std::move(groups);
  j["notes"] = s.notes;
}

}  // namespace orvek::meterdlms::dlmsreader
