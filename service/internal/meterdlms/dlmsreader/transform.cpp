#include "meterdlms/dlmsreader/transform.h"

#include <fmt/format.h>

#include "meterdlms/dlmsreader/snapshot.h"
#include "meterdlms/dlmsreader/timetext.h"
#include "meterdlms/dlmsreader/values.h"

namespace orvek::meterdlms::dlmsreader {
namespace {

// The number of a reading that the transform converts; none for failed or empty readings.
std::optional<double> Convertible(const DataPoint& p) {
  if (!p.error.empty()) return std::nullopt;
  return NumericValue(p.value);
}

std::string Ratio(double r) { return fmt::format("{:.0f}", r); }

}  // namespace

double TransformRatio(const config::Config& cfg) {
  const double r = cfg.screen.transformation_ratio;
  return r > 0 ? r : 1;
}

ScreenInfo MakeScreenInfo(const config::Config& cfg) {
  ScreenInfo s;
  s.name = cfg.screen.name.empty() ? "—" : cfg.screen.name;
  s.transformation_ratio = TransformRatio(cfg);
  const std::string r = Ratio(s.transformation_ratio);
  s.note = s.transformation_ratio == 1
               ? "Показания счётчика (вторичная цепь)"
               : fmt::format("Энергия: Wh × {} → kWh первичной стороны. Мощность: W × {} → kW.", r, r);
  return s;
}

void TransformEnergyPoint(DataPoint& p, double ratio) {
  const auto v = Convertible(p);
  if (!v) return;
  p.meter_value = *v;
  p.meter_unit = "Wh";
  const double k = *v * ratio / 1000;
  p.value = RoundTo(3, k);
  p.unit = "kWh";
  p.value_text = FormatFloat(k);
  if (ratio != 1 && p.hint.empty()) p.hint = fmt::format("счётчик {} Wh × {}", FormatFloat(*v), Ratio(ratio));
}

void TransformInstantPoint(DataPoint& p, double ratio) {
  const auto v = Convertible(p);
  if (!v) return;
  const std::string kind = ClassifyRegisterKind(p.obis, p.cosem_unit);
  const double c = *v * ratio;
  if (kind == "energy") {
    TransformEnergyPoint(p, ratio);
  } else if (kind == "power") {
    p.meter_value = RoundTo(3, *v);
    p.meter_unit = "W";
    p.value = RoundTo(3, c / 1000);
    p.unit = "kW";
    p.value_text = FormatFloat(c / 1000);
    if (ratio != 1) p.hint = fmt::format("счётчик {} W × {}", FormatFloat(*v), Ratio(ratio));
  } else if (kind == "current") {
    p.meter_value = RoundTo(3, *v);
    p.meter_unit = "A";
    p.value = RoundTo(3, c);
    p.unit = "A";
    p.value_text = FormatFloat(c);
    if (ratio != 1) p.hint = fmt::format("счётчик {} A × {}", FormatFloat(*v), Ratio(ratio));
  } else if (kind == "voltage" || kind == "frequency") {
    const char* unit = kind == "voltage" ? "V" : "Hz";
    p.meter_value = RoundTo(3, *v);
    p.meter_unit = unit;
    p.value = RoundTo(3, *v);
    p.unit = unit;
    p.value_text = FormatFloat(*v);
  } else {
    p.meter_value = *v;
    p.meter_unit = p.cosem_unit;
  }
}

bool IsEnergyWhColumn(std::string_view obis) {
  return obis != kClockColumn &&
         (obis.find(".8.") != std::string_view::npos || obis.find(".29.") != std::string_view::npos);
}

void TransformProfileBlock(ProfileBlock& block, double ratio, const ZonePtr& local) {
  const bool hourly = block.profile_kind == "hourly_load";
  const auto display = [&](const std::string& stamp) {
    return hourly ? FormatLoadProfileTimestampDisplay(stamp, local) : FormatProfilePeriodDate(stamp, local);
  };
  for (auto& iv : block.intervals) {
    iv.cumulative_kwh = RoundTo(3, ratio * iv.cumulative_wh / 1000);
    if (iv.consumption_wh) {
      iv.meter_consumption_kwh = RoundTo(3, *iv.consumption_wh / 1000);
      iv.consumption_kwh = RoundTo(3, *iv.consumption_wh * ratio / 1000);
    }
    if (iv.timestamp_display.empty() && !iv.timestamp.empty()) iv.timestamp_display = display(iv.timestamp);
  }
  for (size_t i = 0; i < block.columns.size() && i < block.column_titles.size(); ++i) {
    const std::string& c = block.columns[i];
    if (c == kClockColumn) {
      block.column_titles[i] = "Время записи";
    } else if (IsEnergyWhColumn(c)) {
      block.column_titles[i] = ColumnTitle(c) + ", Wh";
    } else if (c == "1.0.1.6.0.255") {
      block.column_titles[i] = ColumnTitle(c) + ", W";
    }
  }
  const auto clock = std::find(block.columns.begin(), block.columns.end(), kClockColumn);
  if (clock != block.columns.end()) {
    const size_t pos = static_cast<size_t>(clock - block.columns.begin());
    for (auto& row : block.rows) {
      if (pos < row.values.size()) row.values[pos] = display(row.values[pos]);
    }
  }
  if (ratio != 1) block.hint = block.period_hint;
}

void ApplySnapshotTransform(Snapshot& snapshot, const config::Config& cfg, const ZonePtr& local) {
  const double r = TransformRatio(cfg);
  snapshot.screen = MakeScreenInfo(cfg);
  auto& g = snapshot.groups;
  if (g.cumulative) {
    for (auto& p : *g.cumulative) TransformEnergyPoint(p, r);
  }
  if (g.instantaneous) {
    for (auto& p : *g.instantaneous) TransformInstantPoint(p, r);
  }
  for (auto* block : {&g.profile, &g.profile_daily, &g.profile_hourly}) {
    if (*block) TransformProfileBlock(**block, r, local);
  }
}

}  // namespace orvek::meterdlms::dlmsreader
