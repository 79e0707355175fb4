#include "base/json_stream.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/json.h"

namespace orvek::base {
namespace {

using nlohmann::json;

using Kind = JsonShape::Kind;

const JsonShape* ElementShape(const JsonShape& list) {
  return list.kind == Kind::kList && list.element ? list.element : &kAnyJson;
}

// The shape of member `key`; null: skipped.
const JsonShape* MemberShape(const JsonShape& object, std::string_view key) {
  if (object.kind != Kind::kObject) return &kAnyJson;
  for (const auto& m : object.members) {
    if (m.key == key) return m.shape;
  }
  return object.others;
}

bool Fits(const JsonShape& shape, json::value_t kind) {
  switch (shape.kind) {
    case Kind::kAny:
      return true;
    case Kind::kObject:
      return kind == json::value_t::object;
    case Kind::kList:
      return kind == json::value_t::array;
    case Kind::kScalar:
    case Kind::kText:
      break;
  }
  return false;
}

// The compact text of one container as DumpCompact writes it of the parsed tree (keys sorted at
// every level, a repeated key's last value kept), built from parser events into one text: values
// are written where they stand, and only an object whose keys came out of order is rewritten when
// it closes. No tree is ever built.
class CompactText {
 public:
  explicit CompactText(bool object) { Open(object); }

  void Open(bool object) {
    BeforeValue();
    frames_.push_back({.object = object, .start = text_.size()});
    text_ += object ? '{' : '[';
  }
  void Key(std::string&& key) {
    Frame& f = frames_.back();
    if (!f.members.empty()) text_ += ',';
    f.members.push_back({.key = std::move(key), .at = text_.size()});
    text_ += DumpCompact(json(f.members.back().key));
    text_ += ':';
  }
  void Scalar(json&& v) {
    BeforeValue();
    text_ += DumpCompact(v);
  }
  // True once the outermost container closed; its text is then in Take().
  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    text_ += f.object ? '}' : ']';
    if (f.object) Order(f);
    return frames_.empty();
  }
  std::string Take() { return std::move(text_); }

 private:
  struct Member {
    std::string key;  // decoded
    std::size_t at;   // where its text begins
  };
  struct Frame {
    bool object = false;
    std::size_t start = 0;         // where the container's text begins
    std::size_t elements = 0;      // array: how many so far
    std::vector<Member> members;   // object
  };

  void BeforeValue() {
    if (frames_.empty() || frames_.back().object) return;
    if (frames_.back().elements++ > 0) text_ += ',';
  }

  // Rewrites the object just closed, the last text written, in key order.
  void Order(const Frame& f) {
    const auto& m = f.members;
    bool sorted = true;
    for (std::size_t i = 1; i < m.size() && sorted; ++i) sorted = m[i - 1].key < m[i].key;
    if (sorted) return;
    const std::size_t end = text_.size() - 1;  // the closing brace
    auto text_of = [&](std::size_t i) {
      const std::size_t until = i + 1 < m.size() ? m[i + 1].at - 1 : end;  // before the comma or brace
      return std::string_view(text_).substr(m[i].at, until - m[i].at);
    };
    std::vector<std::size_t> order(m.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m[a].key < m[b].key; });
    std::string out = "{";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && m[order[i + 1]].key == m[order[i]].key) continue;  // the last one holds
      if (out.size() > 1) out += ',';
      out += text_of(order[i]);
    }
    out += '}';
    text_.replace(f.start, std::string::npos, out);
  }

  std::vector<Frame> frames_;
  std::string text_;
};

// Builds a value as nlohmann's own parser does, within a shape: one frame per open container.
class ShapedSax {
 public:
  ShapedSax(const JsonShape& shape, JsonListSink& sink) : root_shape_(shape), sink_(sink) {}

  json Take() { return std::move(root_); }

  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Scalar(v); }
  bool string(json::string_t& v) { return Scalar(std::move(v)); }
  bool binary(json::binary_t& v) { return Scalar(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(json::string_t& k) {
    if (text_) {
      text_->Key(std::move(k));
      return true;
    }
    Frame& f = frames_.back();
    if (!f.value) return true;
    f.member = MemberShape(*f.shape, k);
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { throw ex; }

 private:
  struct Frame {
    json* value = nullptr;             // the container being built; null: skipped or streamed
    const JsonShape* shape = nullptr;  // the container's shape
    bool streamed = false;             // a streamed list: its elements go to the sink
    bool element = false;              // the container is an element of a streamed list
    std::unique_ptr<json> item;        // streamed: the element being built
    std::string key;                   // object: the member being read
    const JsonShape* member = nullptr;  // its shape; null: skipped
  };

  // The shape of the value that comes next; null: skipped.
  const JsonShape* NextShape() const {
    if (frames_.empty()) return &root_shape_;
    const Frame& f = frames_.back();
    if (f.streamed) return ElementShape(*f.shape);
    if (!f.value) return nullptr;
    if (f.value->is_object()) return f.member;
    return ElementShape(*f.shape);
  }

  // Where the next value goes: a new member or element of the innermost container, the element of
  // a streamed list, or the root.
  json* NextSlot() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.streamed) {
      sink_.ElementBegins(f.shape->stream);
      f.item = std::make_unique<json>();
      return f.item.get();
    }
    if (f.value->is_object()) return &(*f.value)[f.key];
    f.value->push_back(nullptr);
    return &f.value->back();
  }

  // A streamed list's place: tells the sink, and drops what an earlier member of the name built.
  void ListPlace(const JsonShape& shape, bool list) {
    if (!frames_.empty() && frames_.back().value && frames_.back().value->is_object())
      frames_.back().value->erase(frames_.back().key);
    sink_.Begins(shape.stream, list);
  }

  bool Scalar(json v) {
    if (text_) {
      text_->Scalar(std::move(v));
      return true;
    }
    const JsonShape* shape = NextShape();
    if (!shape) return true;
    if (shape->stream > 0) ListPlace(*shape, false);
    const bool element = !frames_.empty() && frames_.back().streamed;
    *NextSlot() = std::move(v);
    if (element) Emit(frames_.back());
    return true;
  }

  bool Open(json::value_t kind) {
    if (text_) {
      text_->Open(kind == json::value_t::object);
      return true;
    }
    const JsonShape* shape = NextShape();
    if (!shape) {
      frames_.push_back({});
      return true;
    }
    if (shape->stream > 0) {
      ListPlace(*shape, kind == json::value_t::array);
      if (kind == json::value_t::array) {
        frames_.push_back({.shape = shape, .streamed = true});
        return true;
      }
    }
    if (!Fits(*shape, kind) && shape->otherwise) shape = shape->otherwise;
    if (shape->kind == Kind::kText) {
      text_element_ = !frames_.empty() && frames_.back().streamed;
      text_slot_ = NextSlot();
      text_ = std::make_unique<CompactText>(kind == json::value_t::object);
      return true;
    }
    const bool element = !frames_.empty() && frames_.back().streamed;
    json* slot = NextSlot();
    *slot = json(kind);
    frames_.push_back({.value = Fits(*shape, kind) ? slot : nullptr, .shape = shape, .element = element});
    return true;
  }

  bool Close() {
    if (text_) {
      if (!text_->Close()) return true;
      *text_slot_ = RawJson<json>(text_->Take());
      text_.reset();
      if (text_element_) Emit(frames_.back());
      return true;
    }
    const bool element = frames_.back().element;
    frames_.pop_back();
    if (element) Emit(frames_.back());
    return true;
  }

  void Emit(Frame& list) {
    std::unique_ptr<json> item = std::move(list.item);
    sink_.Element(list.shape->stream, std::move(*item));
  }

  const JsonShape& root_shape_;
  JsonListSink& sink_;
  json root_;
  std::vector<Frame> frames_;
  // A container of a text shape being read: every event goes to it until it closes.
  std::unique_ptr<CompactText> text_;
  json* text_slot_ = nullptr;
  bool text_element_ = false;
};

// A streamed top-level member handed to two callbacks.
class CallbackSink : public JsonListSink {
 public:
  CallbackSink(const std::function<void()>& started, const std::function<void(json&&)>& element)
      : started_(started), element_(element) {}
  void Begins(int, bool list) override {
    if (list) started_();
  }
  void Element(int, json&& element) override { element_(std::move(element)); }

 private:
  const std::function<void()>& started_;
  const std::function<void(json&&)>& element_;
};

}  // namespace

const JsonShape kAnyJson{};
const JsonShape kScalarJson{.kind = Kind::kScalar};
const JsonShape kTextJson{.kind = Kind::kText};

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
  // four spaces.
  while (element) {
    if (auto st = sink("    "); !st) return st;
    if (auto st = DumpIndentedTo(*element, sink, 4); !st) return st;
    element = next();
    if (auto st = sink(element ? ",\n" : "\n"); !st) return st;
  }
  return sink("  ]\n}\n");
}

namespace {

// Where nlohmann's serializer writes: pieces of up to 64 KiB handed to a sink.
class SinkAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(const TextSink& sink) : sink_(sink) {}
  void write_character(char c) override {
    buffer_ += c;
    if (buffer_.size() >= kPiece) Flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    buffer_.append(s, length);
    if (buffer_.size() >= kPiece) Flush();
  }
  // The sink's first error, once everything was handed on.
  Status Finish() {
    Flush();
    return status_;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  void Flush() {
    if (status_ && !buffer_.empty()) status_ = sink_(buffer_);
    buffer_.clear();
  }
  const TextSink& sink_;
  std::string buffer_;
  Status status_;
};

}  // namespace

Status DumpIndentedTo(const nlohmann::ordered_json& value, const TextSink& sink, unsigned indent) {
  auto adapter = std::make_shared<SinkAdapter>(sink);
  if (HoldsRawJson(value)) {
    DumpWithRawJson(
        value, [&](std::string_view piece) { adapter->write_characters(piece.data(), piece.size()); }, 2, indent);
    return adapter->Finish();
  }
  nlohmann::detail::serializer<nlohmann::ordered_json> serializer(adapter, ' ',
                                                                    nlohmann::ordered_json::error_handler_t::replace);
  serializer.dump(value, true, false, 2, indent);
  return adapter->Finish();
}

json ParseShaped(std::string_view text, const JsonShape& shape, JsonListSink& sink) {
  // The same bound as every other parse, before anything is built.
  if (auto st = CheckJsonNesting(text); !st) throw std::runtime_error(st.error().message());
  ShapedSax sax(shape, sink);
  json::sax_parse(text.begin(), text.end(), &sax);
  return sax.Take();
}

json ParseShaped(std::istream& in, const JsonShape& shape, JsonListSink& sink) {
  if (auto st = CheckJsonNesting(in); !st) throw std::runtime_error(st.error().message());
  ShapedSax sax(shape, sink);
  json::sax_parse(in, &sax);
  if (in.bad()) throw std::runtime_error("read: input/output error");
  return sax.Take();
}

Status CheckJson(std::string_view text) {
  // A scalar shape keeps no container's content, and no list streams.
  struct NoSink : JsonListSink {
    void Begins(int, bool) override {}
    void Element(int, json&&) override {}
  } sink;
  try {
    (void)ParseShaped(text, kScalarJson, sink);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("{}", e.what()));
  }
  return {};
}

namespace {

template <class Text>
json WithStreamedArray(Text&& text, std::string_view key, const std::function<void()>& started,
                       const std::function<void(json&&)>& element, const JsonShape& element_shape) {
  const JsonShape list{.kind = Kind::kList, .element = &element_shape, .stream = 1, .otherwise = &kAnyJson};
  const JsonShape document{
      .kind = Kind::kObject, .members = {{key, &list}}, .others = &kAnyJson, .otherwise = &kAnyJson};
  CallbackSink sink(started, element);
  return ParseShaped(text, document, sink);
}

}  // namespace

json ParseWithStreamedArray(std::string_view text, std::string_view key, const std::function<void()>& started,
                            const std::function<void(json&&)>& element, const JsonShape& element_shape) {
  return WithStreamedArray(text, key, started, element, element_shape);
}

json ParseWithStreamedArray(std::istream& in, std::string_view key, const std::function<void()>& started,
                            const std::function<void(json&&)>& element, const JsonShape& element_shape) {
  return WithStreamedArray(in, key, started, element, element_shape);
}

}  // namespace orvek::base
