// Byte strings from public DLMS/COSEM references, shared by the codec tests. Each comment says
// where the bytes come from; none of them was produced by this codec. Every frame's HCS and FCS
// was checked with a separate CRC-16/X.25 implementation when it was added here.
#pragma once

#include <stdexcept>
#include <string_view>

#include "dlms/bytes.h"
#include "dlms/hdlc.h"

namespace orvek::dlms::testvectors {

// The bytes of a hexadecimal literal of the tests (blanks allowed).
inline Bytes Hx(std::string_view hex) {
  auto bytes = ParseHex(hex);
  if (!bytes) throw std::invalid_argument(bytes.error().message());
  return *bytes;
}

// The APDU of a published frame: its information field without the LLC header.
inline Bytes ApduOf(std::string_view frame_hex) {
  auto frame = hdlc::DecodeFrame(Hx(frame_hex));
  if (!frame || frame->info.size() < 3) throw std::invalid_argument("not a frame with information");
  return Bytes(frame->info.begin() + 3, frame->info.end());
}

// "Examples for DLMS/COSEM information exchange", G. Kmethy (DLMS User Association), section 1:
// SNRM to server upper 1 / lower 17 (four-byte address) from client 16 (0x21), no parameters.
inline constexpr std::string_view kKmethySnrm = "7EA00A00020023219318717E";
// Same document, section 1: the UA with 128/128 information lengths and window 1/1.
inline constexpr std::string_view kKmethyUa =
    "7EA023210002002373F6C58180140502008006020080070400000001080400000001CE6A7E";
// Same document, section 2: AARQ without authentication, conformance 00 30 1D, max PDU FFFF.
inline constexpr std::string_view kKmethyAarq =
    "7EA02E0002002321107ECBE6E600601DA109060760857405080101BE10040E01000000065F1F040000301DFFFFD4C57E";

// gurux.fi forum topic "I got AARQ failed" (2018), a client's trace.txt: one-byte server
// address 1, client 16.
inline constexpr std::string_view kForumSnrmOneByte = "7EA0070321930F017E";
inline constexpr std::string_view kForumUaEmpty = "7EA00721037301407E";
inline constexpr std::string_view kForumAarqNone =
    "7EA02B032110FBAFE6E600601DA109060760857405080101BE10040E01000000065F1F0400001E1DFFFFC5E47E";
inline constexpr std::string_view kForumFrmr = "7EA00C2103973E211000016B5B7E";

// gurux.fi forum node 25467 (2024), a GXDLMSDirector trace: four-byte server address
// (upper 1, lower 7905), client 48, Low authentication with the password
// "87654321", ciphered user information, and the AARE that accepted it.
inline constexpr std::string_view kForumSnrmFourByte = "7EA00A00027AC3619334B87E";
inline constexpr std::string_view kForumUaTwoByteLengths =
    "7EA0236100027AC3731CDD8180140502021106020211070400000001080400000001FCA87E";
inline constexpr std::string_view kForumAarqLow =
    "7EA06600027AC36110B81BE6E6006055A109060760857405080103A60A04084C594530303030318A0207808B07608574"
    "05080201AC0A80083837363534333231BE230421211F3000000000FA47F4C4DC2E87764A67D4A0DB13FAF2169B9E6C3A"
    "B5B077F8142DF77E";
inline constexpr std::string_view kForumAareAccepted =
    "7EA0596100027AC3309855E6E7006148A109060760857405080103A203020100A305A103020100A40A04084C59456472"
    "FB0F50BE230421281F301ED1A12B37A7F64B15E629FAD40B176E619A88876366EAE44319F2552A42A6017E";

// gurux.fi forum node 24607 (2024), "Decoding of AARQ packet byte by byte": Low authentication
// with sixteen "1" characters as the password, one-byte server address 1, client 32.
inline constexpr std::string_view kForumAarqLowLongPassword =
    "7EA05F03411007E2E6E6006051A109060760857405080103A60A040848504C37323939388A0207808B07608574050802"
    "01AC12801031313131313131313131313131313131BE17041521132000000001E9C53132607662DC7A94A61439BFBEB5"
    "7E";

// GitHub Gurux/gurux.dlms.java pull request 22, a comment quoting the frame its author received:
// AARE rejected-permanent, acse-service-user diagnostic 13 (authentication failure).
inline constexpr std::string_view kAareRefused =
    "7EA026210201304F22E6E7006117A109060760857405080101A203020101A305A10302010DAE4F7E";

// gurux.fi forum node 20546 (2023), "DLMS (HDLC) Packet Description": GET of attribute 1 of the
// association object 0.0.40.0.0.255 (class 15), no selective access.
inline constexpr std::string_view kForumGetAssociation =
    "7EA0190341B23239E6E600C001C1000F0000280000FF0100F9797E";

// habr.com article 650579, comments: GET of 0.0.96.1.4.255 attribute 2 (class 1) and the
// meter's answer, an octet-string(12) date-time 2021-10-21 22:05:16 without deviation.
inline constexpr std::string_view kHabrGet = "7EA01A022141DC6BACE6E600C001C100010000600104FF020065D27E";
inline constexpr std::string_view kHabrGetResponse =
    "7EA01F410221FC4D11E6E700C401C100090C07E50A150416051000800000D55F7E";

// GitHub toreamun/amshan-homeassistant issue 47: a push frame from a meter's customer port (UI frame,
// two-byte source address, length above 255) carrying a data-notification with twelve structures.
inline constexpr std::string_view kAidonPush =
    "7EA10B41088313FA7CE6E7000F4000000000010C020209060101000281FF0A0B4149444F4E5F56303030310202090600"
    "00600100FF0A1037333539393932393032303831323036020209060000600107FF0A0436353430020309060100010700"
    "FF060000001102020F00161B020309060100020700FF060000000002020F00161B020309060100030700FF0600000000"
    "02020F00161D020309060100040700FF060000000F02020F00161D0203090601001F0700FF10000002020FFF16210203"
    "09060100470700FF10000002020FFF1621020309060100200700FF12094402020FFF1623020309060100340700FF1209"
    "4102020FFF1623020309060100480700FF12094B02020FFF16233CDA7E";

}  // namespace orvek::dlms::testvectors
