#include "base/json.h"

namespace orvek::base {
namespace {

template <class Json>
Result<Json> Parse(std::string_view text, int max_nesting) {
  // The parser itself does not recurse, but walks over what it builds do.
  if (auto st = CheckJsonNesting(text, max_nesting); !st) return std::unexpected(st.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("{}", e.what()));
  }
}

}  // namespace

bool JsonNestingScan::Feed(std::string_view piece) {
  if (too_deep_) return false;
  for (char c : piece) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '[':
      case '{':
        if (++depth_ > max_nesting_) {
          too_deep_ = true;
          return false;
        }
        break;
      case ']':
      case '}':
        if (depth_ > 0) --depth_;
        break;
      default:
        break;
    }
  }
  return true;
}

Status CheckJsonNesting(std::string_view text, int max_nesting) {
  if (!JsonNestingScan(max_nesting).Feed(text))
    return std::unexpected(Errorf("json nested deeper than {} levels", max_nesting));
  return {};
}

namespace {

template <class Json>
std::string Dump(const Json& j, int indent) {
  if (!HoldsRawJson(j)) return j.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  DumpWithRawJson(j, [&](std::string_view piece) { out.append(piece); }, indent);
  return out;
}

template <class Json>
bool HoldsRaw(const Json& v) {
  if (RawJsonText(v)) return true;
  if (!v.is_structured()) return false;
  for (const auto& el : v) {
    if (HoldsRaw(el)) return true;
  }
  return false;
}

// nlohmann's own layout: "{}" and "[]" when empty; otherwise one member or element a line, with
// `indent` more spaces than the line the container starts on.
template <class Json>
void DumpRaw(const Json& v, const std::function<void(std::string_view)>& write, int indent, unsigned current) {
  if (auto text = RawJsonText(v)) return write(*text);
  if (!v.is_structured() || v.empty()) return write(v.dump(indent, ' ', false, Json::error_handler_t::replace));
  const bool object = v.is_object();
  const bool pretty = indent >= 0;
  const unsigned inner = current + (pretty ? static_cast<unsigned>(indent) : 0);
  const std::string pad(inner, ' ');
  write(object ? "{" : "[");
  if (pretty) write("\n");
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) write(pretty ? ",\n" : ",");
    first = false;
    if (pretty) write(pad);
    if (object) {
      write(Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace));
      write(pretty ? ": " : ":");
    }
    DumpRaw(*it, write, indent, inner);
  }
  if (pretty) {
    write("\n");
    write(std::string(current, ' '));
  }
  write(object ? "}" : "]");
}

}  // namespace

bool HoldsRawJson(const nlohmann::json& v) { return HoldsRaw(v); }
bool HoldsRawJson(const nlohmann::ordered_json& v) { return HoldsRaw(v); }

void DumpWithRawJson(const nlohmann::json& v, const std::function<void(std::string_view)>& write, int indent,
                     unsigned current) {
  DumpRaw(v, write, indent, current);
}

void DumpWithRawJson(const nlohmann::ordered_json& v, const std::function<void(std::string_view)>& write,
                     int indent, unsigned current) {
  DumpRaw(v, write, indent, current);
}

std::string DumpIndented(const nlohmann::json& j) { return Dump(j, 2) + "\n"; }

std::string DumpIndented(const nlohmann::ordered_json& j) { return Dump(j, 2) + "\n"; }

std::string DumpCompact(const nlohmann::json& j) { return Dump(j, -1); }

std::string DumpCompact(const nlohmann::ordered_json& j) { return Dump(j, -1); }

Status CheckJsonNesting(std::istream& in, int max_nesting) {
  const std::istream::pos_type start = in.tellg();
  JsonNestingScan scan(max_nesting);
  std::string piece(64 * 1024, '\0');
  bool deep = false;
  while (!deep && in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    deep = !scan.Feed(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected(Error("read: input/output error"));
  if (deep) return std::unexpected(Errorf("json nested deeper than {} levels", max_nesting));
  in.clear();
  in.seekg(start);
  return {};
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::istream& in, int max_nesting) {
  if (auto st = CheckJsonNesting(in, max_nesting); !st) return std::unexpected(st.error());
  try {
    return nlohmann::ordered_json::parse(in);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("{}", e.what()));
  }
}

Result<nlohmann::json> ParseJson(std::string_view text, int max_nesting) {
  return Parse<nlohmann::json>(text, max_nesting);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, int max_nesting) {
  return Parse<nlohmann::ordered_json>(text, max_nesting);
}

}  // namespace orvek::base
