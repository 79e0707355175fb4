#include "mediaaudit/camera.h"

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "camera/camerapeer.h"
#include "config/config.h"
#include "mediaaudit/hub.h"
#include "mediaaudit/photos.h"
#include "support/held_reply.h"
#include "telemetry/testing.h"

namespace orvek::mediaaudit {
namespace {

using namespace std::chrono_literals;
using camerapeer::Auth;
using camerapeer::CameraPeer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kJPEG = camerapeer::MakeJPEG(32, 24, 90);

struct Started {
  explicit Started(camerapeer::Options options) : peer(std::move(options)) {
    EXPECT_TRUE(peer.Start());
    peer.SetSnapshot(kJPEG);
  }
  CameraPeer peer;
};

TEST(CameraFetch, DigestVariantsAreAnswered) {
  struct Case {
    const char* name;
    camerapeer::Options options;
    const char* header_regex;  // the second request's Authorization
  };
  const Case cases[] = {
      {"md5 auth,auth-int",
       {.auth = Auth::kDigest},
       R"(Digest username="admin", realm="IP Camera", nonce="[^"]+", uri="/snapshot.jpg", response="[0-9a-f]{32}", algorithm=MD5, qop=auth, nc=00000001, cnonce="[0-9a-f]{16}")"},
      {"auth-int only",
       {.auth = Auth::kDigest, .qop = "auth-int"},
       R"(.*, qop=auth-int, nc=00000001, cnonce="[0-9a-f]{16}")"},
      {"no qop",
       {.auth = Auth::kDigest, .qop = ""},
       R"(Digest username="admin", realm="IP Camera", nonce="[^"]+", uri="/snapshot.jpg", response="[0-9a-f]{32}", algorithm=MD5)"},
      {"no algorithm named", {.auth = Auth::kDigest, .algorithm = ""}, R"(.*, algorithm=MD5, qop=auth, .*)"},
      {"md5-sess",
       {.auth = Auth::kDigest, .algorithm = "MD5-sess"},
       R"(.*, algorithm=MD5-sess, qop=auth, .*)"},
      {"opaque",
       {.auth = Auth::kDigest, .opaque = "op\"aq"},
       R"(.*, response="[0-9a-f]{32}", opaque="op\\"aq", algorithm=MD5, .*)"},
      {"escaped realm",
       {.auth = Auth::kDigest, .realm = "cam \"7\""},
       R"(Digest username="admin", realm="cam \\"7\\"", .*)"},
      {"403 challenge", {.auth = Auth::kDigest, .challenge_status = 403}, R"(Digest .*)"},
      {"basic then digest", {.auth = Auth::kDigest, .basic_challenge_first = true}, R"(Digest .*)"},
      {"basic", {.auth = Auth::kBasic}, R"(Basic YWRtaW46czNjcmV0)"},
      {"no challenge header",
       {.auth = Auth::kBasic, .raw_challenges = std::vector<std::string>{}},
       R"(Basic YWRtaW46czNjcmV0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(c.options);
    auto got = FetchCameraJPEG(base::Context(), s.peer.URL(), "admin", "s3cret", {.timeout = 5s});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kJPEG);
    auto reqs = s.peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].authorization, "");
    EXPECT_TRUE(reqs[1].accepted);
    EXPECT_THAT(reqs[1].authorization, MatchesRegex(c.header_regex));
  }
}

TEST(CameraFetch, RequestTargetKeepsTheQuery) {
  Started s({.auth = Auth::kDigest});
  ASSERT_TRUE(
      FetchCameraJPEG(base::Context(), s.peer.URL("/cgi-bin/snap.cgi?ch=1&res=hd"), "admin", "s3cret"));
  EXPECT_THAT(s.peer.Requests()[1].authorization, HasSubstr(R"(uri="/cgi-bin/snap.cgi?ch=1&res=hd")"));
  Started root({.auth = Auth::kDigest});
  ASSERT_TRUE(FetchCameraJPEG(base::Context(), root.peer.URL(""), "admin", "s3cret"));
  EXPECT_THAT(root.peer.Requests()[1].authorization, HasSubstr(R"(uri="/")"));
}

TEST(CameraFetch, RefusalsAndWrongAnswers) {
  struct Case {
    const char* name;
    camerapeer::Options options;
    std::string user, password;
    std::string want_error;
    std::size_t want_requests;
  };
  const Case cases[] = {
      {"sha-256",
       {.auth = Auth::kDigest, .algorithm = "SHA-256"},
       "admin",
       "s3cret",
       "digest auth: unsupported digest algorithm \"SHA-256\"",
       1},
      {"digest without realm",
       {.auth = Auth::kDigest,
        .raw_challenges = std::vector<std::string>{R"(Digest nonce="abc", qop="auth")"}},
       "admin",
       "s3cret",
       "digest auth: digest challenge missing realm/nonce",
       1},
      {"digest without nonce, basic offered first",
       {.auth = Auth::kDigest,
        .raw_challenges = std::vector<std::string>{R"(Basic realm="x")", R"(Digest realm="x")"}},
       "admin",
       "s3cret",
       "digest auth: digest challenge missing realm/nonce",
       1},
      {"unknown scheme",
       {.auth = Auth::kDigest, .raw_challenges = std::vector<std::string>{"Bearer realm=\"x\""}},
       "admin",
       "s3cret",
       "camera HTTP 401",
       1},
      {"no credentials", {.auth = Auth::kDigest}, "", "", "camera HTTP 401", 1},
      {"wrong password", {.auth = Auth::kDigest}, "admin", "nope", "camera HTTP 401", 2},
      {"wrong basic password", {.auth = Auth::kBasic}, "admin", "nope", "camera HTTP 401", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(c.options);
    auto got = FetchCameraJPEG(base::Context(), s.peer.URL(), c.user, c.password, {.timeout = 5s});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    auto reqs = s.peer.Requests();
    EXPECT_EQ(reqs.size(), c.want_requests);
    // The password never goes out as Basic after a Digest challenge.
    for (const auto& r : reqs) {
      if (c.options.auth == Auth::kDigest) {
        EXPECT_THAT(r.authorization, Not(HasSubstr("Basic")));
      }
    }
  }
}

// A fetch its caller cancels in the middle of the camera's reply (the service stopping) is
// canceled, not a refusal of the camera's nor a photo cut short.
TEST(CameraFetch, AFetchCanceledInTheMiddleOfTheReplyIsCanceled) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    HeldReply peer(status, kJPEG.substr(0, 10));
    base::ContextWithCancel call = base::WithCancel(base::Background());
    std::optional<base::Result<std::string>> got;
    std::thread caller([&] { got = FetchCameraJPEG(call.ctx, peer.URL() + "/snap.jpg", "", "", {.timeout = 60s}); });
    const bool delivered = peer.HeadTaken();
    call.cancel();
    caller.join();
    ASSERT_TRUE(delivered);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(base::ErrorKind::kCanceled)) << got->error().message();
    EXPECT_THAT(got->error().message(), HasSubstr("context canceled"));
  }
}

TEST(CameraFetch, AnswersThatAreNotAPhoto) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string want_error;
  };
  const Case cases[] = {
      {"server error", kJPEG, "image/jpeg", 500, "camera HTTP 500"},
      {"html", "<html>login</html>", "text/html", 200, "camera response is not JPEG"},
      {"two bytes", "\xFF\xD8", "image/jpeg", 200, "camera response is not JPEG"},
      {"6 MiB", "\xFF\xD8\xFF" + std::string(6 << 20, 'x'), "image/jpeg", 200,
       "camera response too large (>5242880)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s({});
    s.peer.SetSnapshot(c.body, c.content_type, c.status);
    auto got = FetchCameraJPEG(base::Context(), s.peer.URL(), "admin", "s3cret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    EXPECT_EQ(s.peer.Requests().size(), 1u);
  }
  // Exactly 5 MiB is still a photo.
  Started s({});
  s.peer.SetSnapshot("\xFF\xD8\xFF" + std::string(kMaxCameraBytes - 3, 'x'));
  auto got = FetchCameraJPEG(base::Context(), s.peer.URL(), "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxCameraBytes);
}

TEST(CameraFetch, RedirectsAndAddressesAreNotFollowed) {
  Started target({});
  Started s({.auth = Auth::kDigest});
  s.peer.SetRedirect(target.peer.URL());
  auto got = FetchCameraJPEG(base::Context(), s.peer.URL(), "admin", "s3cret");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "camera HTTP 302");
  EXPECT_TRUE(target.peer.Requests().empty());

  // User information in the address is not sent.
  Started open({});
  const std::string url = "http://root:pw@127.0.0.1:" + std::to_string(open.peer.port()) + "/snapshot.jpg";
  ASSERT_TRUE(FetchCameraJPEG(base::Context(), url, "", ""));
  EXPECT_EQ(open.peer.Requests()[0].authorization, "");

  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x.jpg", "gopher://127.0.0.1/"}) {
    auto refused = FetchCameraJPEG(base::Context(), bad, "", "");
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().message(), HasSubstr("camera url: unsupported scheme")) << bad;
  }
}

TEST(DigestChallenges, Parsing) {
  auto c = ParseDigestChallenge(
      R"(  Digest realm="a \"b\" c\d", nonce=xyz , qop="token, AUTH-INT,auth", opaque="o")");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->realm, R"(a "b" c\d)");
  EXPECT_EQ(c->nonce, "xyz");
  EXPECT_EQ(c->qop, "auth-int");
  EXPECT_EQ(c->opaque, "o");
  EXPECT_EQ(c->algorithm, "MD5");
  EXPECT_EQ(ParseDigestChallenge(R"(Digest realm="r", nonce="n", qop="Token2, x")")->qop, "Token2");
  EXPECT_EQ(ParseDigestChallenge(R"(Basic realm="b", DIGEST realm="r", nonce="n", algorithm="")")->algorithm,
            "MD5");

  const std::pair<const char*, const char*> bad[] = {
      {" ", "empty WWW-Authenticate"},
      {R"(Basic realm="x")", "not a Digest challenge"},
      {R"(Digest realm="x")", "digest challenge missing realm/nonce"},
      {R"(Digest realm="", nonce="n")", "digest challenge missing realm/nonce"},
  };
  for (auto [text, want] : bad) EXPECT_EQ(ParseDigestChallenge(text).error().message(), want) << text;

  auto p = ParseAuthParams(R"(a=1, B = "two, three" ,a="x\"y", c="unclosed, d=4)");
  EXPECT_EQ(p["a"], "x\"y");
  EXPECT_EQ(p["b"], "two, three");
  EXPECT_EQ(p["c"], "unclosed, d=4");
  EXPECT_FALSE(p.contains("d"));
  EXPECT_TRUE(ParseAuthParams("=x, y").empty());
}

TEST(DigestChallenges, KnownAnswer) {
  // RFC 2617's example (MD5, qop auth), with its client nonce.
  const DigestChallenge c{.realm = "testrealm@host.com",
                          .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                          .opaque = "5ccc069c403ebaf9f0171e9517f40e41",
                          .qop = "auth"};
  auto h =
      DigestAuthorization("GET", "http://host.com/dir/index.html", "Mufasa", "Circle Of Life", c, "0a4f113b");
  ASSERT_TRUE(h);
  EXPECT_EQ(
      *h,
      R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", algorithm=MD5, qop=auth, nc=00000001, cnonce="0a4f113b")");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THAT(RandomHex(8), MatchesRegex("[0-9a-f]{16}"));
}

TEST(PhotoFitting, SizeAndPixelLimits) {
  // Noise compresses badly: a large photo that must be re-encoded.
  const std::string big = camerapeer::MakeJPEG(1100, 1000, 100);
  ASSERT_GT(big.size(), kMaxPhotoBytes);
  ASSERT_LE(big.size(), kMaxCameraBytes);
  auto fitted = EnsureJPEGUnderLimit(big, kMaxPhotoBytes);
  ASSERT_TRUE(fitted) << fitted.error().message();
  EXPECT_LE(fitted->size(), kMaxPhotoBytes);
  EXPECT_EQ(camerapeer::JPEGSize(*fitted), std::make_pair(1100, 1000));

  // At the limit: kept byte for byte.
  std::string exact = camerapeer::MakeJPEG(200, 100, 90);
  exact.resize(kMaxPhotoBytes, '\0');
  EXPECT_EQ(*EnsureJPEGUnderLimit(exact, kMaxPhotoBytes), exact);

  // A header declaring 65535 × 65535 is refused before any decoding, large or small.
  std::string bomb = camerapeer::DeclareSize(camerapeer::MakeJPEG(64, 64, 90), 65535, 65535);
  EXPECT_EQ(EnsureJPEGUnderLimit(bomb, kMaxPhotoBytes).error().message(),
            "decode jpeg: image too large (65535x65535)");
  bomb.resize(3 << 20, '\0');
  EXPECT_EQ(EnsureJPEGUnderLimit(bomb, kMaxPhotoBytes).error().message(),
            "decode jpeg: image too large (65535x65535)");

  auto garbage = EnsureJPEGUnderLimit("\xFF\xD8\xFF" + std::string(3 << 20, 'z'), kMaxPhotoBytes);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), ::testing::StartsWith("decode jpeg: "));

  // Even quality 40 can't fit a limit this small.
  auto still = EnsureJPEGUnderLimit(big, 1000);
  ASSERT_FALSE(still);
  EXPECT_THAT(still.error().message(), ::testing::StartsWith("jpeg still too large after compress: "));
}

// Pictures that cost far more to decode than their bytes suggest are refused, whatever their size,
// from their markers alone; a camera's own progressive photo is not.
TEST(PhotoFitting, CostlyDecodesAreRefusedBeforeDecoding) {
  struct Case {
    const char* what;
    std::string jpeg;
    std::string error;
  };
  const Case cases[] = {
      {"many scans", camerapeer::MakeManyScanJPEG(64, 48, 600),
       "decode jpeg: too many scans (601, at most 500)"},
      {"scans over a large picture", camerapeer::MakeManyScanJPEG(7000, 7000, 30),
       "decode jpeg: too much work to decode (31 scans over 7000x7000: 23734375 block reads, at most "
       "16000000)"},
      {"coefficients of a large colour picture", camerapeer::MakeManyScanJPEG(7000, 7000, 0, 3),
       "decode jpeg: too much memory to decode (421 MiB, at most 192 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.jpeg.size(), kMaxPhotoBytes);
    auto got = EnsureJPEGUnderLimit(c.jpeg, kMaxPhotoBytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Within the bounds such a picture decodes (to flat grey, which then takes fewer bytes).
  const std::string many = camerapeer::MakeManyScanJPEG(640, 480, 450, 3);
  auto flat = EnsureJPEGUnderLimit(many, many.size() - 1);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(camerapeer::JPEGSize(*flat), std::make_pair(640, 480));

  const std::string progressive = camerapeer::MakeJPEG(1100, 1000, 100, true, 3, /*progressive=*/true);
  ASSERT_GT(progressive.size(), kMaxPhotoBytes);
  auto fitted = EnsureJPEGUnderLimit(progressive, kMaxPhotoBytes);
  ASSERT_TRUE(fitted) << fitted.error().message();
  EXPECT_LE(fitted->size(), kMaxPhotoBytes);
}

// A decoder skips what is not a marker between segments, with only a warning, and goes on to the
// segments behind it: such bytes could hide scans, and the cost of the decode with them, from the
// marker walk. So a photo with them is refused from its markers, small or large, and the walk's
// bounds hold for a photo whose scans never come.
TEST(PhotoFitting, BytesBetweenSegmentsAreRefusedBeforeDecoding) {
  const std::string comment(camerapeer::kComment);
  const std::string small = camerapeer::MakeJPEG(16, 16, 90);
  const std::size_t scan = small.find("\xFF\xDA");
  const std::string stray = "decode jpeg: stray data between segments at byte ";
  struct Case {
    const char* what;
    std::string jpeg;
    std::string error;
  };
  const Case cases[] = {
      {"a zero byte before the scan", camerapeer::InsertBeforeScan(small, 0, std::string(1, '\0')),
       stray + std::to_string(scan)},
      {"a comment, then a stray byte", camerapeer::InsertBeforeScan(small, 0, comment + "\x7F"),
       stray + std::to_string(scan + comment.size())},
      {"a stuffed zero outside a scan", camerapeer::InsertBeforeScan(small, 0, std::string("\xFF\x00", 2)),
       stray + std::to_string(scan)},
      {"a segment length of zero", camerapeer::InsertBeforeScan(small, 0, std::string("\xFF\xFE\x00\x00", 4)),
       "decode jpeg: bad segment length at byte " + std::to_string(scan)},
      // 421 MiB to decode, once the walk sees the second scan.
      {"three colour scans of 7000 x 7000, two behind a stray byte",
       camerapeer::InsertBeforeScan(camerapeer::MakeComponentScanMarkers(7000, 7000, 3), 1, comment + '\0'),
       stray},
      // Some 280 million blocks to walk.
      {"499 grey scans of 6000 x 6000, all but one behind a stray byte",
       camerapeer::InsertBeforeScan(camerapeer::MakeManyScanJPEG(6000, 6000, 498), 1, comment + '\0'), stray},
      // The decoder keeps every coefficient once a scan leaves out a component.
      {"one colour scan of three, the others never sent", camerapeer::MakeComponentScanMarkers(7000, 7000, 1),
       "decode jpeg: too much memory to decode (421 MiB, at most 192 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Past the size limit, where a photo is decoded, too.
    for (const std::string& jpeg : {c.jpeg, c.jpeg + std::string(kMaxPhotoBytes, '\0')}) {
      auto got = EnsureJPEGUnderLimit(jpeg, kMaxPhotoBytes);
      EXPECT_FALSE(got) << "accepted, " << jpeg.size() << " bytes";
      if (!got) {
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      }
    }
  }
}

// A decode that warns of corrupt data fails: the decoder went past bytes the bounds never saw.
TEST(PhotoFitting, ADecodeThatWarnsFails) {
  const std::string big = camerapeer::MakeJPEG(1100, 1000, 100);
  ASSERT_GT(big.size(), kMaxPhotoBytes + 4096);
  struct Case {
    const char* what;
    std::string jpeg;
    std::string error;
  };
  const Case cases[] = {
      {"cut off in its scan", big.substr(0, kMaxPhotoBytes + 4096),
       "decode jpeg: Premature end of JPEG file"},
      {"bytes after its scan", big.substr(0, big.size() - 2) + std::string(100, 'j') + "\xFF\xD9",
       "decode jpeg: Corrupt JPEG data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = EnsureJPEGUnderLimit(c.jpeg, kMaxPhotoBytes);
    EXPECT_FALSE(got) << "accepted";
    if (!got) {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(CameraGateTest, OneAtATimeWithARest) {
  base::FakeClock clock;
  CameraGate gate(clock);
  EXPECT_TRUE(gate.TryBegin());
  EXPECT_FALSE(gate.TryBegin());
  gate.Release();
  clock.Advance(2999ms);
  EXPECT_FALSE(gate.TryBegin());
  clock.Advance(1ms);
  EXPECT_TRUE(gate.TryBegin());
}

// The whole photo path: a show that earns a photo, the camera asked with Digest, a large snapshot
// re-encoded and stored with the show's metadata.
TEST(PhotoTask, StoresTheFittedSnapshot) {
  telemetry::testing::DataRoot root("mediaaudit-photo");
  base::LogCapture log;
  Started s({.auth = Auth::kDigest, .algorithm = "MD5-sess"});
  s.peer.SetSnapshot(camerapeer::MakeJPEG(1100, 1000, 100, true, 7));
  Hub hub;
  auto r = hub.Record({.enabled = true, .photo_every_n = 10}, true,
                      {.kind = "image",
                       .media_object_id = "mo 1",
                       .media_id = "m1",
                       .meta = {{"post_id", "p"}},
                       .camera = {.url = s.peer.URL(), .username = "admin", .password = "s3cret"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->wants_photo);  // the first show of its key
  hub.camera_gate().SetOwe(true);
  r = hub.Record({.enabled = true}, true,
                 {.kind = "image",
                  .media_object_id = "mo 1",
                  .media_id = "m1",
                  .camera = {.url = s.peer.URL(), .username = "admin", .password = "s3cret"}});
  ASSERT_TRUE(r && r->wants_photo);
  ASSERT_TRUE(hub.WaitPhotoTasks());
  auto photos = ListPendingPhotos();
  ASSERT_TRUE(photos);
  ASSERT_EQ(photos->size(), 1u);
  const PendingPhoto& p = photos->front();
  EXPECT_EQ(p.id, r->client_event_id);
  EXPECT_LE(p.bytes, kMaxPhotoBytes);
  EXPECT_EQ(p.meta.media_object_id, "mo 1");
  EXPECT_EQ(p.meta.show_at, r->show_at);
  EXPECT_FALSE(p.meta.captured_at.empty());
  EXPECT_TRUE(log.Contains(fmt::format("mediaaudit: pending photo saved client_event_id={} bytes={}",
                                       r->client_event_id, p.bytes)));

  // A camera that fails: one log line, nothing stored, the camera free again after its rest.
  s.peer.SetSnapshot("nope", "text/plain", 200);
  std::this_thread::sleep_for(kCameraRest);
  hub.camera_gate().SetOwe(true);
  r = hub.Record({.enabled = true}, true,
                 {.kind = "image",
                  .media_object_id = "mo 2",
                  .camera = {.url = s.peer.URL(), .username = "admin", .password = "s3cret"}});
  ASSERT_TRUE(r && r->wants_photo);
  ASSERT_TRUE(hub.WaitPhotoTasks());
  EXPECT_TRUE(log.Contains(
      fmt::format("mediaaudit: camera snapshot failed client_event_id={}: camera response is not JPEG",
                  r->client_event_id)));
  EXPECT_EQ(ListPendingPhotos()->size(), 1u);
}

}  // namespace
}  // namespace orvek::mediaaudit
