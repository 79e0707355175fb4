// The meter reader's entry point: one call opens one meter session under the meter lock, reads the
// groups the caller wants (registers, clock, monthly billing profile, daily billing profile of a
// month, hourly load profile of a day), converts the values to primary-side units and returns a
// Snapshot. Item failures stay inside the snapshot; only settings and connection failures (and a
// run that could not get the meter lock) fail the call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "meterdlms/config/config.h"
#include "meterdlms/dlmsreader/profile.h"
#include "meterdlms/dlmsreader/readings.h"
#include "meterdlms/dlmsreader/session.h"
#include "meterdlms/dlmsreader/transform.h"
#include "meterdlms/dlmsreader/zone.h"

namespace orvek::meterdlms::dlmsreader {

struct SnapshotRequest {
  // Among "live", "clock", "profile", "profile_daily", "profile_hourly"; empty wants all.
  std::set<std::string> want;
  // The month of the daily billing block; unset: the month of the meter's time.
  std::optional<Time> month_ref;
  // The day of the hourly block; unset: the day of the meter's time.
  std::optional<Time> day_ref;
  // Only the hours of that day from this one (an hour's start) on: the hourly profile is read back
  // only as far as they need.
  std::optional<Time> hours_from;

  bool wants(const std::string& group) const { return want.empty() || want.contains(group); }
};

// The readings by group; a group is absent when it was not read.
struct SnapshotGroups {
  std::optional<std::vector<DataPoint>> cumulative;     // "live" wanted, target order
  std::optional<std::vector<DataPoint>> instantaneous;  // "live" wanted, target order
  std::optional<DataPoint> clock;                       // a clock target was read
  std::optional<ProfileBlock> profile;
  std::optional<ProfileBlock> profile_daily;
  std::optional<ProfileBlock> profile_hourly;
};

struct Snapshot {
  std::string gateway;        // host:port
  std::string read_at;        // end of the reading, RFC 3339 UTC, whole seconds
  std::string read_at_local;  // the same moment as a dotted date-time in the service's zone
  ScreenInfo screen;
  SnapshotGroups groups;
  std::map<std::string, std::string> notes;  // one note per group name, always all six
};

// The six group notes.
std::map<std::string, std::string> SnapshotNotes();

// Reads one snapshot. `cfg` must have had ApplyDefaults and passed Validate. Waits for the meter
// lock (until `ctx` ends) and blocks for the whole session, which ends by the deadline of `ctx`.
// Errors: every NewSession error unchanged; "connect: ..." for every failure to connect, associate
// or authenticate; "meter lock: ..." when the lock did not come free in time; "dlms panic: ..."
// for an unexpected failure outside the guarded reads. The lock is free again on return.
base::Result<Snapshot> ReadSnapshotRequest(const base::Context& ctx, const SnapshotRequest& req,
                                           config::Config cfg, const Options& options = {});

// The record's JSON form: keys in field order, empty optional fields left out.
void to_json(nlohmann::ordered_json& j, const DataPoint& p);
void to_json(nlohmann::ordered_json& j, const ProfileBlock& b);
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

}  // namespace orvek::meterdlms::dlmsreader
