#include "playerapi/logentry.h"

#include "base/json.h"

namespace orvek::playerapi {
namespace {

template <class Json>
void ReadEntry(const Json& j, LogEntry& e) {
  e = LogEntry{};
  base::ReadMember(j, "occurredAt", e.occurred_at);
  base::ReadMember(j, "level", e.level);
  base::ReadMember(j, "message", e.message);
  base::ReadMember(j, "application", e.application);
  base::ReadMember(j, "environment", e.environment);
  auto it = j.find("metadata");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Json::type_error::create(302, "metadata must be an object", &*it);
    for (const auto& [key, value] : it->items()) e.metadata[key] = value.template get<std::string>();
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LogEntry& e) {
  j = nlohmann::ordered_json::object();
  if (!e.occurred_at.empty()) j["occurredAt"] = e.occurred_at;
  j["level"] = e.level;
  j["message"] = e.message;
  j["application"] = e.application;
  j["environment"] = e.environment;
  if (!e.metadata.empty()) {
    auto& meta = j["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : e.metadata) meta[key] = value;  // std::map: sorted
  }
}

void from_json(const nlohmann::ordered_json& j, LogEntry& e) { ReadEntry(j, e); }
void from_json(const nlohmann::json& j, LogEntry& e) { ReadEntry(j, e); }

std::string EncodeLogEntry(const LogEntry& e) { return base::DumpCompact(nlohmann::ordered_json(e)); }

base::Result<LogEntry> DecodeLogEntry(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return parsed->get<LogEntry>();
  } catch (const std::exception& ex) {
    return std::unexpected(base::Errorf("{}", ex.what()));
  }
}

}  // namespace orvek::playerapi
