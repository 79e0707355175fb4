#include "newspapercache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "base/log.h"
#include "base/safe_join.h"
#include "base/text.h"
#include "cachegc/widget_folder.h"
#include "fieldauth/fieldauth.h"
#include "httpclient/download.h"
#include "httpclient/urlescape.h"
#include "newspapercache/internal.h"
#include "paths/paths.h"
#include "plan/config.h"
#include "telemetry/telemetry.h"

namespace orvek::newspapercache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::mutex& PostsWriteMutex() {
  static std::mutex mu;
  return mu;
}

base::Status SavePosts(std::string_view widget_id, std::string_view bytes) {
  auto dir = WidgetDir(widget_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(base::Errorf("mkdir {}: {}", dir->string(), ec.message()));
  const fs::path target = *dir / "posts.json";
  const fs::path part = *dir / "posts.json.part";
  // The reconcile and the local API may store the same widget at once; they share the part name.
  std::lock_guard lock(PostsWriteMutex());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open", part.string(), errno));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(part.c_str());
      return std::unexpected(base::Error::FromErrno("write", part.string(), err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(base::Error::FromErrno("write", part.string(), err));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    return std::unexpected(base::Error::FromErrno("rename", part.string(), errno));
  }
  return {};
}

// Downloads `url` into `target` unless it is there already, with the cloud event log lines of a
// download.
base::Status DownloadFile(const base::Context& ctx, const httpclient::Client& client, const std::string& url,
                          const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) return {};
  const std::string name = target.filename().string();
  telemetry::EmitLog("INFO", fmt::format("[media:download] start: {}", name));
  httpclient::DownloadRequest req;
  req.url = url;
  req.target = target;
  req.max_bytes = kMaxImageBytes;
  req.skip_if_exists = true;
  req.customize = [url](CURL* h) { fieldauth::ApplyBasicAuth(h, url); };
  auto res = httpclient::DownloadFile(ctx, client, req);
  if (!res) {
    telemetry::EmitLog("ERROR", fmt::format("[media:download] error: {} \u2014 {}", name, res.error()));
    return std::unexpected(res.error());
  }
  if (!res->Ok()) {
    telemetry::EmitLog("ERROR", fmt::format("[media:download] error: {} \u2014 HTTP {}", name, res->status));
    return std::unexpected(base::Errorf("HTTP {}", res->status).WithHttpStatus(res->status));
  }
  if (!res->already_present) telemetry::EmitLog("INFO", fmt::format("[media:download] done: {}", name));
  return {};
}

// The last element of the trimmed name inside `dir`, when that element is one plain file name.
std::optional<fs::path> MediaFilePathIn(const fs::path& dir, std::string_view file_name) {
  std::string name = base::Trim(file_name);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (!base::CheckPathElement(name)) return std::nullopt;
  return dir / name;
}

// Where an image named `name` is downloaded to in `dir`: only a name that is one plain file name as
// it stands (an id carrying a path never is).
std::optional<fs::path> DownloadTarget(const fs::path& dir, const std::string& name) {
  auto target = MediaFilePathIn(dir, name);
  if (!target || target->filename() != name) return std::nullopt;
  return target;
}

const httpclient::Client& ClientOrDefault(const httpclient::Client* client) {
  return client ? *client : DefaultDownloadClient();
}

}  // namespace

base::Result<fs::path> WidgetDir(std::string_view widget_id) {
  auto name = cachegc::WidgetFolderName(widget_id);
  if (!name) return std::unexpected(name.error());
  return base::SafeJoin(paths::NewspaperCacheDir(), {*name});
}

base::Result<fs::path> PostsCachePath(std::string_view widget_id) {
  auto dir = WidgetDir(widget_id);
  if (!dir) return dir;
  return *dir / "posts.json";
}

const httpclient::Client& DefaultDownloadClient() {
  static const httpclient::Client client(httpclient::Options{
      .connect_timeout = std::chrono::seconds(30),
      .stall_timeout = std::chrono::seconds(120),
  });
  return client;
}

Posts FetchAndCache(const base::Context& ctx, const httpclient::Client* download,
                    const playerapi::Client& api, std::string_view player_id, std::string_view widget_id,
                    int size) {
  auto body = api.GetNewspaperPosts(ctx, player_id, widget_id, size);
  if (!body) return Posts{{}, std::unexpected(body.error())};
  return PrepareAndStore(ctx, download, widget_id, *body);
}

namespace {

// Points the media objects of one element of "data" at the service: each is downloaded into the
// widget's folder `dir` unless it is there, and its addresses rewritten when it is.
void PreparePost(const base::Context& ctx, const httpclient::Client& client, const std::string& widget,
                 const fs::path& dir, json& element) {
  if (!element.is_object()) return;
  auto post_it = element.find("post");
  if (post_it == element.end() || !post_it->is_object()) return;
  json& post = *post_it;
  json list = json::array();
  for (const json* media : internal::MediaList(post)) {
    json m = *media;
    bool cloud_http = false;
    const std::string address = internal::ImageAddress(m, &cloud_http);
    if (cloud_http) {
      m["remote_url"] = address;
      m["remoteUrl"] = address;
    }
    if (!address.empty() && !internal::FirstString(m, "id").empty()) {
      const std::string name = internal::MediaFileName(m);
      base::Status st;
      if (auto target = DownloadTarget(dir, name)) {
        st = DownloadFile(ctx, client, address, *target);
      } else {
        st = std::unexpected(base::Errorf("unsafe file name {}", name));
      }
      if (!st) {
        // The post keeps its cloud address, which the page shows the picture from, or it shows
        // the post without one; a later fetch tries the download again.
        base::Logf("newspaper cache: download {}: {}", name, st.error());
      } else {
        const std::string local = MediaURL(widget, name);
        for (const char* key : {"minio_url", "minioUrl", "local_url", "localUrl"}) m[key] = local;
      }
    }
    list.push_back(std::move(m));
  }
  post[post.contains("media_list") ? "media_list" : "mediaList"] = std::move(list);
}

// The compact JSON of `head` with the member "data" set to the array of `data` (the elements'
// compact texts, joined by commas): what DumpCompact writes of the whole object, keys sorted.
std::string CompactWithData(const json& head, std::string_view data) {
  std::string out = "{";
  bool placed = false;
  const auto member = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += key;
    out += ':';
    out += value;
  };
  const auto place_data = [&] {
    member("\"data\"", "[" + std::string(data) + "]");
    placed = true;
  };
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (!placed && it.key() > "data") place_data();
    member(base::DumpCompact(json(it.key())), base::DumpCompact(*it));
  }
  if (!placed) place_data();
  return out + "}";
}

// A widget's folder could not be made: the posts are not stored.
struct NoFolder {
  base::Error error;
};

}  // namespace

Posts PrepareAndStore(const base::Context& ctx, const httpclient::Client* download,
                      std::string_view widget_id, std::string_view bytes) {
  Posts out{std::string(bytes), {}};
  const std::string widget = base::Trim(widget_id);
  if (widget.empty()) return out;
  // Sound before any post is prepared, so nothing is downloaded for posts that are not.
  if (auto st = base::CheckJson(bytes); !st) {
    out.status = std::unexpected(st.error());
    return out;
  }
  // The posts are prepared and encoded one element of "data" at a time, never held whole as a tree.
  // Of an element only the objects the preparing reads or rewrites are built (the element, its
  // post, the media lists and their objects); every other container is kept as its compact text,
  // which is what it is written as again: one post can be the whole reply.
  using Kind = base::JsonShape::Kind;
  static const base::JsonShape kMedia{
      .kind = Kind::kObject, .others = &base::kTextJson, .otherwise = &base::kTextJson};
  static const base::JsonShape kMediaList{
      .kind = Kind::kList, .element = &kMedia, .otherwise = &base::kTextJson};
  static const base::JsonShape kPost{.kind = Kind::kObject,
                                     .members = {{"media_list", &kMediaList}, {"mediaList", &kMediaList}},
                                     .others = &base::kTextJson,
                                     .otherwise = &base::kTextJson};
  static const base::JsonShape kElement{.kind = Kind::kObject,
                                        .members = {{"post", &kPost}},
                                        .others = &base::kTextJson,
                                        .otherwise = &base::kTextJson};
  static const base::JsonShape kData{.kind = Kind::kList, .element = &kElement, .stream = 1};
  static const base::JsonShape kPosts{
      .kind = Kind::kObject, .members = {{"data", &kData}}, .others = &base::kTextJson};
  const httpclient::Client& client = ClientOrDefault(download);
  struct Sink : base::JsonListSink {
    std::function<void()> started;
    std::function<void(json&&)> element;
    bool listed = false;
    void Begins(int, bool list) override {
      listed = list;
      if (list) started();
    }
    void Element(int, json&& e) override { element(std::move(e)); }
  } sink;
  std::string data;
  fs::path folder;
  sink.started = [&] {
    data.clear();
    auto dir = WidgetDir(widget);
    if (!dir) throw NoFolder{dir.error()};
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) throw NoFolder{base::Errorf("mkdir {}: {}", dir->string(), ec.message())};
    folder = std::move(*dir);
  };
  sink.element = [&](json&& element) {
    PreparePost(ctx, client, widget, folder, element);
    if (!data.empty()) data += ',';
    data += base::DumpCompact(element);
  };
  json head;
  try {
    head = base::ParseShaped(bytes, kPosts, sink);
  } catch (const NoFolder& e) {
    out.status = std::unexpected(e.error);
    return out;
  } catch (const std::exception& e) {
    out.status = std::unexpected(base::Errorf("{}", e.what()));
    return out;
  }
  if (!head.is_object()) {
    out.status = std::unexpected(base::Errorf("posts: want a JSON object, got {}", head.type_name()));
    return out;
  }
  if (!sink.listed) {
    out.status = SavePosts(widget, bytes);
    return out;
  }
  std::string encoded = CompactWithData(head, data);
  std::string().swap(data);
  out.status = SavePosts(widget, encoded);
  out.bytes = std::move(encoded);
  return out;
}

bool WidgetReady(std::string_view widget_id) { return LoadCachedPosts(widget_id).has_value(); }

bool WidgetComplete(std::string_view widget_id) {
  auto posts = LoadCachedPosts(widget_id);
  if (!posts) return false;
  auto dir = WidgetDir(widget_id);
  if (!dir) return true;
  bool complete = true;
  const bool read = internal::ForEachMedia(*posts, [&](const json& media) {
    if (!complete || internal::ImageAddress(media).empty() || internal::FirstString(media, "id").empty())
      return;
    // A name that can't be a file of the folder is never downloaded, so nothing waits for it.
    auto target = DownloadTarget(*dir, internal::MediaFileName(media));
    std::error_code ec;
    if (target && !fs::exists(*target, ec)) complete = false;
  });
  return !read || complete;
}

std::optional<std::string> LoadCachedPosts(std::string_view widget_id) {
  if (base::Trim(widget_id).empty()) return std::nullopt;
  auto path = PostsCachePath(widget_id);
  if (!path) return std::nullopt;
  auto text = base::ReadFile(*path);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<base::SysTime> PostsModTime(std::string_view widget_id) {
  auto path = PostsCachePath(widget_id);
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto t = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  return std::chrono::file_clock::to_sys(t);
}

void InvalidateWidget(std::string_view widget_id) {
  if (base::Trim(widget_id).empty()) return;
  auto dir = WidgetDir(widget_id);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

std::optional<fs::path> MediaFilePath(std::string_view widget_id, std::string_view file_name) {
  if (base::Trim(widget_id).empty()) return std::nullopt;
  auto dir = WidgetDir(widget_id);
  if (!dir) return std::nullopt;
  return MediaFilePathIn(*dir, file_name);
}

std::optional<fs::path> EnsureMediaFile(const base::Context& ctx, const httpclient::Client* download,
                                        std::string_view widget_id, std::string_view file_name) {
  auto path = MediaFilePath(widget_id, file_name);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (fs::exists(*path, ec)) return path;
  auto posts = LoadCachedPosts(widget_id);
  if (!posts) return std::nullopt;
  auto address = internal::RemoteURLForMediaFile(*posts, file_name);
  if (!address) return std::nullopt;
  if (auto st = DownloadFile(ctx, ClientOrDefault(download), *address, *path); !st) {
    base::Logf("newspaper cache: redownload {}: {}", file_name, st.error());
    return std::nullopt;
  }
  return path;
}

std::vector<std::string> ReferencedImageFileNames(std::string_view bytes) {
  std::vector<std::string> names;
  if (bytes.empty()) return names;
  std::set<std::string> seen;
  const bool read = internal::ForEachMedia(bytes, [&](const json& media) {
    std::string name;
    for (const char* key : {"local_url", "localUrl", "minio_url", "minioUrl"}) {
      name = internal::FileNameFromMediaURL(internal::FirstString(media, key));
      if (!name.empty()) break;
    }
    if (name.empty()) name = internal::MediaFileName(media);
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  });
  if (!read) names.clear();
  return names;
}

std::string MediaURL(std::string_view widget_id, std::string_view file_name) {
  return fmt::format("/media/newspaper/{}/{}", httpclient::EscapePathSegment(base::Trim(widget_id)),
                     httpclient::EscapePathSegment(file_name));
}

}  // namespace orvek::newspapercache
