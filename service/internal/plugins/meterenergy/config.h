// The energy meter's configuration (the "meter_energy" catalogue entry's `config`) and the two
// readings it produces: a live reading (energy counter, power, frequency, phase voltages and
// currents) and the current day's hourly consumption.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::plugins::meterenergy {

inline constexpr std::string_view kDriverFixture = "fixture";
inline constexpr std::string_view kDriverDLMS = "dlms";

// The live period's bounds: below 1 s means the default, above a day is cut to a day.
inline constexpr std::int64_t kDefaultLiveIntervalSec = 60;
inline constexpr std::int64_t kMaxLiveIntervalSec = 86'400;

struct Config {
  std::string driver = std::string(kDriverFixture);  // blank: "fixture"; otherwise kept as given
  struct {
    std::string host;
    std::int64_t port = 0;
  } gateway;
  struct {
    std::int64_t logical_address = 0;
    std::int64_t physical_address = 0;
    std::string password;
    std::string authentication;
  } meter;
  struct {
    std::int64_t address = 0;
  } client;
  double transformation_ratio = 1;  // not above 0: 1
  struct {
    std::int64_t live_interval_sec = kDefaultLiveIntervalSec;  // below 1: 60
    std::int64_t hourly_interval_sec = 3600;                   // accepted, unused
  } poll;
  struct {
    double min = 0;  // 0 or less: no lower limit
    double max = 0;  // 0 or less: no upper limit
  } voltage;

  // The driver is exactly "fixture" or "dlms" and the gateway has a host and a port.
  bool ValidForRun() const;
  // The live job's period: live_interval_sec within 1 s .. one day, 60 s below 1.
  std::chrono::seconds LiveEvery() const;
};

// No bytes at all: "empty config". "null" is the empty object (every default). Otherwise a JSON
// object whose members have the documented types; other members are ignored.
base::Result<Config> ParseConfig(std::string_view raw);

// A live reading. JSON keys: read_at, meter_clock, transformation_ratio, cumulative_kwh, instant
// {power_kw, frequency_hz, voltage_v, current_a, voltage_phases, current_phases}; a value that was
// not read is left out, an empty value list is written null, an empty phase list is left out.
struct LivePayload {
  std::string read_at;      // RFC 3339, UTC
  std::string meter_clock;  // the meter's clock as text; empty when the meter gave none
  double transformation_ratio = 1;
  // Each absent when its register was not read: no figure stands in for one the meter never gave.
  std::optional<double> cumulative_kwh;
  std::optional<double> power_kw;
  std::optional<double> frequency_hz;
  std::vector<double> voltage_v;  // phases read, in order L1..L3; failed ones left out
  std::vector<double> current_a;
  // The phase ("L1".."L3") of each value above, by the register it was read from. Empty in
  // readings written before them, whose values stand in phase order.
  std::vector<std::string> voltage_phases;
  std::vector<std::string> current_phases;

  friend bool operator==(const LivePayload&, const LivePayload&) = default;
};

struct HourlyInterval {
  std::string hour;  // RFC 3339 with the offset of its own time
  double consumption_wh = 0;
  double consumption_kwh = 0;

  friend bool operator==(const HourlyInterval&, const HourlyInterval&) = default;
};

// One day's hourly consumption. JSON keys: day, read_at, transformation_ratio, intervals,
// day_total_kwh.
struct HourlyPayload {
  std::string day;  // YYYY-MM-DD, local
  std::string read_at;
  double transformation_ratio = 1;
  std::vector<HourlyInterval> intervals;
  double day_total_kwh = 0;

  friend bool operator==(const HourlyPayload&, const HourlyPayload&) = default;
};

void to_json(nlohmann::ordered_json& j, const LivePayload& p);
void from_json(const nlohmann::ordered_json& j, LivePayload& p);
// The phase number (1..3) of value `index` of a list whose phases are `phases`: from its phase
// name, or its place in the list when the reading names none.
std::size_t PhaseNumber(const std::vector<std::string>& phases, std::size_t index);
void to_json(nlohmann::ordered_json& j, const HourlyInterval& i);
void from_json(const nlohmann::ordered_json& j, HourlyInterval& i);
void to_json(nlohmann::ordered_json& j, const HourlyPayload& p);
void from_json(const nlohmann::ordered_json& j, HourlyPayload& p);

// Compact JSON text of a reading, and the reading of such a text.
std::string EncodeLive(const LivePayload& p);
std::string EncodeHourly(const HourlyPayload& p);
base::Result<LivePayload> DecodeLive(std::string_view text);
base::Result<HourlyPayload> DecodeHourly(std::string_view text);

}  // namespace orvek::plugins::meterenergy
