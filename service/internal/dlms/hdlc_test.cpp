#include "dlms/hdlc.h"

#include <string>

#include <gtest/gtest.h>

#include "dlms/crc.h"
#include "dlms/test_vectors.h"

namespace orvek::dlms::hdlc {
namespace {

using testvectors::Hx;
namespace tv = testvectors;

TEST(Crc16X25, MatchesTheCatalogueCheckValueAndPublishedFrames) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16X25(ByteSpan(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x906E);
  // The FCS of the published SNRM covers everything between the flags but the FCS itself.
  const Bytes snrm = Hx(tv::kKmethySnrm);
  EXPECT_EQ(Crc16X25(ByteSpan(snrm).subspan(1, snrm.size() - 4)), 0x7118);
  // HCS of the published UA: format, addresses and control.
  const Bytes ua = Hx(tv::kKmethyUa);
  EXPECT_EQ(Crc16X25(ByteSpan(ua).subspan(1, 8)), 0xC5F6);
}

struct PublicFrame {
  std::string_view name;
  std::string_view hex;
  Address dest;
  Address src;
  FrameType type;
  size_t info_size;
};

TEST(Frame, PublicFramesDecodeAndEncodeToTheSameBytes) {
  const PublicFrame frames[] = {
      {"kmethy snrm", tv::kKmethySnrm, {1, 17, 4}, {16, 0, 1}, FrameType::kSNRM, 0},
      {"kmethy ua", tv::kKmethyUa, {16, 0, 1}, {1, 17, 4}, FrameType::kUA, 23},
      {"kmethy aarq", tv::kKmethyAarq, {1, 17, 4}, {16, 0, 1}, FrameType::kI, 34},
      {"forum snrm", tv::kForumSnrmOneByte, {1, 0, 1}, {16, 0, 1}, FrameType::kSNRM, 0},
      {"forum ua", tv::kForumUaEmpty, {16, 0, 1}, {1, 0, 1}, FrameType::kUA, 0},
      {"forum aarq", tv::kForumAarqNone, {1, 0, 1}, {16, 0, 1}, FrameType::kI, 34},
      {"forum frmr", tv::kForumFrmr, {16, 0, 1}, {1, 0, 1}, FrameType::kFRMR, 3},
      {"forum snrm 4", tv::kForumSnrmFourByte, {1, 7905, 4}, {48, 0, 1}, FrameType::kSNRM, 0},
      {"forum ua 4", tv::kForumUaTwoByteLengths, {48, 0, 1}, {1, 7905, 4}, FrameType::kUA, 23},
      {"forum aarq low", tv::kForumAarqLow, {1, 7905, 4}, {48, 0, 1}, FrameType::kI, 90},
      {"forum aare", tv::kForumAareAccepted, {48, 0, 1}, {1, 7905, 4}, FrameType::kI, 77},
      {"aare refused", tv::kAareRefused, {16, 0, 1}, {1, 0, 2}, FrameType::kI, 28},
      {"forum get", tv::kForumGetAssociation, {1, 0, 1}, {32, 0, 1}, FrameType::kI, 16},
      {"habr get", tv::kHabrGet, {1, 16, 2}, {32, 0, 1}, FrameType::kI, 16},
      {"habr response", tv::kHabrGetResponse, {32, 0, 1}, {1, 16, 2}, FrameType::kI, 21},
      {"push", tv::kAidonPush, {32, 0, 1}, {4, 65, 2}, FrameType::kUI, 257},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    const Bytes bytes = Hx(f.hex);
    auto frame = DecodeFrame(bytes);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->dest, f.dest);
    EXPECT_EQ(frame->src, f.src);
    EXPECT_EQ(frame->type(), f.type);
    EXPECT_FALSE(frame->segmented);
    EXPECT_EQ(frame->info.size(), f.info_size);
    auto again = EncodeFrame(*frame);
    ASSERT_TRUE(again);
    EXPECT_EQ(Hex(*again), Hex(bytes));
  }
}

TEST(Frame, ACorruptedCheckIsRefused) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    size_t flip;  // index of the byte to change
    std::string_view error;
  };
  const Case cases[] = {
      {"fcs of a frame without information", tv::kKmethySnrm, 9, "hdlc: bad frame check sequence"},
      {"hcs, caught by the fcs", tv::kKmethyUa, 9, "hdlc: bad frame check sequence"},
      {"information byte", tv::kKmethyUa, 20, "hdlc: bad frame check sequence"},
      {"address byte", tv::kHabrGet, 4, "hdlc: bad frame check sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Hx(c.hex);
    bytes[c.flip] ^= 0x01;
    auto frame = DecodeFrame(bytes);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), c.error);
  }
  // A bad HCS is caught even when the FCS was recomputed over the damaged header.
  Bytes bytes = Hx(tv::kKmethyUa);
  bytes[9] ^= 0x01;
  const uint16_t fcs = Crc16X25(ByteSpan(bytes).subspan(1, bytes.size() - 4));
  bytes[bytes.size() - 3] = static_cast<uint8_t>(fcs);
  bytes[bytes.size() - 2] = static_cast<uint8_t>(fcs >> 8);
  auto frame = DecodeFrame(bytes);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "hdlc: bad header check sequence");
}

TEST(Frame, MalformedFramesAreErrorsNotReads) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  // The last three have a valid FCS, so the fields behind it are what is refused.
  const Case cases[] = {
      {"", "hdlc: frame too short"},
      {"7E7E", "hdlc: frame too short"},
      {"7EA00A000200232193187100", "hdlc: missing flag"},
      {"7EA00B00020023219318717E", "hdlc: length field does not match the frame"},
      {"7E800A00020023219318717E", "hdlc: not a type 3 frame"},
      {"7EA00B020406080A2193B1337E", "hdlc: address longer than four bytes"},
      {"7EA0090204052193BD8D7E", "hdlc: three-byte address"},
      {"7EA00803219312E1517E", "hdlc: information field without header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto frame = DecodeFrame(Hx(c.hex));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), c.error);
  }
}

TEST(Address, ServerAddressesFollowTheLogicalAndPhysicalRanges) {
  auto small = Address::Server(1, 17);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Value(), 145u);
  Bytes out;
  EncodeAddress(*small, out);
  EXPECT_EQ(Hex(out), "02 23");

  auto large = Address::Server(1, 200);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->Value(), 16584u);
  out.clear();
  EncodeAddress(*large, out);
  EXPECT_EQ(Hex(out), "00 02 02 91");

  auto too_large = Address::Server(1, 16384);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "Invalid logical or physical address.");

  out.clear();
  EncodeAddress(Address::Client(48), out);
  EXPECT_EQ(Hex(out), "61");
}

TEST(Control, FieldsOfEveryFrameType) {
  struct Case {
    uint8_t control;
    FrameType type;
    uint8_t ns, nr;
  };
  const Case cases[] = {
      {0x93, FrameType::kSNRM, 0, 0}, {0x73, FrameType::kUA, 0, 0},  {0x53, FrameType::kDISC, 0, 0},
      {0x1F, FrameType::kDM, 0, 0},   {0x0F, FrameType::kDM, 0, 0},  {0x97, FrameType::kFRMR, 0, 0},
      {0x13, FrameType::kUI, 0, 0},   {0x03, FrameType::kUI, 0, 0},  {0x10, FrameType::kI, 0, 0},
      {0xDC, FrameType::kI, 6, 6},    {0xB2, FrameType::kI, 1, 5},   {0x31, FrameType::kRR, 0, 1},
      {0x35, FrameType::kRNR, 0, 1},  {0x39, FrameType::kREJ, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const Control parsed = ParseControl(c.control);
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(parsed.ns, c.ns);
    EXPECT_EQ(parsed.nr, c.nr);
  }
  EXPECT_EQ(IControl(6, 6), 0xDC);
  EXPECT_EQ(SControl(FrameType::kRR, 1), 0x31);
  EXPECT_EQ(SControl(FrameType::kREJ, 1), 0x39);
}

TEST(LinkParams, PublishedNegotiationsDecodeAndEncode) {
  auto ua = DecodeFrame(Hx(tv::kKmethyUa));
  ASSERT_TRUE(ua);
  auto params = DecodeLinkParams(ua->info);
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, (LinkParams{128, 128, 1, 1}));
  EXPECT_EQ(Hex(EncodeLinkParams(*params)), Hex(ua->info));

  auto ua2 = DecodeFrame(Hx(tv::kForumUaTwoByteLengths));
  ASSERT_TRUE(ua2);
  auto params2 = DecodeLinkParams(ua2->info);
  ASSERT_TRUE(params2);
  EXPECT_EQ(*params2, (LinkParams{529, 529, 1, 1}));
  EXPECT_EQ(Hex(EncodeLinkParams(*params2)), Hex(ua2->info));

  // One-byte values, an unknown parameter, and an empty field (the defaults).
  auto mixed = DecodeLinkParams(Hx("81 80 0C 05 01 40 06 01 80 09 01 00 07 01 01"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (LinkParams{64, 128, 1, 1}));
  EXPECT_EQ(*DecodeLinkParams({}), LinkParams{});
  EXPECT_FALSE(DecodeLinkParams(Hx("81 80 05 05 02 00")));  // group longer than the field
  EXPECT_FALSE(DecodeLinkParams(Hx("81 80 03 05 03 00")));  // a three-byte value
}

TEST(FrameScanner, FindsFramesInNoiseSplitAndJoined) {
  const Bytes snrm = Hx(tv::kKmethySnrm);
  const Bytes ua = Hx(tv::kKmethyUa);
  Bytes bad = Hx(tv::kHabrGet);
  bad[10] ^= 0xFF;
  Bytes stream = Hx("00 FF 7E 12 A0");  // noise, a stray flag, half a format
  Append(stream, snrm);
  Append(stream, Hx("7E 7E 55"));  // doubled flags and noise between frames
  Append(stream, bad);
  stream.pop_back();  // the next frame shares the closing flag
  Append(stream, ua);

  for (size_t chunk : {size_t{1}, size_t{3}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameScanner scanner;
    std::vector<Frame> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      scanner.Append(ByteSpan(stream).subspan(off, std::min(chunk, stream.size() - off)));
      while (auto f = scanner.Next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type(), FrameType::kSNRM);
    EXPECT_EQ(got[1].type(), FrameType::kUA);
    EXPECT_GE(scanner.bad_frames(), 1u);
    EXPECT_GT(scanner.skipped_bytes(), 0u);
  }
}

TEST(FrameScanner, OneLargeReadKeepsEveryFrameInIt) {
  Bytes stream;
  for (int i = 0; i < 600; ++i) Append(stream, Hx(tv::kKmethyUa));  // about 22 KB in one read
  FrameScanner scanner;
  scanner.Append(stream);
  int frames = 0;
  while (scanner.Next()) ++frames;
  EXPECT_EQ(frames, 600);
}

TEST(FrameScanner, ANoiseFlagThatLooksLikeAFrameStartDoesNotHideTheNextFrame) {
  // 7E A7 FF claims a 2047-byte frame; the real frame right after it must still come out.
  Bytes stream = Hx("7E A7 FF 01 02");
  Append(stream, Hx(tv::kKmethySnrm));
  FrameScanner scanner;
  scanner.Append(stream);
  auto f = scanner.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type(), FrameType::kSNRM);
}

TEST(FrameScanner, EndlessNoiseKeepsTheBufferBounded) {
  FrameScanner scanner;
  const Bytes noise(1000, 0x55);
  for (int i = 0; i < 100; ++i) {
    scanner.Append(noise);
    EXPECT_FALSE(scanner.Next());
  }
  EXPECT_LE(scanner.buffered(), kMaxFrameLength + 2);
  scanner.Append(Hx(tv::kKmethySnrm));
  EXPECT_TRUE(scanner.Next());
}

TEST(Link, A600ByteApduIsSegmentedUnder128BytesAndReassembled) {
  Link client(Role::kClient, Address::Client(48), {1, 17, 2});
  Link server(Role::kServer, {1, 17, 2}, Address::Client(48));
  client.SetParams({128, 128, 1, 1});
  server.SetParams({128, 128, 1, 1});
  Bytes apdu(600);
  for (size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<uint8_t>(i * 7);

  for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
    const auto frames = from->IFrames(apdu);
    ASSERT_EQ(frames.size(), 5u);  // 603 bytes with the LLC header, 128 per frame
    for (size_t i = 0; i < frames.size(); ++i) {
      auto f = DecodeFrame(frames[i]);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->segmented, i + 1 < frames.size());
      EXPECT_LE(f->info.size(), 128u);
      EXPECT_EQ(ParseControl(f->control).ns, (from->send_seq() + 8 - frames.size() + i) % 8);
      auto step = to->AcceptI(*f);
      ASSERT_TRUE(step) << step.error().message();
      EXPECT_EQ(*step, i + 1 < frames.size() ? Link::Assembly::kSegment : Link::Assembly::kComplete);
    }
    EXPECT_EQ(to->TakeApdu(), apdu);
  }
}

TEST(Link, RefusesOutOfSequenceFramesAndOverlongReassembly) {
  Link sender(Role::kServer, {1, 17, 2}, Address::Client(48));
  Link receiver(Role::kClient, Address::Client(48), {1, 17, 2});
  (void)sender.IFrames(Hx("C4 01 C1 00 11 05"));  // numbered 0, never delivered
  const auto second = sender.IFrames(Hx("C4 01 C1 00 11 06"));
  auto out_of_order = receiver.AcceptI(*DecodeFrame(second[0]));
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().message(), "hdlc: unexpected send sequence number 1, expected 0");

  Link big_sender(Role::kServer, {1, 17, 2}, Address::Client(48));
  big_sender.SetParams({32, 32, 1, 1});
  Link small_receiver(Role::kClient, Address::Client(48), {1, 17, 2});
  small_receiver.SetMaxApdu(100);
  base::Result<Link::Assembly> step = Link::Assembly::kSegment;
  for (const auto& bytes : big_sender.IFrames(Bytes(200, 0x01))) {
    step = small_receiver.AcceptI(*DecodeFrame(bytes));
    if (!step) break;
  }
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "hdlc: reassembled information too long");
}

TEST(Link, AFrameRejectCarriesTheRejectedControlTheStateAndTheReason) {
  // The published frame reject: a meter refusing the client's I-frame 0x10 as undefined, nothing
  // numbered yet on either side.
  Link meter(Role::kServer, {1, 0, 1}, Address::Client(16));
  EXPECT_EQ(Hex(meter.Frmr(0x10, kFrmrInvalidControl)), Hex(Hx(tv::kForumFrmr)));

  // Once the meter took one I-frame and sent one, V(R) and V(S) are 1.
  Link client(Role::kClient, Address::Client(16), {1, 0, 1});
  ASSERT_TRUE(meter.AcceptI(*DecodeFrame(client.IFrames(Hx("C0 01 C1 00 08 00 00 01 00 00 FF 02 00"))[0])));
  (void)meter.IFrames(Hx("C4 01 C1 00 11 05"));
  auto frmr = DecodeFrame(meter.Frmr(0x32, kFrmrInfoTooLong));
  ASSERT_TRUE(frmr);
  EXPECT_EQ(frmr->type(), FrameType::kFRMR);
  EXPECT_EQ(Hex(frmr->info), "32 22 04");
}

}  // namespace
}  // namespace orvek::dlms::hdlc
