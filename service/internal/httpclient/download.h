// Downloads of large files to disk (media, packages, images, releases): the body streams into
// "<target>.part", an interrupted transfer is resumed from the bytes already there when the server
// honours a byte range, and the target is replaced only by a complete file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/disk_space.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvek::httpclient {

struct DownloadRequest {
  std::string url;
  // The finished file. The transfer writes "<target>.part" beside it; the folder must exist.
  std::filesystem::path target;
  std::vector<Header> headers;
  // Extra libcurl settings (download credentials); runs after the download's own.
  std::function<void(CURL*)> customize;
  // A body larger than this fails the download; 0 means no cap.
  std::uint64_t max_bytes = 0;
  // Go on from the bytes of an existing "<target>.part" with a Range request. A part remembers the
  // validator (strong ETag, else Last-Modified) of the reply it came from and is continued only
  // with a 206 of that same validator (sent as If-Range too); a 200, or a part without a validator,
  // starts over.
  bool resume = true;
  // Done at once when the target already exists (checked under the per-target lock).
  bool skip_if_exists = false;
  // The download must leave at least this much space free on the target's file system; checked
  // against the announced length when the reply gives one, and again every few MiB as the body
  // grows.
  std::uint64_t keep_free_bytes = base::kKeepFreeBytes;
  // Permissions of the part, and so of the finished file; applied exactly, also to a part left by
  // an earlier run.
  unsigned part_mode = 0644;
  // Lets a digest of the whole file be worked out in the same pass as the transfer. When a 2xx body
  // begins, on_body_start gets the part's descriptor (open for reading too) and how many bytes of an
  // earlier part stay at its start; on_body_bytes then gets every body byte in order. A restart
  // calls on_body_start again. An error from on_body_start removes the part and fails the download.
  std::function<base::Status(int part_fd, std::uint64_t kept)> on_body_start;
  std::function<void(std::string_view bytes)> on_body_bytes;
  // Judges the complete part (its size in bytes) before it replaces the target; an error removes
  // the part and is the download's error.
  std::function<base::Status(std::uint64_t size)> verify;
};

struct DownloadResult {
  int status = 0;                  // the final reply's status; 0 when the target already existed
  std::uint64_t bytes = 0;         // size of the finished file
  std::uint64_t resumed_from = 0;  // bytes of an earlier part that were kept; 0 when started over
  bool already_present = false;    // skip_if_exists found the target

  // The target now holds the complete body.
  bool Ok() const { return already_present || (status >= 200 && status < 300); }
};

// Fetches `request.url` into `request.target`. The finished part is synced to disk and renamed over
// the target, so readers see the old file or the whole new one. Downloads of one target run one at
// a time in this process.
//
// A reply outside 2xx is a result, not an error: its status is returned, nothing is written and an
// existing part is kept. Errors: a transport failure, time-out or cancellation (the part keeps what
// came, for a later resume); "download too large: ..." when the body passes max_bytes and "not
// enough disk space: ..." (kind kNoSpace) when it would leave less than keep_free_bytes free (the
// part is removed); a body shorter than the reply announced ("incomplete download: ..."); file
// errors. A download that fails leaves no empty part: one that got no byte (a malformed address, a
// host that can't be reached, a reply outside 2xx, a body that never came) has nothing to resume.
base::Result<DownloadResult> DownloadFile(const base::Context& ctx, const Client& client,
                                          const DownloadRequest& request);

// Removes the empty "<target>.part" files in `root` and every folder below it (symbolic links are
// not followed): a process that ended mid-transfer before its first byte leaves one, and it has
// nothing to resume. Parts that hold bytes stay for their resume. Not to be run beside downloads.
// Returns how many were removed.
int RemoveEmptyParts(const std::filesystem::path& root);

}  // namespace orvek::httpclient
