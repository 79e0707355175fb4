#include "plugins/meterenergy/config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvek::plugins::meterenergy {
namespace {

using ojson = nlohmann::ordered_json;

// The member `key` of `j` as an object, or null when absent or null.
const ojson* Child(const ojson& j, const char* key) {
  if (!j.is_object())
    throw ojson::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object())
    throw ojson::type_error::create(
        302, std::string(key) + ": type must be object, but is " + it->type_name(), &*it);
  return &*it;
}

void WriteIfRead(ojson& j, const char* key, const std::optional<double>& value) {
  if (value) j[key] = *value;
}

// A member that is absent or null was not read.
void ReadIfThere(const ojson& j, const char* key, std::optional<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  double v = 0;
  it->get_to(v);
  out = v;
}

void WriteList(ojson& j, const char* key, const std::vector<double>& values) {
  if (values.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = values;
  }
}

}  // namespace

bool Config::ValidForRun() const {
  return (driver == kDriverFixture || driver == kDriverDLMS) && !base::TrimView(gateway.host).empty() &&
         gateway.port > 0;
}

std::chrono::seconds Config::LiveEvery() const {
  if (poll.live_interval_sec < 1) return std::chrono::seconds(kDefaultLiveIntervalSec);
  return std::chrono::seconds(std::min(poll.live_interval_sec, kMaxLiveIntervalSec));
}

base::Result<Config> ParseConfig(std::string_view raw) {
  if (raw.empty()) return std::unexpected(base::Error("empty config"));
  auto parsed = base::ParseOrderedJson(raw);
  if (!parsed) return std::unexpected(parsed.error());
  Config c;
  c.driver.clear();
  if (parsed->is_null()) *parsed = ojson::object();
  try {
    const ojson& j = *parsed;
    base::ReadMember(j, "driver", c.driver);
    if (const ojson* g = Child(j, "gateway")) {
      base::ReadMember(*g, "host", c.gateway.host);
      base::ReadMember(*g, "port", c.gateway.port);
    }
    if (const ojson* m = Child(j, "meter")) {
      base::ReadMember(*m, "logical_address", c.meter.logical_address);
      base::ReadMember(*m, "physical_address", c.meter.physical_address);
      base::ReadMember(*m, "password", c.meter.password);
      base::ReadMember(*m, "authentication", c.meter.authentication);
    }
    if (const ojson* cl = Child(j, "client")) base::ReadMember(*cl, "address", c.client.address);
    base::ReadMember(j, "transformation_ratio", c.transformation_ratio);
    if (const ojson* p = Child(j, "poll")) {
      base::ReadMember(*p, "live_interval_sec", c.poll.live_interval_sec);
      base::ReadMember(*p, "hourly_interval_sec", c.poll.hourly_interval_sec);
    }
    if (const ojson* a = Child(j, "alerts")) {
      if (const ojson* v = Child(*a, "voltage_v")) {
        base::ReadMember(*v, "min", c.voltage.min);
        base::ReadMember(*v, "max", c.voltage.max);
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
  if (base::TrimView(c.driver).empty()) c.driver = std::string(kDriverFixture);
  if (!(c.transformation_ratio > 0)) c.transformation_ratio = 1;
  if (c.poll.live_interval_sec <= 0) c.poll.live_interval_sec = kDefaultLiveIntervalSec;
  if (c.poll.hourly_interval_sec <= 0) c.poll.hourly_interval_sec = 3600;
  return c;
}

void to_json(ojson& j, const LivePayload& p) {
  j = ojson::object();
  j["read_at"] = p.read_at;
  base::PutIfNotEmpty(j, "meter_clock", p.meter_clock);  // left out when the meter gave none
  j["transformation_ratio"] = p.transformation_ratio;
  WriteIfRead(j, "cumulative_kwh", p.cumulative_kwh);
  ojson instant = ojson::object();
  WriteIfRead(instant, "power_kw", p.power_kw);
  WriteIfRead(instant, "frequency_hz", p.frequency_hz);
  WriteList(instant, "voltage_v", p.voltage_v);
  WriteList(instant, "current_a", p.current_a);
  // Which phase each value came from; left out with an empty list, as in readings before them.
  if (!p.voltage_phases.empty()) instant["voltage_phases"] = p.voltage_phases;
  if (!p.current_phases.empty()) instant["current_phases"] = p.current_phases;
  j["instant"] = std::move(instant);
}

void from_json(const ojson& j, LivePayload& p) {
  base::ReadMember(j, "read_at", p.read_at);
  base::ReadMember(j, "meter_clock", p.meter_clock);
  base::ReadMember(j, "transformation_ratio", p.transformation_ratio);
  ReadIfThere(j, "cumulative_kwh", p.cumulative_kwh);
  if (const ojson* i = Child(j, "instant")) {
    ReadIfThere(*i, "power_kw", p.power_kw);
    ReadIfThere(*i, "frequency_hz", p.frequency_hz);
    base::ReadMember(*i, "voltage_v", p.voltage_v);
    base::ReadMember(*i, "current_a", p.current_a);
    base::ReadMember(*i, "voltage_phases", p.voltage_phases);
    base::ReadMember(*i, "current_phases", p.current_phases);
  }
}

void to_json(ojson& j, const HourlyInterval& i) {
  j = ojson{{"hour", i.hour}, {"consumption_wh", i.consumption_wh}, {"consumption_kwh", i.consumption_kwh}};
}

void from_json(const ojson& j, HourlyInterval& i) {
  base::ReadMember(j, "hour", i.hour);
  base::ReadMember(j, "consumption_wh", i.consumption_wh);
  base::ReadMember(j, "consumption_kwh", i.consumption_kwh);
}

void to_json(ojson& j, const HourlyPayload& p) {
  j = ojson::object();
  j["day"] = p.day;
  j["read_at"] = p.read_at;
  j["transformation_ratio"] = p.transformation_ratio;
  j["intervals"] = ojson::array();
  for (const auto& i : p.intervals) j["intervals"].push_back(i);
  j["day_total_kwh"] = p.day_total_kwh;
}

void from_json(const ojson& j, HourlyPayload& p) {
  base::ReadMember(j, "day", p.day);
  base::ReadMember(j, "read_at", p.read_at);
  base::ReadMember(j, "transformation_ratio", p.transformation_ratio);
  base::ReadMember(j, "intervals", p.intervals);
  base::ReadMember(j, "day_total_kwh", p.day_total_kwh);
}

std::size_t PhaseNumber(const std::vector<std::string>& phases, std::size_t index) {
  if (index < phases.size()) {
    const std::string& name = phases[index];
    if (name.size() == 2 && name[0] == 'L' && name[1] >= '1' && name[1] <= '9')
      return static_cast<std::size_t>(name[1] - '0');
  }
  return index + 1;
}

std::string EncodeLive(const LivePayload& p) { return base::DumpCompact(ojson(p)); }
std::string EncodeHourly(const HourlyPayload& p) { return base::DumpCompact(ojson(p)); }

namespace {
template <class T>
base::Result<T> Decode(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return parsed->template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{}", e.what()));
  }
}
}  // namespace

base::Result<LivePayload> DecodeLive(std::string_view text) { return Decode<LivePayload>(text); }
base::Result<HourlyPayload> DecodeHourly(std::string_view text) { return Decode<HourlyPayload>(text); }

}  // namespace orvek::plugins::meterenergy
