#include "fake_service.h"

#include <httplib.h>

namespace orvek::display::testing {

HttpFakeService::HttpFakeService(int port, std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
    r.origin = req.get_header_value("Origin");
    r.content_type = req.get_header_value("Content-Type");
    auto take = [&r](const char* data, size_t n) {
      if (r.head.size() < 1024) r.head.append(data, std::min<size_t>(n, 1024 - r.head.size()));
      if (r.size + n <= (1u << 20)) r.body.append(data, n);
      r.tail.append(data, n);
      if (r.tail.size() > 256) r.tail.erase(0, r.tail.size() - 256);
      for (size_t i = 0; i < n; ++i) r.nonzero += data[i] != 0;
      r.size += n;
      return true;
    };
    if (reader && req.is_multipart_form_data()) {
      (*reader)(
          [&r](const httplib::MultipartFormData& part) {
            ++r.parts;
            r.part_name = part.name;
            r.filename = part.filename;
            r.part_type = part.content_type;
            return true;
          },
          take);
    } else if (reader) {
      (*reader)(take);
    } else {
      take(req.body.data(), req.body.size());
    }
    if (r.size > (1u << 20)) r.body.clear();
    Answer a{404, "404 page not found", "text/plain"};
    {
      std::lock_guard lock(mu_);
      auto it = answers_.find(r.method + " " + r.path);
      if (it != answers_.end()) a = it->second;
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    res.status = a.status;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Cache-Control", "no-store");
    res.set_content(a.body, a.content_type.c_str());
  };
  server_->Get(".*", [handle](const httplib::Request& q, httplib::Response& s) { handle(q, s, nullptr); });
  for (const char* m : {"POST", "PUT"}) {
    auto streamed = [handle](const httplib::Request& q, httplib::Response& s,
                             const httplib::ContentReader& rd) { handle(q, s, &rd); };
    if (std::string(m) == "POST")
      server_->Post(".*", streamed);
    else
      server_->Put(".*", streamed);
  }
  server_->Options(".*", [](const httplib::Request&, httplib::Response& s) {
    s.status = 204;
    s.set_header("Access-Control-Allow-Origin", "*");
    s.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    s.set_header("Access-Control-Allow-Headers", "Content-Type");
  });
  server_->set_payload_max_length(std::numeric_limits<size_t>::max());
  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else if (server_->bind_to_port(host_, port)) {
    port_ = port;
  }
  if (port_ > 0) {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost and the loop would never end.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpFakeService::~HttpFakeService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpFakeService::base() const { return "http://" + host_ + ":" + std::to_string(port_); }

void HttpFakeService::answer(const std::string& method, const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[method + " " + path] = std::move(a);
}

std::vector<Recorded> HttpFakeService::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : requests_) {
    if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) out.push_back(r);
  }
  return out;
}

bool HttpFakeService::wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(requests_); });
}

}  // namespace orvek::display::testing
