// Camera photos: the process's camera gate (one photo at a time, a rest of 3 s between photos),
// the snapshot request with Basic or Digest authentication, and the fitting of a snapshot under
// the stored-photo size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orvek::httpclient {
struct Header;
}

namespace orvek::mediaaudit {

inline constexpr std::size_t kMaxCameraBytes = 5 * 1024 * 1024;  // a camera answer
inline constexpr std::size_t kMaxPhotoBytes = 0x1F0000;          // a stored photo
inline constexpr std::chrono::seconds kCameraRest{3};
// A snapshot that would cost more than these to decode is refused before it is decoded, so a few
// kilobytes of hostile input can neither take hundreds of megabytes nor hold a core for minutes:
// pixels declared; scans (the decoder's own limit under TJFLAG_LIMITSCANS, which it only applies
// once it has decoded that many); blocks walked, summed over the scans (a progressive picture can
// make the decoder walk the whole picture once a scan for some 70 bytes of input); memory for the
// decoded picture and, for a picture in several scans or whose scan leaves out a component, its
// coefficients.
inline constexpr std::uint64_t kMaxPhotoPixels = 50'000'000;
inline constexpr int kMaxPhotoScans = 500;
inline constexpr std::uint64_t kMaxPhotoBlockReads = 16'000'000;
inline constexpr std::uint64_t kMaxPhotoDecodeBytes = 192ull << 20;

class CameraGate {
 public:
  explicit CameraGate(base::Clock& clock) : clock_(clock) {}

  // Takes the camera: false while a photo is under way or less than 3 s after the last release.
  bool TryBegin();
  // Frees the camera; the rest counts from now.
  void Release();
  void SetOwe(bool owe);
  bool HasOwe();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  bool busy_ = false;
  std::optional<base::SteadyTime> released_at_;
  bool owe_ = false;
};

struct CameraOptions {
  // One request, its answer's body included.
  std::chrono::milliseconds timeout{15000};
};

// GETs the camera's snapshot: first without credentials; after a 401 or 403 once more with Digest
// (when the camera offers a Digest challenge) or Basic (when it offers Basic, or no challenge at
// all) credentials. A Basic answer is never sent after a Digest challenge, and redirects are not
// followed. Only http and https addresses; user information in the address is not sent. Errors:
// "camera HTTP <status>", "digest auth: <why>", "camera response too large (>5242880)", "camera
// response is not JPEG", or the transport's.
base::Result<std::string> FetchCameraJPEG(const base::Context& ctx, std::string_view url,
                                          std::string_view username, std::string_view password,
                                          const CameraOptions& options = {});

// The photo itself when it is at most `limit` bytes; otherwise re-encoded at quality 85, 70, 55,
// then 40, the first result within the limit. Every photo is first checked against the decode
// bounds above, from its markers alone; a photo with anything but markers between its segments is
// refused, and a decode that warns of corrupt data fails. Errors: "decode jpeg: <why>", where the
// marker walk gives "stray data between segments at byte <n>" and "bad segment length at byte
// <n>", the bounds "image too large (<w>x<h>)", "too many scans (<n>, at most 500)", "too much
// work to decode (...)" and "too much memory to decode (<n> MiB, at most 192 MiB)"; "jpeg still
// too large after compress: <bytes>".
base::Result<std::string> EnsureJPEGUnderLimit(std::string jpeg, std::size_t limit);

// Whether `bytes` begins like a JPEG (FF D8 FF).
bool LooksLikeJPEG(std::string_view bytes);

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string qop;  // the chosen one: "auth" or "auth-int" when offered
  std::string algorithm = "MD5";

  friend bool operator==(const DigestChallenge&, const DigestChallenge&) = default;
};

// Errors: "empty WWW-Authenticate", "not a Digest challenge", "digest challenge missing
// realm/nonce".
base::Result<DigestChallenge> ParseDigestChallenge(std::string_view header);
// name=value and name="quoted \"value\"" pairs separated by commas; names lower-cased; a later
// name replaces an earlier one.
std::map<std::string, std::string> ParseAuthParams(std::string_view text);
// The Authorization value answering `challenge` for a request of `method` on `url` (MD5 and
// MD5-sess only; other algorithms: "unsupported digest algorithm <quoted>"). `cnonce` is the
// client nonce (RandomHex(8) when empty).
base::Result<std::string> DigestAuthorization(std::string_view method, std::string_view url,
                                              std::string_view username, std::string_view password,
                                              const DigestChallenge& challenge, std::string cnonce = {});
// Of the answer's WWW-Authenticate values, the first containing "digest " (any case), else the
// first, else "".
std::string WWWAuthenticate(const std::vector<httpclient::Header>& headers);
std::string MD5Hex(std::string_view text);
// 2n lower-case hexadecimal digits from n cryptographically random bytes.
std::string RandomHex(std::size_t n);

}  // namespace orvek::mediaaudit
