// Uploads a local file into the service's local-mode library and records its folder as the last
// media folder. The file is streamed from disk, never held in memory.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orvek::display {

struct MediaUploadResponse {
  std::string filename;
  std::string type;
  std::string media_last_dir;
};

struct AttractionUploadResponse {
  std::string media_object_id;
  std::string type;
  std::optional<std::string> name;
  std::string filename;
  std::string attraction_id;
  double duration_sec = 0;
  std::string media_last_dir;
};

// Compact JSON with the keys in the order the pages expect.
std::string to_json(const MediaUploadResponse& r);
std::string to_json(const AttractionUploadResponse& r);

class Uploader {
 public:
  explicit Uploader(std::string base);

  // `path` is the file's path as bytes (the dialog's or the page's). Errors are the texts the page sees.
  std::expected<MediaUploadResponse, std::string> upload_media_file(const std::string& path) const;
  std::expected<AttractionUploadResponse, std::string> upload_attraction_file(const std::string& path) const;
  std::expected<std::string, std::string> save_media_last_dir(const std::string& dir) const;

 private:
  std::string base_;
};

std::string http_status_text(long status);

// The multipart boundary: a fixed prefix and the wall clock in nanoseconds.
std::string make_boundary();
// A file name as it goes between the quotes of a form header: '"', CR and LF percent-encoded.
std::string escape_form_filename(std::string_view name);

}  // namespace orvek::display
