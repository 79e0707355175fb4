#include "base/json_stream.h"

#include <stdexcept>

#include "base/json.h"

namespace orvek::base {
namespace {

using nlohmann::json;

// Builds the tree of the document as nlohmann's own parser does, but builds each element of the
// streamed array as a tree of its own and hands it on when complete.
class StreamingSax {
 public:
  StreamingSax(std::string_view key, const std::function<void()>& started,
               const std::function<void(json&&)>& element)
      : key_(key), started_(started), element_(element) {}

  json Take() { return std::move(root_); }

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(json::number_integer_t v) { return Put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Put(v); }
  bool string(json::string_t& v) { return Put(std::move(v)); }
  bool binary(json::binary_t& v) { return Put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool end_object() { return Close(); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool start_array(std::size_t) {
    if (!streaming_ && stack_.size() == 1 && stack_.back()->is_object() && pending_key_ == key_) {
      // A later member of the same name wins, as in a whole parse.
      stack_.back()->erase(pending_key_);
      streaming_ = true;
      started_();
      return true;
    }
    return Open(json::array());
  }
  bool end_array() {
    if (streaming_ && stack_.size() == 1) {
      streaming_ = false;
      return true;
    }
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { throw ex; }

 private:
  // Where a new value goes: the root, the current element of the streamed array, or a member or
  // element of the innermost open container.
  json* Slot() {
    if (stack_.empty()) return &root_;
    if (streaming_ && stack_.size() == 1) return &item_;
    json& parent = *stack_.back();
    if (parent.is_object()) return &parent[pending_key_];
    parent.push_back(nullptr);
    return &parent.back();
  }

  bool Put(json v) {
    json* slot = Slot();
    *slot = std::move(v);
    if (slot == &item_) Emit();
    return true;
  }

  bool Open(json v) {
    json* slot = Slot();
    *slot = std::move(v);
    stack_.push_back(slot);
    return true;
  }

  bool Close() {
    json* done = stack_.back();
    stack_.pop_back();
    if (done == &item_) Emit();
    return true;
  }

  void Emit() {
    element_(std::move(item_));
    item_ = json();
  }

  std::string_view key_;
  const std::function<void()>& started_;
  const std::function<void(json&&)>& element_;
  json root_;
  json item_;
  std::vector<json*> stack_;
  std::string pending_key_;
  bool streaming_ = false;
};

}  // namespace

Status DumpIndentedWithElements(const nlohmann::ordered_json& head, bool present,
                                const std::function<std::optional<nlohmann::ordered_json>()>& next,
                                const TextSink& sink) {
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string text = head.dump(2, ' ', false, kReplace);
  if (!present) return sink(text + "\n");
  constexpr std::string_view kNullTail = "null\n}";
  text.resize(text.size() - kNullTail.size());
  std::optional<nlohmann::ordered_json> element = next();
  if (!element) return sink(text + "[]\n}\n");
  text += "[\n";
  if (auto st = sink(text); !st) return st;
  // The elements sit two levels deep: each line of an element's own indented text moves right by
  // four spaces. Strings never hold a raw line break, so every '\n' is one between lines.
  std::string chunk;
  while (element) {
    const std::string one = element->dump(2, ' ', false, kReplace);
    element = next();
    chunk.assign("    ");
    for (char c : one) {
      chunk += c;
      if (c == '\n') chunk += "    ";
    }
    chunk += element ? ",\n" : "\n";
    if (auto st = sink(chunk); !st) return st;
  }
  return sink("  ]\n}\n");
}

json ParseWithStreamedArray(std::string_view text, std::string_view key, const std::function<void()>& started,
                            const std::function<void(json&&)>& element) {
  // These files are written from cloud data: the same bound as every other parse, before any walk.
  if (!JsonNestingScan(kMaxJsonNesting).Feed(text))
    throw std::runtime_error(fmt::format("json nested deeper than {} levels", kMaxJsonNesting));
  StreamingSax sax(key, started, element);
  json::sax_parse(text.begin(), text.end(), &sax);
  return sax.Take();
}

}  // namespace orvek::base
