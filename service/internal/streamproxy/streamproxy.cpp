#include "streamproxy/streamproxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/urlescape.h"

namespace orvek::streamproxy {
namespace {

using base::Lower;
using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 30s;

using base::TrimView;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::mutex options_mu;
internal::Options& OptionsRef() {
  static internal::Options options;
  return options;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The scheme of an absolute reference ("https" of "https://..."), as written; empty when none.
std::string_view SchemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return {};
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

// `ref` resolved against the absolute address `base`; nothing when either doesn't parse.
std::optional<std::string> Resolve(std::string_view base, std::string_view ref) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
      CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
      CURLUE_OK)
    return std::nullopt;
  return UrlPart(u.get(), CURLUPART_URL);
}

// Only https everywhere, redirects included, and the test's CA bundle when one is set.
void HttpsOnly(CURL* h, const std::filesystem::path& ca_file) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
}

base::Result<Fetched> FetchBuiltin(const base::Context& ctx, const std::string& url,
                                   const internal::Options& options) {
  httpclient::Client client(
      {.timeout = kFetchTimeout, .max_body_bytes = kMaxBodyBytes, .follow_redirects = true});
  httpclient::Request req;
  req.url = url;
  req.customize = [&](CURL* h) { HttpsOnly(h, options.ca_file); };
  auto res = client.Do(ctx, req);
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299)
    return std::unexpected(base::Errorf("upstream HTTP {}", res->status));
  std::string type(TrimView(res->HeaderValue("Content-Type")));
  if (type.empty()) type = GuessContentType(url);
  return Fetched{std::move(res->body), std::move(type)};
}

// The curl program: a name with a "/" as it is, else the first executable match on PATH.
base::Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&](std::string_view why) {
    return std::unexpected(base::Errorf("curl not found: exec: \"{}\": {}", name, why));
  };
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return not_found("no such executable file");
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto sep = rest.find(':');
    std::string dir(rest.substr(0, sep));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return not_found("executable file not found in $PATH");
}

// An empty file in the temporary folder, removed when this goes.
class TempFile {
 public:
  static base::Result<TempFile> Create(std::string_view pattern) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    std::string templ = dir + "/" + std::string(pattern) + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::FromErrno("open", templ, errno));
    ::close(fd);
    return TempFile(std::string(buf.data()));
  }
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Result<Fetched> FetchCurl(const base::Context& ctx, const std::string& url,
                                const internal::Options& options) {
  auto curl = LookPath(options.curl_program.empty() ? "curl" : options.curl_program);
  if (!curl) return std::unexpected(curl.error());
  auto hdr = TempFile::Create("orvek-stream-hdr-");
  if (!hdr) return std::unexpected(hdr.error());
  auto body = TempFile::Create("orvek-stream-body-");
  if (!body) return std::unexpected(body.error());

  std::vector<std::string> argv = {*curl,
                                   "-sS",
                                   "-L",
                                   "--max-time",
                                   "30",
                                   "--proto",
                                   "=https",
                                   "--proto-redir",
                                   "=https",
                                   "--max-redirs",
                                   "10",
                                   "--max-filesize",
                                   std::to_string(kMaxBodyBytes)};
  if (!options.ca_file.empty()) {
    argv.push_back("--cacert");
    argv.push_back(options.ca_file.string());
  }
  for (const std::string& a : {std::string("-D"), hdr->path(), std::string("-o"), body->path(), url})
    argv.push_back(a);
  auto run = base::RunProcess(ctx, {.argv = argv, .max_output = 64 << 10});
  if (!run) return std::unexpected(base::Wrap("curl", run.error()));
  if (auto st = base::ExitStatus(*run); !st) {
    // curl's "maximum file size exceeded".
    if (run->exit_code == 63) return std::unexpected(base::Error("upstream body too large"));
    std::string output(TrimView(run->err + run->out));
    return std::unexpected(base::Errorf("curl: {}", output.empty() ? st.error().message() : output));
  }

  auto headers = base::ReadFile(hdr->path());
  internal::HeaderDump dump = headers ? internal::ParseHeaderDump(*headers) : internal::HeaderDump{};
  if (dump.status < 200 || dump.status > 299)
    return std::unexpected(base::Errorf("upstream HTTP {}", dump.status));

  struct stat st {};
  if (::stat(body->path().c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kMaxBodyBytes)
    return std::unexpected(base::Error("upstream body too large"));
  auto data = base::ReadFile(body->path());
  if (!data) return std::unexpected(data.error());
  if (data->size() > kMaxBodyBytes) return std::unexpected(base::Error("upstream body too large"));
  std::string type = dump.content_type.empty() ? GuessContentType(url) : dump.content_type;
  return Fetched{std::move(*data), std::move(type)};
}

std::string RewriteURI(std::string_view playlist_url, std::string_view text, std::string_view base) {
  text = TrimView(text);
  if (text.empty()) return {};
  std::string abs;
  if (text.find("://") != std::string_view::npos) {
    abs = std::string(text);
  } else {
    auto resolved = Resolve(playlist_url, text);
    if (!resolved) return std::string(text);
    abs = std::move(*resolved);
  }
  if (!ValidateURL(abs)) return std::string(text);
  return ProxyURL(base, abs);
}

std::string RewriteTagLine(std::string_view playlist_url, std::string_view line, std::string_view base) {
  constexpr std::string_view kOpen = "URI=\"";
  auto open = line.find(kOpen);
  if (open == std::string_view::npos) return std::string(line);
  auto value_at = open + kOpen.size();
  auto close = line.find('"', value_at);
  if (close == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, value_at));
  out += RewriteURI(playlist_url, line.substr(value_at, close - value_at), base);
  out += line.substr(close);
  return out;
}

}  // namespace

base::Result<URL> ValidateURL(std::string_view text) {
  text = TrimView(text);
  if (text.empty()) return std::unexpected(base::Error("empty url"));
  if (text.front() == ':') return std::unexpected(base::Error("invalid url: missing protocol scheme"));
  std::string_view scheme = SchemeOf(text);
  if (Lower(scheme) != "https") return std::unexpected(base::Error("only https streams are allowed"));
  std::string_view rest = text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return std::unexpected(base::Error("invalid url host"));
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (TrimView(host).empty()) return std::unexpected(base::Error("invalid url host"));

  UrlHandle u(curl_url());
  if (!u) return std::unexpected(base::Error("invalid url: out of memory"));
  const std::string t(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_URLENCODE); rc != CURLUE_OK)
    return std::unexpected(base::Errorf("invalid url: {}", Lower(curl_url_strerror(rc))));
  auto normalised = UrlPart(u.get(), CURLUPART_URL);
  auto parsed_host = UrlPart(u.get(), CURLUPART_HOST);
  if (!normalised || !parsed_host || TrimView(*parsed_host).empty())
    return std::unexpected(base::Error("invalid url host"));
  return URL{std::move(*normalised), std::move(*parsed_host)};
}

base::Result<Fetched> Fetch(const base::Context& ctx, std::string_view address) {
  auto url = ValidateURL(address);
  if (!url) return std::unexpected(url.error());
  const internal::Options options = internal::GetOptions();
  if (!options.skip_builtin) {
    // Its error is not shown: the curl program gets the last word.
    if (auto got = FetchBuiltin(ctx, url->text, options)) return got;
  }
  // An abandoned request starts no fallback.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return FetchCurl(ctx, url->text, options);
}

bool IsM3U8(std::string_view content_type, std::string_view address) {
  const std::string type = Lower(TrimView(content_type));
  if (type.find("mpegurl") != std::string::npos || type.find("m3u8") != std::string::npos) return true;
  return EndsWith(Lower(TrimView(address)), ".m3u8");
}

std::string ProxyURL(std::string_view base, std::string_view target) {
  base = TrimView(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kProxyPath) + httpclient::QueryEscape(target);
}

std::string RewriteHLSPlaylist(std::string_view playlist_url, std::string_view body, std::string_view base) {
  playlist_url = TrimView(playlist_url);
  if (SchemeOf(playlist_url).empty() || !Resolve(playlist_url, playlist_url)) return std::string(body);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  std::size_t start = 0;
  while (true) {
    auto nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view trimmed = TrimView(line);
    if (trimmed.empty()) {
      out += line;
    } else if (trimmed.front() == '#') {
      out += RewriteTagLine(playlist_url, line, base);
    } else {
      out += RewriteURI(playlist_url, trimmed, base);
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string GuessContentType(std::string_view address) {
  const std::string a = Lower(address);
  if (EndsWith(a, ".m3u8")) return std::string(kPlaylistContentType);
  if (EndsWith(a, ".ts")) return "video/mp2t";
  if (EndsWith(a, ".mp4")) return "video/mp4";
  return "application/octet-stream";
}

namespace internal {

void SetOptions(Options options) {
  std::lock_guard lock(options_mu);
  OptionsRef() = std::move(options);
}

Options GetOptions() {
  std::lock_guard lock(options_mu);
  return OptionsRef();
}

HeaderDump ParseHeaderDump(std::string_view text) {
  HeaderDump dump;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        TrimView(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.substr(0, 5) == "HTTP/") {
      // A new reply begins: a redirect or an interim reply before the final one.
      dump = {};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) dump.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (dump.content_type.empty() && line.size() > 12 && Lower(line.substr(0, 12)) == "content-type") {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) dump.content_type = std::string(TrimView(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return dump;
}

}  // namespace internal

}  // namespace orvek::streamproxy
