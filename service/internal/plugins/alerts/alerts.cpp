#include "plugins/alerts/alerts.h"

#include <map>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace orvek::plugins::alerts {
namespace {

using base::TrimView;

}  // namespace

struct Table::Impl {
  mutable std::shared_mutex mu;
  std::map<std::pair<std::string, std::string>, ActiveError> errors;
};

std::shared_ptr<Table::Impl> Table::MakeImpl() { return std::make_shared<Impl>(); }

void Table::Set(std::string_view source, std::string_view code, std::string_view message,
                const nlohmann::json& context) {
  ActiveError e{.source = std::string(TrimView(source)),
                .code = std::string(TrimView(code)),
                .message = std::string(TrimView(message))};
  if (e.source.empty() || e.code.empty() || e.message.empty()) return;
  if (context.is_object() && !context.empty()) e.context = base::DumpCompact(context);
  e.at = clock_.Now();
  std::unique_lock lock(impl_->mu);
  impl_->errors[{e.source, e.code}] = std::move(e);
}

void Table::Clear(std::string_view source, std::string_view code) {
  std::string s(TrimView(source)), c(TrimView(code));
  if (s.empty() || c.empty()) return;
  std::unique_lock lock(impl_->mu);
  impl_->errors.erase({s, c});
}

std::vector<ActiveError> Table::Snapshot() const {
  std::shared_lock lock(impl_->mu);
  std::vector<ActiveError> out;
  out.reserve(impl_->errors.size());
  for (const auto& [key, e] : impl_->errors) out.push_back(e);
  return out;
}

void to_json(nlohmann::ordered_json& j, const ActiveError& e) {
  j = nlohmann::ordered_json::object();
  j["source"] = e.source;
  j["code"] = e.code;
  j["message"] = e.message;
  if (!e.context.empty()) {
    auto context = base::ParseOrderedJson(e.context);
    if (context) j["context"] = std::move(*context);
  }
  j["at"] = base::FormatRFC3339(e.at);
  j["level"] = e.level;
}

Table& Default() {
  static Table* table = new Table();
  return *table;
}

void Set(std::string_view source, std::string_view code, std::string_view message,
         const nlohmann::json& context) {
  Default().Set(source, code, message, context);
}

void Clear(std::string_view source, std::string_view code) { Default().Clear(source, code); }

std::vector<ActiveError> Snapshot() { return Default().Snapshot(); }

}  // namespace orvek::plugins::alerts
