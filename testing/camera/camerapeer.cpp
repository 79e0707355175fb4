#include "camera/camerapeer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace orvek::camerapeer {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Hex(const unsigned char* p, unsigned int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Hash(const std::string& algorithm, const std::string& text) {
  const bool sha = Lower(algorithm).starts_with("sha-256");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, sha ? EVP_sha256() : EVP_md5(), nullptr);
  return Hex(digest, len);
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The parameters of an Authorization: Digest header, quoted or not.
std::map<std::string, std::string> DigestParams(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
  };
  while (true) {
    skip();
    const auto eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = Lower(std::string(s.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
    }
    out[name] = value;
  }
  return out;
}

std::string Quote(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

struct CameraPeer::State {
  Options options;
  mutable std::mutex mu;
  std::string body = MakeJPEG(64, 48, 90);
  std::string content_type = "image/jpeg";
  int status = 200;
  std::string redirect;
  std::vector<Request> requests;
  std::vector<std::string> nonces;
  int next_nonce = 0;

  std::vector<std::string> Challenges() {
    if (options.raw_challenges) return *options.raw_challenges;
    std::vector<std::string> out;
    if (options.auth == Auth::kBasic) {
      out.push_back("Basic realm=" + Quote(options.realm));
      return out;
    }
    if (options.basic_challenge_first) out.push_back("Basic realm=" + Quote(options.realm));
    const std::string nonce = "n" + std::to_string(++next_nonce) + "f3a9c2";
    nonces.push_back(nonce);
    std::string d = "Digest realm=" + Quote(options.realm) + ", nonce=" + Quote(nonce);
    if (!options.qop.empty()) d += ", qop=" + Quote(options.qop);
    if (!options.opaque.empty()) d += ", opaque=" + Quote(options.opaque);
    if (!options.algorithm.empty()) d += ", algorithm=" + options.algorithm;
    out.push_back(d);
    return out;
  }

  bool CheckBasic(const std::string& auth) const {
    return auth == "Basic " + Base64(options.username + ":" + options.password);
  }

  bool CheckDigest(const std::string& auth, const std::string& target) const {
    if (!auth.starts_with("Digest ")) return false;
    auto p = DigestParams(std::string_view(auth).substr(7));
    if (p["username"] != options.username || p["realm"] != options.realm || p["uri"] != target) return false;
    if (std::find(nonces.begin(), nonces.end(), p["nonce"]) == nonces.end()) return false;
    if (!options.opaque.empty() && p["opaque"] != options.opaque) return false;
    const std::string alg = options.algorithm.empty() ? "MD5" : options.algorithm;
    if (Lower(p["algorithm"].empty() ? "MD5" : p["algorithm"]) != Lower(alg)) return false;
    std::string ha1 = Hash(alg, options.username + ":" + options.realm + ":" + options.password);
    if (Lower(alg).ends_with("-sess")) ha1 = Hash(alg, ha1 + ":" + p["nonce"] + ":" + p["cnonce"]);
    const std::string qop = p["qop"];
    std::string ha2 = Hash(alg, "GET:" + target);
    if (qop == "auth-int") ha2 = Hash(alg, "GET:" + target + ":" + Hash(alg, ""));
    std::string want;
    if (qop.empty()) {
      want = Hash(alg, ha1 + ":" + p["nonce"] + ":" + ha2);
    } else {
      // The qop must be one the challenge offered.
      if (("," + options.qop + ",").find("," + qop + ",") == std::string::npos) return false;
      want = Hash(alg, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + qop + ":" + ha2);
    }
    return p["response"] == want;
  }
};

CameraPeer::CameraPeer(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

CameraPeer::~CameraPeer() { Stop(); }

bool CameraPeer::Start() {
  server_ = std::make_unique<httplib::Server>();
  server_->Get(".*", [st = state_.get()](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    Request r{.target = req.target, .authorization = req.get_header_value("Authorization")};
    bool ok = true;
    if (st->options.auth != Auth::kNone) {
      ok = st->options.auth == Auth::kBasic ? st->CheckBasic(r.authorization)
                                            : st->CheckDigest(r.authorization, req.target);
    }
    r.accepted = ok;
    st->requests.push_back(r);
    if (!ok) {
      res.status = st->options.challenge_status;
      for (const auto& c : st->Challenges()) res.headers.emplace("WWW-Authenticate", c);
      res.set_content("<html>unauthorized</html>", "text/html");
      return;
    }
    if (!st->redirect.empty()) {
      res.status = 302;
      res.set_header("Location", st->redirect);
      return;
    }
    res.status = st->status;
    res.set_content(st->body, st->content_type);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void CameraPeer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string CameraPeer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void CameraPeer::SetSnapshot(std::string body, std::string content_type, int status) {
  std::lock_guard lock(state_->mu);
  state_->body = std::move(body);
  state_->content_type = std::move(content_type);
  state_->status = status;
}

void CameraPeer::SetRedirect(std::string location) {
  std::lock_guard lock(state_->mu);
  state_->redirect = std::move(location);
}

std::vector<Request> CameraPeer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::string MakeJPEG(int width, int height, int quality, bool noise, std::uint32_t seed, bool progressive) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::mt19937 gen(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p =
          &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
               3];
      if (noise) {
        const std::uint32_t v = gen();
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
      } else {
        p[0] = static_cast<unsigned char>(x * 255 / std::max(width - 1, 1));
        p[1] = static_cast<unsigned char>(y * 255 / std::max(height - 1, 1));
        p[2] = 128;
      }
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, quality,
              progressive ? TJFLAG_PROGRESSIVE : 0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

std::string JPEGLikeNoise(std::size_t size, std::uint32_t seed) {
  std::string b(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1ull);
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  for (std::size_t i = 0; i < 3 && i < size; ++i) b[i] = "\xFF\xD8\xFF"[i];
  return b;
}

std::string DeclareSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Walk the markers to the frame header (SOF0..SOF15 but DHT, JPG and DAC).
  std::size_t i = 2;
  while (i + 9 < jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) break;
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      break;
    }
    i += 2 + len;
  }
  return jpeg;
}

namespace {

// Entropy-coded bits, most significant first, with the 0xFF bytes stuffed.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void Put(std::uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((bits >> i) & 1u));
      if (++used_ == 8) Flush();
    }
  }
  // Pads the last byte with 1 bits.
  void Finish() {
    while (used_ != 0) Put(1, 1);
  }

 private:
  void Flush() {
    out_ += static_cast<char>(acc_);
    if (acc_ == 0xFF) out_ += '\0';
    acc_ = 0;
    used_ = 0;
  }
  std::string& out_;
  std::uint8_t acc_ = 0;
  int used_ = 0;
};

void Segment(std::string& out, unsigned char marker, const std::string& body) {
  out += '\xFF';
  out += static_cast<char>(marker);
  out += static_cast<char>((body.size() + 2) >> 8);
  out += static_cast<char>((body.size() + 2) & 0xFF);
  out += body;
}

std::string U16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

}  // namespace

std::string MakeManyScanJPEG(int width, int height, int ac_scans, int components) {
  components = components == 3 ? 3 : 1;
  std::string out = "\xFF\xD8";
  Segment(out, 0xDB, std::string(1, '\0') + std::string(64, '\1'));  // quantisation table 0: all 1
  std::string frame = std::string("\x08") + U16(height) + U16(width) + static_cast<char>(components);
  for (int c = 1; c <= components; ++c) frame += std::string{static_cast<char>(c), '\x11', '\0'};
  Segment(out, 0xC2, frame);
  // DC table 0: the one difference category 0, code "0".
  std::string dc("\x00\x01", 2);
  dc += std::string(15, '\0') + std::string(1, '\0');
  Segment(out, 0xC4, dc);
  // AC table 0: the end-of-band runs EOB0..EOB14 (symbols 0x00..0xE0), 4-bit codes 0000..1110.
  std::string ac("\x10", 1);
  ac += std::string(3, '\0') + std::string("\x0F") + std::string(12, '\0');
  for (int r = 0; r <= 14; ++r) ac += static_cast<char>(r << 4);
  Segment(out, 0xC4, ac);

  const std::uint64_t blocks =
      static_cast<std::uint64_t>((width + 7) / 8) * static_cast<std::uint64_t>((height + 7) / 8);
  // The DC scan, all components interleaved: one "0" a block.
  std::string dc_scan{static_cast<char>(components)};
  for (int c = 1; c <= components; ++c) dc_scan += std::string{static_cast<char>(c), '\0'};
  Segment(out, 0xDA, dc_scan + std::string(3, '\0'));
  {
    BitWriter bits(out);
    for (std::uint64_t b = 0; b < blocks * static_cast<std::uint64_t>(components); ++b) bits.Put(0, 1);
    bits.Finish();
  }
  // An AC scan of one component: every block ends its band at once, written as end-of-band runs
  // whose extra bits alternate, so no 0xFF byte needs stuffing.
  std::string ac_data;
  {
    BitWriter bits(ac_data);
    for (std::uint64_t left = blocks; left > 0;) {
      int r = 14;
      while ((std::uint64_t{1} << r) > left) --r;
      const std::uint64_t extra =
          std::min<std::uint64_t>(left - (std::uint64_t{1} << r), 0x2AAA & ((1u << r) - 1));
      bits.Put(static_cast<std::uint32_t>(r), 4);
      bits.Put(static_cast<std::uint32_t>(extra), r);
      left -= (std::uint64_t{1} << r) + extra;
    }
    bits.Finish();
  }
  std::vector<std::string> ac_scans_of(static_cast<std::size_t>(components));
  for (int c = 1; c <= components; ++c) {
    std::string& scan = ac_scans_of[static_cast<std::size_t>(c - 1)];
    Segment(scan, 0xDA, std::string{'\x01', static_cast<char>(c), '\0', '\x01', '\x3F', '\0'});
    scan += ac_data;
  }
  out.reserve(out.size() + ac_scans_of[0].size() * static_cast<std::size_t>(std::max(ac_scans, 0)) + 2);
  for (int i = 0; i < ac_scans; ++i) out += ac_scans_of[static_cast<std::size_t>(i % components)];
  out += "\xFF\xD9";
  return out;
}

std::string MakeComponentScanMarkers(int width, int height, int scans) {
  std::string out = "\xFF\xD8";
  Segment(out, 0xDB, std::string(1, '\0') + std::string(64, '\1'));
  std::string frame = std::string("\x08") + U16(height) + U16(width) + "\x03";
  for (int c = 1; c <= 3; ++c) frame += std::string{static_cast<char>(c), '\x11', '\0'};
  Segment(out, 0xC0, frame);
  for (int c = 1; c <= std::min(scans, 3); ++c) {
    Segment(out, 0xDA, std::string{'\x01', static_cast<char>(c), '\0', '\0', '\x3F', '\0'});
    out += std::string(16, '\x55');
  }
  return out + "\xFF\xD9";
}

std::string InsertBeforeScan(std::string jpeg, int scan, std::string_view bytes) {
  std::size_t i = 2;
  while (i + 3 < jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA && scan-- == 0) return jpeg.insert(i, bytes);
    const std::size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    i += 2 + len;
    if (marker != 0xDA) continue;
    // The scan's data runs to the next marker that is neither a stuffed 0xFF nor a restart.
    while (i + 1 < jpeg.size() && !(static_cast<unsigned char>(jpeg[i]) == 0xFF && jpeg[i + 1] != '\0' &&
                                    (static_cast<unsigned char>(jpeg[i + 1]) & 0xF8) != 0xD0))
      ++i;
  }
  return jpeg;
}

std::optional<std::pair<int, int>> JPEGSize(std::string_view jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                     static_cast<unsigned long>(jpeg.size()), &w, &hh, &sub, &cs);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return std::make_pair(w, hh);
}

}  // namespace orvek::camerapeer
