// An IP camera on 127.0.0.1 for tests: answers GET /snapshot.jpg with a JPEG, after Basic or Digest
// authentication when asked to (Digest with MD5, MD5-sess or SHA-256, with or without qop), and
// can give wrong answers on purpose (an error status, a redirect, a body that is not a JPEG, a huge
// body, a broken challenge). It checks every credential it receives itself and keeps a journal of
// the requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvek::camerapeer {

enum class Auth { kNone, kBasic, kDigest };

struct Options {
  Auth auth = Auth::kNone;
  std::string username = "admin";
  std::string password = "s3cret";
  std::string realm = "IP Camera";
  // As written in the challenge: "MD5", "MD5-sess", "SHA-256"; empty: no algorithm parameter.
  std::string algorithm = "MD5";
  // The challenge's qop parameter ("auth,auth-int", "auth", ...); empty: none.
  std::string qop = "auth,auth-int";
  std::string opaque;  // empty: none
  // The status that asks for credentials (401 or 403).
  int challenge_status = 401;
  // A Basic challenge header before the Digest one.
  bool basic_challenge_first = false;
  // The challenge headers sent as they stand in place of the ones built from the fields above
  // (broken challenges); an empty list sends none.
  std::optional<std::vector<std::string>> raw_challenges;
};

struct Request {
  std::string target;         // path and query as received
  std::string authorization;  // empty when none
  bool accepted = false;      // the credentials were right (or none were needed)
};

class CameraPeer {
 public:
  explicit CameraPeer(Options options = {});
  ~CameraPeer();
  CameraPeer(const CameraPeer&) = delete;
  CameraPeer& operator=(const CameraPeer&) = delete;

  // Binds a free port of 127.0.0.1 and serves on a thread of its own.
  bool Start();
  void Stop();

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string URL(std::string_view path = "/snapshot.jpg") const;

  // What an accepted request gets: the body, its content type and status (200 by default).
  void SetSnapshot(std::string body, std::string content_type = "image/jpeg", int status = 200);
  // An accepted request gets a 302 to `location`.
  void SetRedirect(std::string location);

  std::vector<Request> Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A JPEG of `width` × `height` at `quality`: random noise (which compresses badly, so it is large)
// or a smooth gradient; baseline, or progressive as an encoder's usual scans make it.
std::string MakeJPEG(int width, int height, int quality, bool noise = true, std::uint32_t seed = 1,
                     bool progressive = false);
// `size` bytes of noise that begin like a JPEG (FF D8 FF): a stored photo as the upload sees it,
// which Deflate can't shrink. The same `seed` gives the same bytes.
std::string JPEGLikeNoise(std::size_t size, std::uint32_t seed);
// `jpeg` with its frame header changed to declare `width` × `height` (the pixels are not there).
std::string DeclareSize(std::string jpeg, std::uint16_t width, std::uint16_t height);
// A progressive JPEG of `width` × `height` with 1 (greyscale) or 3 (YCbCr 4:4:4) `components`:
// one DC scan of all of them, then `ac_scans` AC scans of one component each (in turn), each no
// more than a few end-of-band runs: some 70 bytes a scan at 7000 × 7000, yet every scan makes a
// decoder walk every block of its component (the many-scans attack on progressive JPEG). It
// decodes to a flat grey picture.
std::string MakeManyScanJPEG(int width, int height, int ac_scans, int components = 1);
// The markers of a baseline colour (4:4:4) JPEG of `width` × `height` whose first `scans` scans
// each cover one component (at most 3), with a few bytes standing for each scan's data: what a
// walk of the markers reads, not a picture to decode.
std::string MakeComponentScanMarkers(int width, int height, int scans);
// A comment segment holding 5 bytes of text.
inline constexpr std::string_view kComment{
    "\xFF\xFE\x00\x07"
    "abcde",
    9};
// `jpeg` with `bytes` put in just before the marker of its scan `scan` (0 for the first), where a
// decoder looks for the next marker.
std::string InsertBeforeScan(std::string jpeg, int scan, std::string_view bytes);
// Width and height the JPEG's header declares; nothing when it has none.
std::optional<std::pair<int, int>> JPEGSize(std::string_view jpeg);

}  // namespace orvek::camerapeer
