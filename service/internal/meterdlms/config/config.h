// The meter reader's settings for one meter session: where the serial-to-TCP gateway is, how to
// address and authenticate to the meter, how long to wait for replies, which registers and which
// load profiles to read. The record lives in memory only; the energy meter's driver fills it, calls
// ApplyDefaults and Validate, and hands a copy to the reader for every session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvek::meterdlms::config {

struct GatewaySettings {
  std::string host;
  int port = 0;
};

struct MeterSettings {
  int logical_address = 0;   // the meter's upper HDLC address
  int physical_address = 0;  // the meter's lower HDLC address
  // The association secret: the Low password or the High secret. Never written anywhere.
  std::string password;
  // "None", "Low", "High", "HighMD5", "HighSHA1", "HighGMAC", "HighSHA256", "HighECDSA", any case.
  std::string authentication;
  // "None", "Authentication", "Encryption", "AuthenticationEncryption", any case.
  std::string security;
  // A conformance service the association proposes besides the ones the reader's own requests
  // always need (GET, selective access, block transfer with GET, ACTION under High), e.g. "Get".
  std::string proposed_conformance;
  std::string manufacturer_id;  // three letters, optional
};

struct ClientSettings {
  int address = 0;  // the client's HDLC address
};

struct DlmsSettings {
  int wait_time_ms = 0;  // how long one receive waits for the meter
  std::string trace;     // "OFF", "ERROR", "WARNING", "INFO", "VERBOSE", any case
};

struct ScreenSettings {
  std::string name;                 // the metering point's display name
  double transformation_ratio = 0;  // current-transformer ratio, secondary to primary side
};

struct ProfileConfig {
  bool enabled = false;
  std::string obis;  // "1.0.99.1.0.255"
  std::string title;
  uint32_t last_entries = 0;  // entries read when the caller asks for no other count

  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

// One register to read.
struct ReadTarget {
  std::string obis;
  int attribute = 0;  // 0 means 2, the value
  std::string label;  // the key by which consumers find the reading
  std::string title;
  std::string kind;  // "cumulative", "clock" or "instantaneous": the snapshot group
  std::string unit;
  std::string hint;

  friend bool operator==(const ReadTarget&, const ReadTarget&) = default;
};

struct Config {
  GatewaySettings gateway;
  MeterSettings meter;
  ClientSettings client;
  DlmsSettings dlms;
  ScreenSettings screen;
  ProfileConfig profile;         // monthly billing
  ProfileConfig daily_profile;   // daily billing
  ProfileConfig hourly_profile;  // hourly load
  std::vector<ReadTarget> targets;

  // Fills every default: texts only when empty, integers only when 0; a ratio of 0 or below
  // becomes 1; the daily and hourly profiles are always enabled; an empty target list becomes
  // DefaultTargets(); a target attribute of 0 becomes 2. The monthly profile is left as it is.
  void ApplyDefaults();
  // The first failure of: "gateway.host is required", "gateway.port must be > 0",
  // "meter.logical_address must be > 0", "meter.physical_address must be > 0",
  // "meter.password is required". Names and address ranges are checked when a session is built.
  base::Status Validate() const;
};

// The ten registers a live read takes when the settings name none, as a fresh copy: energy, clock,
// power, frequency, three voltages, three currents.
std::vector<ReadTarget> DefaultTargets();

}  // namespace orvek::meterdlms::config
