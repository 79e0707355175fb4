// The active plug-in errors: one per (source, code), held in memory, set and cleared by the
// plug-ins and sent with the sync cycle's health report. Starts empty at every service start.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace orvek::plugins::alerts {

// JSON keys: source, code, message, context (left out when empty), at (RFC 3339 UTC, whole
// seconds), level.
struct ActiveError {
  std::string source;   // system name of the plug-in, trimmed
  std::string code;     // trimmed
  std::string message;  // trimmed
  std::string context;  // compact JSON object text; empty when the error has no context
  base::SysTime at{};   // time of the last Set
  std::string level = "ERROR";

  friend bool operator==(const ActiveError&, const ActiveError&) = default;
};

void to_json(nlohmann::ordered_json& j, const ActiveError& error);

// A table of active errors under one read-write lock.
class Table {
 public:
  explicit Table(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // Adds or replaces the error of (source, code) with the trimmed texts, a copy of the context's
  // members (none when `context` is not an object with members) and the current time. Nothing
  // happens when source, code or message is blank.
  void Set(std::string_view source, std::string_view code, std::string_view message,
           const nlohmann::json& context);
  // Removes the error of (source, code); blank arguments, or no such error, change nothing.
  void Clear(std::string_view source, std::string_view code);
  // A copy of every active error, in no fixed order.
  std::vector<ActiveError> Snapshot() const;

 private:
  struct Impl;
  base::Clock& clock_;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

// The process's table.
Table& Default();
void Set(std::string_view source, std::string_view code, std::string_view message,
         const nlohmann::json& context);
void Clear(std::string_view source, std::string_view code);
std::vector<ActiveError> Snapshot();

}  // namespace orvek::plugins::alerts
