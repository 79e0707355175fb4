// The last step of a snapshot: the meter counts on the secondary side of current transformers, so
// its energy, power and current readings and the profile intervals are turned into primary-side
// kWh, kW and A by the transformation ratio, rounded to three decimals, with the meter's own values
// kept beside them. Voltage and frequency are not converted.
#pragma once

#include <string>

#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/profile.h"
#include "meterdlms/dlmsreader/readings.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

struct ScreenInfo {
  std::string name;  // the settings' screen name, "—" when empty
  double transformation_ratio = 1;
  std::string meter_energy_unit = "Wh";
  std::string note;

  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

struct Snapshot;

// The ratio in use: the settings' ratio, 1 when it is 0 or below.
double TransformRatio(const config::Config& cfg);
ScreenInfo MakeScreenInfo(const config::Config& cfg);
void TransformEnergyPoint(DataPoint& p, double ratio);
void TransformInstantPoint(DataPoint& p, double ratio);
void TransformProfileBlock(ProfileBlock& block, double ratio, const ZonePtr& local);
// Energy columns: not the clock, and ".8." or ".29." in the name.
bool IsEnergyWhColumn(std::string_view obis);
// Sets the screen information and converts every reading and block of the snapshot in place; the
// clock reading is left as it is.
void ApplySnapshotTransform(Snapshot& snapshot, const config::Config& cfg, const ZonePtr& local);

}  // namespace orvek::meterdlms::dlmsreader
