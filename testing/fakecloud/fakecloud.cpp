#include "fakecloud/fakecloud.h"

#include <httplib.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "fakecloud/hub_socket.h"

namespace orvek::fakecloud {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

RecordedRequest FromHttplib(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The raw target, so tests see the path exactly as the client encoded it.
  const auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    r.has_query = true;
    r.query = req.target.substr(q + 1);
  }
  for (const auto& [name, value] : req.headers) {
    // Added by the server itself, not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(name, value);
  }
  r.at = std::chrono::system_clock::now();
  return r;
}

void Answer(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
}

}  // namespace

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::optional<std::string> Gunzip(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return std::nullopt;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}
FakeCloud::FakeCloud(Options options) : options_(std::move(options)) {}
FakeCloud::~FakeCloud() { Stop(); }

bool FakeCloud::Start() {
  if (!options_.tls_cert.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
    if (!server_->is_valid()) return false;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = FromHttplib(req);
    r.body = req.body;
    Serve(std::move(r), [&](const Reply& reply) { reply.endless ? AnswerEndless(res, reply) : Answer(res, reply); });
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    RecordedRequest r = FromHttplib(req);
    const auto start = std::chrono::steady_clock::now();
    std::size_t read = 0;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            r.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            r.parts.back().content.append(data, n);
            PaceRead(start, read += n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        r.body.append(data, n);
        PaceRead(start, read += n);
        return true;
      });
    }
    Serve(std::move(r), [&](const Reply& reply) { reply.endless ? AnswerEndless(res, reply) : Answer(res, reply); });
  };
  server_->Get(".*", plain);
  server_->Delete(".*", plain);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->set_payload_max_length(256u << 20);

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) return false;
    port_ = options_.port;
  }
  if (options_.hub_socket) {
    socket_ = std::make_unique<HubSocket>();
    if (!socket_->Start()) return false;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so don't hand out a server that can't stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void FakeCloud::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  if (socket_) socket_->Stop();
}

std::string FakeCloud::BaseURL() const {
  return (options_.tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}
std::string FakeCloud::PlayerAPIBase() const { return BaseURL() + options_.prefix; }
std::string FakeCloud::Api(std::string_view path) const { return options_.prefix + std::string(path); }

void FakeCloud::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeCloud::SetReadRate(std::size_t bytes_per_second) {
  std::lock_guard lock(mu_);
  read_rate_ = bytes_per_second;
}

void FakeCloud::PaceRead(std::chrono::steady_clock::time_point start, std::size_t total) {
  std::unique_lock lock(mu_);
  if (read_rate_ == 0) return;
  const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(
                               static_cast<double>(total) * 1e6 / static_cast<double>(read_rate_)));
  cv_.wait_until(lock, due, [this] { return stopping_; });
}

void FakeCloud::AnswerEndless(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  const std::string piece = reply.body.empty() ? std::string(1, ' ') : reply.body;
  res.set_chunked_content_provider(
      reply.content_type,
      [this, piece, pace = reply.pace, first = true](size_t, httplib::DataSink& sink) mutable {
        if (!first && pace.count() > 0) Wait(pace);
        first = false;
        {
          std::lock_guard lock(mu_);
          if (stopping_) return false;
        }
        return sink.write(piece.data(), piece.size());
      },
      [this](bool) {
        std::lock_guard lock(mu_);
        ++endless_ended_;
      });
}

void FakeCloud::Serve(RecordedRequest req, const std::function<void(const Reply&)>& answer) {
  if (req.path.starts_with("/__control/")) {
    answer(
        ControlRoutes(req).value_or(Reply{.status = 404, .body = "{\"error\":\"no such control route\"}"}));
    return;
  }
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    journal_.push_back(req);
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(req);

  std::optional<Reply> reply = TakeScript(req);
  if (!reply) {
    std::vector<std::pair<std::string, Handler>> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = handlers_;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend() && !reply; ++it) {
      if (req.path.starts_with(it->first)) reply = it->second(req);
    }
  }
  if (!reply) reply = HubRoutes(req);
  if (!reply) reply = PlayerRoutes(req);
  if (!reply) reply = Reply{.status = 404, .body = "{\"detail\":\"Not found.\"}"};
  if (reply->delay.count() > 0) Wait(reply->delay);
  answer(*reply);
}

std::optional<Reply> FakeCloud::TakeScript(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  for (const auto& key :
       {std::pair{req.method, req.path}, std::pair{req.method, std::string("*")},
        std::pair{std::string("*"), req.path}, std::pair{std::string("*"), std::string("*")}}) {
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.empty()) continue;
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  return std::nullopt;
}

std::vector<RecordedRequest> FakeCloud::Requests() const {
  std::lock_guard lock(mu_);
  return journal_;
}

std::vector<RecordedRequest> FakeCloud::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : journal_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeCloud::RequestCount() const {
  std::lock_guard lock(mu_);
  return journal_.size();
}

void FakeCloud::ClearJournal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

bool FakeCloud::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return journal_.size() >= n; });
}

void FakeCloud::Script(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[{std::move(method), std::move(path)}];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void FakeCloud::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeCloud::SetRequestHook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeCloud::AddHandler(std::string path_prefix, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_.emplace_back(std::move(path_prefix), std::move(handler));
}

void FakeCloud::ServeFolder(std::string url_prefix, std::filesystem::path folder) {
  AddHandler(url_prefix,
             [url_prefix, folder = std::move(folder)](const RecordedRequest& req) -> std::optional<Reply> {
               if (req.method != "GET") return std::nullopt;
               const Reply missing{.status = 404, .body = "not found", .content_type = "text/plain"};
               const std::string name = req.path.substr(url_prefix.size());
               if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                 return missing;
               const std::filesystem::path file = folder / name;
               std::error_code ec;
               if (!std::filesystem::is_regular_file(file, ec)) return missing;
               std::ifstream in(file, std::ios::binary);
               std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
               if (in.bad()) return Reply{.status = 500, .body = "unreadable", .content_type = "text/plain"};
               const std::string ext = file.extension().string();
               std::string type = "application/octet-stream";
               if (ext == ".png") type = "image/png";
               if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
               if (ext == ".webm") type = "video/webm";
               if (ext == ".mp4") type = "video/mp4";
               return Reply{.status = 200, .body = std::move(content), .content_type = std::move(type)};
             });
}

void FakeCloud::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeCloud::SetPlayer(std::string player_json) {
  std::lock_guard lock(mu_);
  player_json_ = std::move(player_json);
}

void FakeCloud::AddBindCode(std::string code, std::string player_json) {
  std::lock_guard lock(mu_);
  bind_codes_[std::move(code)] = std::move(player_json);
}

void FakeCloud::SetPlaylist(std::string playlist_id, std::string playlist_json) {
  std::lock_guard lock(mu_);
  playlists_[std::move(playlist_id)] = std::move(playlist_json);
}

void FakeCloud::SetPlugins(std::string plugins_json) {
  std::lock_guard lock(mu_);
  plugins_json_ = std::move(plugins_json);
}

void FakeCloud::PushTask(std::string task_json) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task_json));
}

void FakeCloud::SetNewspaperPosts(std::string posts_json) {
  std::lock_guard lock(mu_);
  newspaper_json_ = std::move(posts_json);
}

std::vector<IngestBatch> FakeCloud::IngestBatches() const {
  std::lock_guard lock(mu_);
  return ingest_;
}

std::vector<TaskAck> FakeCloud::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

int FakeCloud::EndlessRepliesEnded() const {
  std::lock_guard lock(mu_);
  return endless_ended_;
}

std::vector<std::string> FakeCloud::SyncReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void FakeCloud::Reset() {
  std::lock_guard lock(mu_);
  journal_.clear();
  scripts_.clear();
  hook_ = nullptr;
  token_.clear();
  read_rate_ = 0;
  player_json_.clear();
  bind_codes_.clear();
  playlists_.clear();
  plugins_json_ = "[]";
  tasks_.clear();
  newspaper_json_ = "{\"data\":[]}";
  ingest_.clear();
  acks_.clear();
  reports_.clear();
  endless_ended_ = 0;
  pairing_.clear();
  auto_complete_after_ = 0;
  auto_complete_fields_.clear();
  if (socket_) socket_->Reset();
}

}  // namespace orvek::fakecloud
