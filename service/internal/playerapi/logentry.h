// One cloud event log record as it is buffered and uploaded. Kept apart from the client so the
// cloud event log can hold records without linking the HTTP client.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvek::playerapi {

// JSON keys in this order: occurredAt (left out when empty), level, message, application,
// environment, metadata (left out when empty; keys sorted).
struct LogEntry {
  std::string occurred_at;  // RFC 3339
  std::string level;
  std::string message;
  std::string application;
  std::string environment;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

void to_json(nlohmann::ordered_json& j, const LogEntry& e);
// Strict: every member present must have its stated type (texts; metadata an object of texts).
void from_json(const nlohmann::ordered_json& j, LogEntry& e);
void from_json(const nlohmann::json& j, LogEntry& e);

// The entry's compact JSON line (no newline). Never fails: text that is not UTF-8 is replaced.
std::string EncodeLogEntry(const LogEntry& e);
base::Result<LogEntry> DecodeLogEntry(std::string_view text);

}  // namespace orvek::playerapi
