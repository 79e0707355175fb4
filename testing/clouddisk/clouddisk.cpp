#include "clouddisk/clouddisk.h"

#include <nlohmann/json.hpp>

#include "fakecloud/url_parts.h"

namespace orvek::clouddisk {
namespace {

using fakecloud::RecordedRequest;
using fakecloud::Reply;
using fakecloud::internal::QueryValue;

Reply JSON(int status, const nlohmann::json& body) { return Reply{.status = status, .body = body.dump()}; }

Reply DiskError(int status, std::string_view error, std::string_view description) {
  return JSON(status, {{"error", error}, {"description", description}, {"message", description}});
}

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

CloudDisk::CloudDisk() : CloudDisk(Options{}) {}

CloudDisk::CloudDisk(Options options)
    // The player API of the server underneath is moved out of the disk's way.
    : options_(std::move(options)), http_(fakecloud::FakeCloud::Options{.prefix = "/__player-api"}) {
  folders_.insert("/");
  http_.AddHandler(std::string(kTokenPath), [this](const RecordedRequest& r) { return Token(r); });
  http_.AddHandler(std::string(kResourcesPath), [this](const RecordedRequest& r) { return Resources(r); });
  http_.AddHandler(std::string(kUploadPrefix), [this](const RecordedRequest& r) { return UploadPut(r); });
}

CloudDisk::~CloudDisk() { Stop(); }

bool CloudDisk::Start() { return http_.Start(); }
void CloudDisk::Stop() { http_.Stop(); }
std::string CloudDisk::BaseURL() const { return http_.BaseURL(); }

void CloudDisk::SetExpiresIn(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  options_.expires_in = seconds;
}

void CloudDisk::SetHref(std::optional<std::string> href) {
  std::lock_guard lock(mu_);
  href_ = std::move(href);
}

void CloudDisk::AddFolder(std::string_view path) {
  std::lock_guard lock(mu_);
  for (std::string p(path); p != "/"; p = Parent(p)) folders_.insert(p);
}

std::vector<std::string> CloudDisk::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

std::vector<std::string> CloudDisk::FoldersCreated() const {
  std::lock_guard lock(mu_);
  return created_;
}

bool CloudDisk::HasFolder(std::string_view path) const {
  std::lock_guard lock(mu_);
  return folders_.contains(std::string(path));
}

std::vector<StoredFile> CloudDisk::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

bool CloudDisk::Authorized(const RecordedRequest& req) const {
  const std::string auth = req.Header("Authorization");
  for (const auto& t : tokens_) {
    if (auth == "OAuth " + t) return true;
  }
  return false;
}

std::optional<Reply> CloudDisk::Token(const RecordedRequest& req) {
  if (req.method != "POST" || req.path != kTokenPath) return std::nullopt;
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded")
    return JSON(400, {{"error", "invalid_request"}, {"error_description", "form body expected"}});
  std::lock_guard lock(mu_);
  if (QueryValue(req.body, "grant_type") != "refresh_token")
    return JSON(400, {{"error", "unsupported_grant_type"}, {"error_description", "unsupported grant type"}});
  if (QueryValue(req.body, "client_id") != options_.client_id ||
      QueryValue(req.body, "client_secret") != options_.client_secret)
    return JSON(401, {{"error", "invalid_client"}, {"error_description", "Client not found"}});
  if (QueryValue(req.body, "refresh_token") != options_.refresh_token)
    return JSON(400, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}});
  tokens_.push_back("t" + std::to_string(tokens_.size() + 1));
  return JSON(200, {{"token_type", "bearer"},
                    {"access_token", tokens_.back()},
                    {"expires_in", options_.expires_in},
                    {"refresh_token", options_.refresh_token}});
}

std::optional<Reply> CloudDisk::Resources(const RecordedRequest& req) {
  const bool meta = req.path == kUploadMetaPath;
  if (!meta && req.path != kResourcesPath) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!Authorized(req)) return DiskError(401, "UnauthorizedError", "Не авторизован.");
  const std::string path = QueryValue(req.query, "path");
  if (path.empty() || path[0] != '/')
    return DiskError(400, "FieldValidationError", "Ошибка проверки поля \"path\"");

  if (!meta) {
    if (req.method != "PUT") return DiskError(405, "MethodNotAllowed", "method not allowed");
    if (folders_.contains(path))
      return DiskError(409, "DiskPathPointsToExistentDirectoryError",
                       "По указанному пути уже существует папка");
    if (!folders_.contains(Parent(path)))
      return DiskError(409, "DiskPathDoesntExistsError", "Указанного пути не существует");
    folders_.insert(path);
    created_.push_back(path);
    return JSON(201, {{"href", BaseURL() + std::string(kResourcesPath) + "?path=" + path},
                      {"method", "GET"},
                      {"templated", false}});
  }

  if (req.method != "GET") return DiskError(405, "MethodNotAllowed", "method not allowed");
  if (!folders_.contains(Parent(path)))
    return DiskError(409, "DiskPathDoesntExistsError", "Указанного пути не существует");
  if (QueryValue(req.query, "overwrite") != "true") {
    for (const auto& f : files_) {
      if (f.path == path) return DiskError(409, "DiskResourceAlreadyExistsError", "Ресурс уже существует");
    }
  }
  if (href_) return JSON(200, {{"href", *href_}, {"method", "PUT"}, {"templated", false}});
  upload_slots_.push_back(path);
  return JSON(200,
              {{"operation_id", std::to_string(upload_slots_.size())},
               {"href", BaseURL() + std::string(kUploadPrefix) + std::to_string(upload_slots_.size() - 1)},
               {"method", "PUT"},
               {"templated", false}});
}

std::optional<Reply> CloudDisk::UploadPut(const RecordedRequest& req) {
  if (req.method != "PUT") return std::nullopt;
  std::lock_guard lock(mu_);
  const std::string slot = req.path.substr(kUploadPrefix.size());
  std::size_t n = 0;
  try {
    n = std::stoul(slot);
  } catch (const std::exception&) {
    n = upload_slots_.size();
  }
  if (n >= upload_slots_.size() || slot != std::to_string(n))
    return Reply{.status = 404, .body = "unknown upload"};
  files_.push_back({.path = upload_slots_[n],
                    .bytes = req.body,
                    .content_type = req.Header("Content-Type"),
                    .had_authorization = req.HasHeader("Authorization")});
  return Reply{.status = 201, .body = "", .content_type = "text/plain"};
}

}  // namespace orvek::clouddisk
