#include <cctype>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/mime.h"
#include "base/text.h"
#include "newspapercache/internal.h"
#include "plan/config.h"

namespace orvek::newspapercache {
namespace internal {

using base::Trim;
using nlohmann::json;

std::string FirstString(const json& media, const char* a, const char* b) {
  for (const char* key : {a, b}) {
    if (key == nullptr || !media.is_object()) continue;
    auto it = media.find(key);
    if (it == media.end() || it->is_null()) continue;
    std::string v = plan::ValueText(*it);
    if (!v.empty()) return v;
  }
  return {};
}

std::vector<const json*> MediaList(const json& post) {
  const json* list = nullptr;
  if (auto it = post.find("media_list"); it != post.end() && it->is_array()) {
    list = &*it;
  } else if (auto it2 = post.find("mediaList"); it2 != post.end() && it2->is_array()) {
    list = &*it2;
  }
  std::vector<const json*> out;
  if (list == nullptr) return out;
  for (const json& m : *list) {
    if (m.is_object()) out.push_back(&m);
  }
  return out;
}

std::string ImageAddress(const json& media, bool* first_is_http) {
  std::string address = FirstString(media, "minio_url", "minioUrl");
  if (address.empty()) address = FirstString(media, "remote_url", "remoteUrl");
  const bool http = address.starts_with("http://") || address.starts_with("https://");
  if (first_is_http) *first_is_http = http;
  if (address.empty() || http) return address;
  return FirstString(media, "remote_url", "remoteUrl");
}

std::string MediaFileName(const json& media) {
  const std::string id = FirstString(media, "id");
  if (id.empty()) return {};
  std::string ext = base::ExtensionFromMime(FirstString(media, "mime_type", "mimeType"));
  if (ext.empty()) ext = "jpg";
  return id + "." + ext;
}

namespace {

// The last element of a slash-separated path, trailing slashes ignored; "" for an empty path.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path of a URL (scheme and authority dropped, query and fragment cut), or nothing when there
// is none.
std::optional<std::string_view> URLPath(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::string FileNameFromMediaURL(std::string_view url) {
  const std::string u = Trim(url);
  if (u.empty()) return {};
  constexpr std::string_view kLocal = "/media/newspaper/";
  if (u.starts_with(kLocal)) {
    const std::string_view rest = std::string_view(u).substr(kLocal.size());
    if (const auto slash = rest.rfind('/'); slash != std::string_view::npos)
      return std::string(rest.substr(slash + 1));
  }
  if (auto path = URLPath(u)) {
    if (auto unescaped = base::PercentDecode(*path)) {
      std::string name = LastElement(*unescaped);
      if (!name.empty()) return name;
    }
  }
  if (const auto slash = u.rfind('/'); slash != std::string::npos) return u.substr(slash + 1);
  return {};
}

bool ForEachMedia(std::string_view posts, const std::function<void(const json& media)>& each) {
  // Of each element only its post's two media lists are built, and of their objects the members
  // read, a container among them as its compact text.
  using base::JsonShape;
  static const JsonShape kMedia{.kind = JsonShape::Kind::kObject,
                                .members = {{"id", &base::kTextJson},
                                            {"mime_type", &base::kTextJson},
                                            {"mimeType", &base::kTextJson},
                                            {"minio_url", &base::kTextJson},
                                            {"minioUrl", &base::kTextJson},
                                            {"remote_url", &base::kTextJson},
                                            {"remoteUrl", &base::kTextJson},
                                            {"local_url", &base::kTextJson},
                                            {"localUrl", &base::kTextJson}}};
  static const JsonShape kMediaList{.kind = JsonShape::Kind::kList, .element = &kMedia};
  static const JsonShape kPost{.kind = JsonShape::Kind::kObject,
                               .members = {{"media_list", &kMediaList}, {"mediaList", &kMediaList}}};
  static const JsonShape kElement{.kind = JsonShape::Kind::kObject, .members = {{"post", &kPost}}};
  static const JsonShape kData{.kind = JsonShape::Kind::kList, .element = &kElement, .stream = 1};
  static const JsonShape kPosts{.kind = JsonShape::Kind::kObject, .members = {{"data", &kData}}};
  struct Sink : base::JsonListSink {
    const std::function<void(const json&)>& each;
    explicit Sink(const std::function<void(const json&)>& fn) : each(fn) {}
    void Begins(int, bool) override {}
    void Element(int, json&& element) override {
      if (!element.is_object()) return;
      auto post = element.find("post");
      if (post == element.end() || !post->is_object()) return;
      for (const json* media : MediaList(*post)) each(*media);
    }
  } sink(each);
  try {
    (void)base::ParseShaped(posts, kPosts, sink);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::optional<std::string> RemoteURLForMediaFile(std::string_view posts, std::string_view file_name) {
  std::optional<std::string> found;
  const bool read = ForEachMedia(posts, [&](const json& media) {
    if (found || MediaFileName(media) != file_name) return;
    std::string address = FirstString(media, "remote_url", "remoteUrl");
    if (address.empty()) address = FirstString(media, "minio_url", "minioUrl");
    if (address.starts_with("http://") || address.starts_with("https://")) found = std::move(address);
  });
  return read ? found : std::nullopt;
}

}  // namespace internal
}  // namespace orvek::newspapercache
