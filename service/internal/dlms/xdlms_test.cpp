#include "dlms/xdlms.h"

#include <gtest/gtest.h>

#include "dlms/hdlc.h"
#include "dlms/test_vectors.h"

namespace orvek::dlms {
namespace {

using testvectors::ApduOf;
using testvectors::Hx;
namespace tv = testvectors;

TEST(Get, PublishedRequestsWithoutSelectiveAccessDecodeAndEncode) {
  struct Case {
    std::string_view frame;
    AttributeDescriptor attribute;
  };
  const Case cases[] = {
      {tv::kForumGetAssociation, {kClassAssociationLn, *ParseObis("0.0.40.0.0.255"), 1}},
      {tv::kHabrGet, {kClassData, *ParseObis("0.0.96.1.4.255"), 2}},
  };
  for (const auto& c : cases) {
    const Bytes apdu = ApduOf(c.frame);
    auto req = DecodeGetRequest(apdu);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->kind, GetRequest::Kind::kNormal);
    EXPECT_EQ(req->invoke_id, 0xC1);
    EXPECT_EQ(req->attribute, c.attribute);
    EXPECT_FALSE(req->access);
    EXPECT_EQ(Hex(EncodeGetRequest(*req)), Hex(apdu));
  }
}

TEST(Get, PublishedNormalResponseDecodesAndEncodes) {
  const Bytes apdu = ApduOf(tv::kHabrGetResponse);
  auto resp = DecodeGetResponse(apdu);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->kind, GetResponse::Kind::kNormal);
  EXPECT_FALSE(resp->access_result);
  EXPECT_EQ(resp->data.type(), DataType::kOctetString);
  EXPECT_EQ(resp->data.bytes().size(), 12u);
  EXPECT_EQ(Hex(EncodeGetResponse(*resp)), Hex(apdu));
}

TEST(Get, SelectiveAccessByEntry) {
  // Assembled from the GET request layout with the entry descriptor of selective access by entry
  // (selector 2: from_entry, to_entry, from_selected_value, to_selected_value): entries 3 to 30 of
  // the hourly load profile, every column.
  const Bytes expected =
      Hx("C0 01 C1 00 07 01 00 63 01 00 FF 02 01 02 02 04 06 00 00 00 03 06 00 00 00 1E 12 00 01 12 00 00");
  GetRequest req;
  req.attribute = {kClassProfileGeneric, *ParseObis("1.0.99.1.0.255"), 2};
  req.access = EntryAccess({3, 30, 1, 0});
  EXPECT_EQ(Hex(EncodeGetRequest(req)), Hex(expected));
  auto back = DecodeGetRequest(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
  EXPECT_EQ(ParseEntryAccess(*back->access), (EntryRange{3, 30, 1, 0}));
  EXPECT_EQ(ParseEntryAccess({1, Data()}), std::nullopt);  // by range is not by entry
}

TEST(Get, SelectiveAccessByRange) {
  // Selector 1: the restricting object (the clock's time), from and to values, and the selected
  // columns (none: all of them). Entries of the hourly load profile from 14 March 2026 00:00 to
  // 05:00, local time of the meter.
  const Bytes expected =
      Hx("C0 01 C1 00 07 01 00 63 01 00 FF 02 01 01 02 04"
         " 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00"
         " 09 0C 07 EA 03 0E FF 00 00 00 FF 80 00 FF"
         " 09 0C 07 EA 03 0E FF 05 00 00 FF 80 00 FF"
         " 01 00");
  const CaptureObjectDefinition clock{kClassClock, *ParseObis("0.0.1.0.0.255"), 2, 0};
  RangeDescriptor range{clock,
                        Data::OctetString(Hx("07 EA 03 0E FF 00 00 00 FF 80 00 FF")),
                        Data::OctetString(Hx("07 EA 03 0E FF 05 00 00 FF 80 00 FF")),
                        {}};
  GetRequest req;
  req.attribute = {kClassProfileGeneric, *ParseObis("1.0.99.1.0.255"), 2};
  req.access = RangeAccess(range);
  EXPECT_EQ(Hex(EncodeGetRequest(req)), Hex(expected));
  auto back = DecodeGetRequest(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(ParseRangeAccess(*back->access), range);
  EXPECT_EQ(ParseEntryAccess(*back->access), std::nullopt);

  // Selected columns come back in their order; a descriptor of the wrong shape is no range.
  range.selected = {clock, {kClassRegister, *ParseObis("1.0.1.29.0.255"), 2, 0}};
  EXPECT_EQ(ParseRangeAccess(RangeAccess(range)), range);
  AccessSelection short_column = RangeAccess(range);
  short_column.parameters.items()[0].items().pop_back();
  EXPECT_EQ(ParseRangeAccess(short_column), std::nullopt);
  EXPECT_EQ(ParseRangeAccess(EntryAccess({1, 2, 1, 0})), std::nullopt);
}

TEST(Get, ResponsesWithDataBlocksAndNext) {
  // Assembled from the Get-Response-With-Datablock layout: a two-block answer carrying an array of
  // two profile rows (date-time octet string and a double-long-unsigned each).
  const Bytes first =
      Hx("C4 02 C1 00 00 00 00 01 00 14 01 02 02 02 09 0C 07 E8 01 0F 01 0A 00 00 00 80 00 00 06 00");
  const Bytes last =
      Hx("C4 02 C1 01 00 00 00 02 00 18 00 03 E8 02 02 09 0C 07 E8 01 0F 01 0B 00 00 00 80 00 00 06 00 00 04 "
         "4C");
  Bytes joined;
  for (const Bytes* apdu : {&first, &last}) {
    auto resp = DecodeGetResponse(*apdu);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->kind, GetResponse::Kind::kWithDatablock);
    EXPECT_EQ(Hex(EncodeGetResponse(*resp)), Hex(*apdu));
    Append(joined, resp->raw);
  }
  auto rows = DecodeData(joined);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->items().size(), 2u);
  EXPECT_EQ(rows->items()[1].items()[1].AsInt64(), 1100);

  GetRequest next{.kind = GetRequest::Kind::kNext, .block_number = 1};
  EXPECT_EQ(Hex(EncodeGetRequest(next)), "C0 02 C1 00 00 00 01");
  EXPECT_EQ(*DecodeGetRequest(Hx("C0 02 C1 00 00 00 01")), next);

  auto denied = DecodeGetResponse(Hx("C4 01 C1 01 03"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->access_result, kAccessReadWriteDenied);
  EXPECT_EQ(DataAccessResultText(*denied->access_result), "read-write denied");
  auto block_denied = DecodeGetResponse(Hx("C4 02 C1 01 00 00 00 01 01 0E"));
  ASSERT_TRUE(block_denied);
  EXPECT_EQ(block_denied->access_result, kAccessDataBlockUnavailable);
}

TEST(Get, MalformedRequestsAndResponsesAreErrors) {
  const std::string_view responses[] = {
      "C4",
      "C4 03 C1 00 00",                                // get-response-with-list is not part of the subset
      "C4 01 C1 00",                                   // no data
      "C4 01 C1 02 00",                                // a result choice that does not exist
      "C4 02 C1 00 00 00 00 01 00 84 FF FF FF FF 00",  // raw data longer than the APDU
      "C4 01 C1 00 11 05 00",                          // trailing bytes
      "C0 01 C1 00 07 01 00 63 01 00 FF 02 00",        // a request is not a response
  };
  for (auto hex : responses) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeGetResponse(Hx(hex)));
  }
  const std::string_view requests[] = {
      "C0 01 C1 00 07",                                   // truncated descriptor
      "C0 01 C1 00 07 01 00 63 01 00 FF 02 01 02 01 84",  // truncated access parameters
      "C0 01 C1 00 07 01 00 63 01 00 FF 02 02",           // bad access flag
      "C0 03 C1 00 00 00 01",                             // get-request-with-list
  };
  for (auto hex : requests) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeGetRequest(Hx(hex)));
  }
}

TEST(Action, ReplyToHighLevelAuthentication) {
  ActionRequest req;
  req.method = {kClassAssociationLn, *ParseObis("0.0.40.0.0.255"), 1};
  req.parameters = Data::OctetString(Hx("53D4537E37DAB4FF089629E25557AF9F"));
  const Bytes encoded = EncodeActionRequest(req);
  EXPECT_EQ(Hex(encoded),
            "C3 01 C1 00 0F 00 00 28 00 00 FF 01 01 09 10 53 D4 53 7E 37 DA B4 FF 08 96 29 E2 55 57 AF 9F");
  EXPECT_EQ(*DecodeActionRequest(encoded), req);

  ActionResponse resp;
  resp.return_data = Data::OctetString(Hx("0102030405060708"));
  const Bytes resp_bytes = EncodeActionResponse(resp);
  EXPECT_EQ(Hex(resp_bytes), "C7 01 C1 00 01 00 09 08 01 02 03 04 05 06 07 08");
  EXPECT_EQ(*DecodeActionResponse(resp_bytes), resp);
  auto refused = DecodeActionResponse(Hx("C7 01 C1 03 00"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 3);
  EXPECT_FALSE(refused->return_data);
  EXPECT_FALSE(DecodeActionResponse(Hx("C7 01 C1 00 01")));
}

TEST(ExceptionAndNotifications, AreRecognised) {
  auto ex = DecodeExceptionResponse(Hx("D8 01 02"));
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Text(), "exception response: service-not-allowed: service-not-supported");
  EXPECT_EQ(Hex(EncodeExceptionResponse(*ex)), "D8 01 02");
  EXPECT_FALSE(DecodeExceptionResponse(Hx("D8 01")));
  EXPECT_TRUE(IsNotification(ApduOf(tv::kAidonPush)));
  EXPECT_TRUE(IsNotification(Hx("C2 00 08 00 00 01 00 00 FF 02")));
  EXPECT_FALSE(IsNotification(Hx("C4 01 C1 00 00")));
}

TEST(DataAccessResult, TextsOfTheCodesAMeterSends) {
  EXPECT_EQ(DataAccessResultText(3), "read-write denied");
  EXPECT_EQ(DataAccessResultText(4), "object undefined");
  EXPECT_EQ(DataAccessResultText(9), "object class inconsistent");
  EXPECT_EQ(DataAccessResultText(11), "object unavailable");
  EXPECT_EQ(DataAccessResultText(77), "data access result 77");
}

}  // namespace
}  // namespace orvek::dlms
