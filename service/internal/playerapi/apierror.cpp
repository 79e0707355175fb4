#include "playerapi/apierror.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/text.h"

namespace orvek::playerapi {
namespace {

using base::Lower;
using base::TrimView;

constexpr std::string_view kFallback = "player api error";
constexpr std::string_view kCodeUnavailable = "Код недоступен";
constexpr std::string_view kCodeUnavailableLong =
    "Код недоступен. Получите новый код в личном кабинете Vostrel.";

// The first `limit` bytes of `s` followed by "...", or `s` when it is not longer. The cut moves
// back to the start of a character rather than split one.
std::string Cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back)
    --end;
  return std::string(s.substr(0, end)) + "...";
}

std::string Humanize(std::string_view text) {
  text = TrimView(text);
  if (text.empty()) return std::string(kFallback);
  if (const auto at = text.rfind(": "); at != std::string_view::npos) {
    const std::string_view tail = TrimView(text.substr(at + 2));
    if (!tail.empty() && tail.front() != '{') text = tail;
  }
  if (text == kCodeUnavailable) return std::string(kCodeUnavailableLong);
  return Cut(text, 200);
}

std::string Sanitize(std::string_view body) {
  const std::string lower = Lower(body.substr(0, 16));
  if (lower.starts_with("<!doctype") || lower.starts_with("<html")) {
    constexpr std::string_view kOpen = "<pre class=\"exception_value\">";
    const auto open = body.find(kOpen);
    if (open == std::string_view::npos) return std::string(kFallback);
    const auto start = open + kOpen.size();
    const auto close = body.find("</pre>", start);
    if (close == std::string_view::npos) return std::string(kFallback);
    return std::string(TrimView(body.substr(start, close - start)));
  }
  return Cut(body, 240);
}

// The text an element of a "detail" list yields: a string's trimmed text, or an object's first
// non-blank string among "msg", "message", "detail".
std::string DetailElementText(const nlohmann::json& el) {
  if (el.is_string()) return std::string(TrimView(el.get_ref<const std::string&>()));
  if (el.is_object()) {
    for (const char* key : {"msg", "message", "detail"}) {
      auto it = el.find(key);
      if (it != el.end() && it->is_string()) {
        const std::string_view v = TrimView(it->get_ref<const std::string&>());
        if (!v.empty()) return std::string(v);
      }
    }
  }
  return {};
}

// What an error body is read for: its three members, and of a "detail" list only the first element
// that yields a text, so a long body is never built whole.
using base::JsonShape;
using base::kScalarJson;
const JsonShape kDetailElement{
    .kind = JsonShape::Kind::kObject,
    .members = {{"msg", &kScalarJson}, {"message", &kScalarJson}, {"detail", &kScalarJson}}};
const JsonShape kDetailList{.kind = JsonShape::Kind::kList, .element = &kDetailElement, .stream = 1};
const JsonShape kErrorBody{.kind = JsonShape::Kind::kObject,
                           .members = {{"detail", &kDetailList}, {"message", &kScalarJson}, {"error", &kScalarJson}}};

class DetailSink : public base::JsonListSink {
 public:
  std::string text;  // of the first element that yields one
  bool list = false;

  void Begins(int, bool is_list) override {
    text.clear();
    list = is_list;
  }
  void Element(int, nlohmann::json&& el) override {
    if (text.empty()) text = DetailElementText(el);
  }
};

// The message of a JSON object body, or nothing when the body is not such an object or names no
// message.
std::optional<std::string> FromJSON(std::string_view body) {
  DetailSink details;
  nlohmann::json j;
  try {
    j = base::ParseShaped(body, kErrorBody, details);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  std::string message, error, detail;
  for (auto [key, out] : {std::pair{"message", &message}, std::pair{"error", &error}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("detail"); it != j.end()) {
    if (it->is_string()) detail = std::string(TrimView(it->get_ref<const std::string&>()));
  } else if (details.list) {
    detail = details.text;
  }
  for (const std::string* candidate : {&detail, &message, &error}) {
    if (!candidate->empty()) return Humanize(*candidate);
  }
  return std::nullopt;
}

}  // namespace

std::string APIError::Text() const {
  return message.empty() ? fmt::format("player api error {}", status) : message;
}

base::Error APIError::ToError() const { return base::Error(Text()).WithHttpStatus(status); }

std::optional<APIError> AsAPIError(const base::Error& err) {
  const base::Error* e = &err;
  while (e->cause() && e->cause()->http_status() != 0) e = e->cause();
  if (e->http_status() == 0) return std::nullopt;
  return APIError{e->http_status(), e->message()};
}

bool IsRateLimited(const base::Error& err) { return err.http_status() == 429; }
bool IsUnauthorized(const base::Error& err) { return err.http_status() == 401; }

std::string ParseAPIErrorBody(std::string_view body) {
  const std::string_view trimmed = TrimView(body);
  if (trimmed.empty()) return std::string(kFallback);
  if (auto msg = FromJSON(trimmed)) return *msg;
  return Humanize(Sanitize(trimmed));
}

}  // namespace orvek::playerapi
