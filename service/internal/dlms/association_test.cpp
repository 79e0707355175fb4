#include <gtest/gtest.h>

#include "dlms/acse.h"
#include "dlms/auth.h"
#include "dlms/hdlc.h"
#include "dlms/test_vectors.h"

namespace orvek::dlms {
namespace {

using testvectors::ApduOf;
using testvectors::Hx;
namespace tv = testvectors;

std::string Text(ByteSpan b) { return {b.begin(), b.end()}; }

TEST(Aarq, PublishedRequestsDecodeAndEncodeToTheSameBytes) {
  struct Case {
    std::string_view name;
    std::string_view frame;
    ApplicationContext context;
    Mechanism mechanism;
    std::string password;
    bool title;
  };
  const Case cases[] = {
      {"without authentication", tv::kKmethyAarq, ApplicationContext::kLogicalName, Mechanism::kNone, "",
       false},
      {"without authentication, forum", tv::kForumAarqNone, ApplicationContext::kLogicalName,
       Mechanism::kNone, "", false},
      {"low", tv::kForumAarqLow, ApplicationContext::kLogicalNameCiphered, Mechanism::kLow, "87654321", true},
      {"low, long password", tv::kForumAarqLowLongPassword, ApplicationContext::kLogicalNameCiphered,
       Mechanism::kLow, "1111111111111111", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes apdu = ApduOf(c.frame);
    auto aarq = DecodeAarq(apdu);
    ASSERT_TRUE(aarq) << aarq.error().message();
    EXPECT_EQ(aarq->context, c.context);
    EXPECT_EQ(aarq->mechanism, c.mechanism);
    EXPECT_EQ(Text(aarq->authentication_value), c.password);
    EXPECT_EQ(aarq->calling_ap_title.has_value(), c.title);
    EXPECT_EQ(Hex(EncodeAarq(*aarq)), Hex(apdu));
  }
}

TEST(Aarq, PublishedInitiateRequestsDecode) {
  struct Case {
    std::string_view frame;
    uint32_t conformance;
  };
  for (const Case& c : {Case{tv::kKmethyAarq, 0x00301D}, Case{tv::kForumAarqNone, 0x001E1D}}) {
    auto aarq = DecodeAarq(ApduOf(c.frame));
    ASSERT_TRUE(aarq);
    auto init = DecodeInitiateRequest(aarq->user_information);
    ASSERT_TRUE(init) << init.error().message();
    EXPECT_EQ(init->conformance, c.conformance);
    EXPECT_EQ(init->max_receive_pdu, 0xFFFF);
    EXPECT_EQ(init->dlms_version, 6);
    EXPECT_TRUE(init->response_allowed);
    EXPECT_FALSE(init->dedicated_key);
    EXPECT_EQ(Hex(EncodeInitiateRequest(*init)), Hex(aarq->user_information));
  }
  EXPECT_EQ(ConformanceNames(0x00301D),
            (std::vector<std::string_view>{"Attribute0SupportedWithGet", "BlockTransferWithGetOrRead", "Get",
                                           "Set", "SelectiveAccess", "Action"}));
}

TEST(Aarq, LowAuthenticationWithAKnownPasswordProposingGet) {
  // Assembled field by field from the AARQ layout: LN context, sender-acse-requirements,
  // mechanism-name Low, calling-authentication-value "12345678", InitiateRequest with conformance
  // Get (bit 19) and a client max receive PDU of 65535.
  const Bytes expected =
      Hx("60 36 A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 01"
         " AC 0A 80 08 31 32 33 34 35 36 37 38 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 00 10 FF FF");
  Aarq aarq;
  aarq.mechanism = Mechanism::kLow;
  aarq.authentication_value = Hx("31 32 33 34 35 36 37 38");
  aarq.user_information = EncodeInitiateRequest({.conformance = kConformanceGet});
  EXPECT_EQ(Hex(EncodeAarq(aarq)), Hex(expected));
  auto back = DecodeAarq(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, aarq);
}

TEST(Aare, PublishedAnswersDecodeAndEncodeToTheSameBytes) {
  struct Case {
    std::string_view name;
    std::string_view frame;
    AssociationResult result;
    uint8_t diagnostic;
    std::string text;
  };
  const Case cases[] = {
      {"accepted", tv::kForumAareAccepted, AssociationResult::kAccepted, 0, "null"},
      {"refused: wrong password", tv::kAareRefused, AssociationResult::kRejectedPermanent, 13,
       "authentication failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes apdu = ApduOf(c.frame);
    auto aare = DecodeAare(apdu);
    ASSERT_TRUE(aare) << aare.error().message();
    EXPECT_EQ(aare->result, c.result);
    EXPECT_EQ(aare->diagnostic_source, 1);
    EXPECT_EQ(aare->diagnostic, c.diagnostic);
    EXPECT_EQ(AssociationDiagnosticText(aare->diagnostic_source, aare->diagnostic), c.text);
    EXPECT_EQ(Hex(EncodeAare(*aare)), Hex(apdu));
  }
}

TEST(Aare, HighLevelChallengeAndInitiateResponseRoundTrip) {
  Aare aare;
  aare.diagnostic = kDiagnosticAuthenticationRequired;
  aare.mechanism = Mechanism::kHighMd5;
  aare.authentication_value = Hx("50 36 77 52 4A 32 31 46");
  aare.user_information = EncodeInitiateResponse({.conformance = kConformanceGet, .max_receive_pdu = 0x01F4});
  const Bytes encoded = EncodeAare(aare);
  EXPECT_EQ(
      Hex(encoded),
      "61 42 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 0E 88 02 07 80 89 07 60 85 "
      "74 05 08 02 03 AA 0A 80 08 50 36 77 52 4A 32 31 46 BE 10 04 0E 08 00 06 5F 1F 04 00 00 00 10 01 F4 "
      "00 07");
  auto back = DecodeAare(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, aare);
  auto init = DecodeInitiateResponse(back->user_information);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->max_receive_pdu, 0x01F4);
  EXPECT_EQ(init->vaa_name, 0x0007);
}

TEST(Association, MalformedAnswersAreErrors) {
  const std::string_view cases[] = {
      "61",
      "61 05 A1 03 02 01 00",                    // no application context
      "61 10 A1 09 06 07 60 85 74 05 08 01 01",  // length beyond the data
      "61 0B A1 09 06 07 60 85 74 05 08 01 09",  // unknown context, no result
      "62 00",
      "61 84 FF FF FF FF 00",
  };
  for (auto hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeAare(Hx(hex)));
  }
  EXPECT_FALSE(DecodeInitiateResponse(Hx("08 00 06 5F 1F 04 00 00 00")));
  EXPECT_FALSE(DecodeInitiateRequest(Hx("01 02")));
}

TEST(ConfirmedServiceError, NamesTheFailedInitiate) {
  auto e = DecodeConfirmedServiceError(Hx("0E 01 06 01"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "confirmed service error: initiate: dlms-version-too-low");
  EXPECT_EQ(Hex(EncodeConfirmedServiceError(*e)), "0E 01 06 01");
  EXPECT_EQ((ConfirmedServiceError{5, 5, 1}.Text()),
            "confirmed service error: access: scope-of-access-violated");
  EXPECT_FALSE(DecodeConfirmedServiceError(Hx("0E 01")));
}

TEST(Names, MechanismsPoliciesAndConformanceReadWithoutRegardToCase) {
  EXPECT_EQ(MechanismFromName("high"), Mechanism::kHigh);
  EXPECT_EQ(MechanismFromName("HIGHsha1"), Mechanism::kHighSha1);
  EXPECT_EQ(MechanismFromName("Strong"), std::nullopt);
  EXPECT_EQ(MechanismName(Mechanism::kHighMd5), "HighMD5");
  EXPECT_EQ(SecurityPolicyFromName("authenticationencryption"), SecurityPolicy::kAuthenticationEncryption);
  EXPECT_EQ(ConformanceFromName("get"), kConformanceGet);
  EXPECT_EQ(ConformanceFromName("SelectiveAccess"), kConformanceSelectiveAccess);
  EXPECT_EQ(ConformanceFromName("Fetch"), std::nullopt);
  EXPECT_EQ(kConformanceGet, 0x000010u);
}

TEST(Hls, ProcessingMatchesValuesComputedWithOpenSslByHand) {
  // openssl enc -aes-128-ecb -nopad with the key "12345678" zero-padded, on the challenge
  // "P6wRJ21F" zero-padded; openssl dgst -md5 / -sha1 of "P6wRJ21F12345678".
  const Bytes challenge = Hx("50 36 77 52 4A 32 31 46");
  const Bytes secret = Hx("31 32 33 34 35 36 37 38");
  struct Case {
    Mechanism mechanism;
    std::string_view expected;
  };
  const Case cases[] = {
      {Mechanism::kHigh, "581B1129EE22C77FE02AEB1798C158B9"},
      {Mechanism::kHighMd5, "53D4537E37DAB4FF089629E25557AF9F"},
      {Mechanism::kHighSha1, "6DBD949D1B1EFDD6FE5F9EA627877E986E8708CB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MechanismName(c.mechanism));
    auto f = HlsResponse(c.mechanism, secret, challenge);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, Hx(c.expected));
  }
  // A secret longer than 16 bytes is cut to 16 for the key.
  auto cut = HlsResponse(Mechanism::kHigh, Hx("73656372657473656372657473656372 6574 2D6C6F6E67"),
                         Hx("30313233343536373839414243444546"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, Hx("497D3A621AC14BFC331CC0F924FE159D"));

  auto gmac = HlsResponse(Mechanism::kHighGmac, secret, challenge);
  ASSERT_FALSE(gmac);
  EXPECT_EQ(gmac.error().message(), "authentication HighGMAC not supported");
  auto random = RandomBytes(16);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 16u);
  EXPECT_TRUE(ConstantTimeEqual(challenge, challenge));
  EXPECT_FALSE(ConstantTimeEqual(challenge, secret));
}

}  // namespace
}  // namespace orvek::dlms
