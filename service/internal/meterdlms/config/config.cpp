#include "meterdlms/config/config.h"

namespace orvek::meterdlms::config {
namespace {

void FillText(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

void FillProfile(ProfileConfig& p, const char* obis, const char* title, uint32_t last_entries) {
  p.enabled = true;
  FillText(p.obis, obis);
  FillText(p.title, title);
  if (p.last_entries == 0) p.last_entries = last_entries;
}

}  // namespace

std::vector<ReadTarget> DefaultTargets() {
  return {
      {"1.0.1.8.0.255", 2, "active_import_total", "Активная энергия, сумма", "cumulative", "kWh", ""},
      {"0.0.1.0.0.255", 2, "clock", "Время счётчика", "clock", "", ""},
      {"1.0.1.7.0.255", 2, "active_power_import", "Мощность P+", "instantaneous", "W", ""},
      {"1.0.14.7.0.255", 2, "frequency", "Частота сети", "instantaneous", "Hz", ""},
      {"1.0.32.7.0.255", 2, "voltage_l1", "Напряжение L1", "instantaneous", "V", ""},
      {"1.0.52.7.0.255", 2, "voltage_l2", "Напряжение L2", "instantaneous", "V", ""},
      {"1.0.72.7.0.255", 2, "voltage_l3", "Напряжение L3", "instantaneous", "V", ""},
      {"1.0.31.7.0.255", 2, "current_l1", "Ток L1", "instantaneous", "A", ""},
      {"1.0.51.7.0.255", 2, "current_l2", "Ток L2", "instantaneous", "A", ""},
      {"1.0.71.7.0.255", 2, "current_l3", "Ток L3", "instantaneous", "A", ""},
  };
}

void Config::ApplyDefaults() {
  FillText(meter.authentication, "High");
  FillText(meter.security, "None");
  FillText(meter.proposed_conformance, "Get");
  if (client.address == 0) client.address = 48;
  if (dlms.wait_time_ms == 0) dlms.wait_time_ms = 5000;
  FillText(dlms.trace, "Warning");
  if (!(screen.transformation_ratio > 0)) screen.transformation_ratio = 1;
  FillProfile(hourly_profile, "1.0.99.1.0.255", "Почасовые показания", 28);
  FillProfile(daily_profile, "1.0.98.2.0.255", "Ежесуточные показания", 35);
  if (targets.empty()) targets = DefaultTargets();
  for (auto& t : targets) {
    if (t.attribute == 0) t.attribute = 2;
  }
}

base::Status Config::Validate() const {
  auto fail = [](const char* text) { return std::unexpected(base::Error(text)); };
  if (gateway.host.empty()) return fail("gateway.host is required");
  if (gateway.port <= 0) return fail("gateway.port must be > 0");
  if (meter.logical_address <= 0) return fail("meter.logical_address must be > 0");
  if (meter.physical_address <= 0) return fail("meter.physical_address must be > 0");
  if (meter.password.empty()) return fail("meter.password is required");
  return {};
}

}  // namespace orvek::meterdlms::config
