#include "dlms/axdr.h"

#include <gtest/gtest.h>

#include "dlms/datetime.h"
#include "dlms/hdlc.h"
#include "dlms/test_vectors.h"

namespace orvek::dlms {
namespace {

using testvectors::Hx;
namespace tv = testvectors;

TEST(Data, EveryTypeOfTheSubsetRoundTrips) {
  struct Case {
    std::string hex;
    Data value;
  };
  const Bytes long_octets(128, 0xAB);
  Bytes long_hex = Hx("09 81 80");
  Append(long_hex, long_octets);
  const Case cases[] = {
      {"00", Data()},
      {"03 01", Data::Bool(true)},
      {"04 0C A5 F0", Data::BitString(Hx("A5 F0"), 12)},
      {"05 FF FF FF FE", Data::Int(DataType::kDoubleLong, -2)},
      {"06 00 00 03 E8", Data::UInt(DataType::kDoubleLongUnsigned, 1000)},
      {"09 03 01 02 03", Data::OctetString(Hx("01 02 03"))},
      {"0A 03 41 42 43", Data::VisibleString("ABC")},
      {"0C 02 D0 AF", Data::Utf8String("\xD0\xAF")},
      {"0F F6", Data::Int(DataType::kInteger, -10)},
      {"10 FF 38", Data::Int(DataType::kLong, -200)},
      {"11 FF", Data::UInt(DataType::kUnsigned, 255)},
      {"12 09 44", Data::UInt(DataType::kLongUnsigned, 2372)},
      {"14 80 00 00 00 00 00 00 00", Data::Int(DataType::kLong64, INT64_MIN)},
      {"15 FF FF FF FF FF FF FF FF", Data::UInt(DataType::kLong64Unsigned, UINT64_MAX)},
      {"16 1E", Data::UInt(DataType::kEnum, 30)},
      {"17 40 49 0F DB", Data::Float32(3.14159274F)},
      {"18 40 09 21 FB 54 44 2D 18", Data::Float64(3.141592653589793)},
      {"19 07 E8 06 1A 03 0F 04 00 00 FF 4C 80",
       Data::Temporal(DataType::kDateTime, Hx("07E8061A030F040000FF4C80"))},
      {"1A 07 E8 06 1A 03", Data::Temporal(DataType::kDate, Hx("07 E8 06 1A 03"))},
      {"1B 0F 04 00 FF", Data::Temporal(DataType::kTime, Hx("0F 04 00 FF"))},
      {"01 00", Data::Array({})},
      {"01 02 02 02 0F FE 16 1E 02 02 0F 00 16 23",
       Data::Array({Data::Structure({Data::Int(DataType::kInteger, -2), Data::UInt(DataType::kEnum, 30)}),
                    Data::Structure({Data::Int(DataType::kInteger, 0), Data::UInt(DataType::kEnum, 35)})})},
      {Hex(long_hex), Data::OctetString(long_octets)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = Hx(c.hex);
    auto decoded = DecodeData(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.value);
    EXPECT_EQ(Hex(EncodeData(c.value)), Hex(bytes));
  }
}

TEST(Data, NumbersReadAsTheCallerNeedsThem) {
  EXPECT_EQ(Data::Int(DataType::kLong, -200).AsDouble(), -200.0);
  EXPECT_EQ(Data::UInt(DataType::kLong64Unsigned, UINT64_MAX).AsInt64(), std::nullopt);
  EXPECT_EQ(Data::Int(DataType::kInteger, -1).AsUInt64(), std::nullopt);
  EXPECT_EQ(Data::UInt(DataType::kDoubleLongUnsigned, 7).AsInt64(), 7);
  EXPECT_EQ(Data::VisibleString("x").AsDouble(), std::nullopt);
  EXPECT_TRUE(Data::UInt(DataType::kEnum, 1).is_integer());
  EXPECT_FALSE(Data::Float32(1).is_integer());
}

TEST(Data, APublishedPushMessageDecodesAndEncodesExactly) {
  auto frame = hdlc::DecodeFrame(Hx(tv::kAidonPush));
  ASSERT_TRUE(frame);
  // LLC (3), data-notification tag, long invoke id (4), an empty date-time (1), then the body.
  const ByteSpan body = ByteSpan(frame->info).subspan(3 + 1 + 4 + 1);
  auto value = DecodeData(body);
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->type(), DataType::kArray);
  ASSERT_EQ(value->items().size(), 12u);
  const Data& power = value->items()[3];  // 1.0.1.7.0.255, 17 W
  EXPECT_EQ(Hex(power.items()[0].bytes()), "01 00 01 07 00 FF");
  EXPECT_EQ(power.items()[1].AsInt64(), 17);
  EXPECT_EQ(power.items()[2].items()[1].AsInt64(), 27);
  const Data& voltage = value->items()[9];  // 1.0.32.7.0.255, 2372 x 10^-1 V
  EXPECT_EQ(voltage.items()[1].type(), DataType::kLongUnsigned);
  EXPECT_EQ(voltage.items()[1].AsInt64(), 2372);
  EXPECT_EQ(voltage.items()[2].items()[0].AsInt64(), -1);
  EXPECT_EQ(voltage.items()[2].items()[1].AsInt64(), 35);
  EXPECT_EQ(value->items()[0].items()[1].text(), "AIDON_V0001");
  EXPECT_EQ(Hex(EncodeData(*value)), Hex(body));
}

TEST(Data, HostileLengthsAndCountsFailWithoutAllocating) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  Bytes deep;
  for (int i = 0; i < 40; ++i) Append(deep, Hx("01 01"));
  deep.push_back(0x00);
  Bytes many_nulls = Hx("01 14");
  many_nulls.resize(many_nulls.size() + 20, 0x00);
  const Case cases[] = {
      {"array of 2^32 elements", Hx("01 84 FF FF FF FF"), "data: element count exceeds the data"},
      {"structure of 2^32 elements with a tail", Hx("02 84 FF FF FF FF 00 00 00"),
       "data: element count exceeds the data"},
      {"octet string longer than the data", Hx("09 84 7F FF FF FF 01 02"), "data: truncated"},
      {"bit string longer than the data", Hx("04 82 FF FF 00"), "data: truncated"},
      {"five-byte length prefix", Hx("09 85 00 00 00 00 01"), "data: bad length prefix"},
      {"nesting", deep, "data: nesting too deep"},
      {"compact array", Hx("13 00"), "data: unsupported data type 19"},
      {"unknown tag", Hx("FF"), "data: unsupported data type 255"},
      {"truncated integer", Hx("12 09"), "data: truncated"},
      {"truncated date-time", Hx("19 07 E8 06"), "data: truncated"},
      {"trailing bytes", Hx("11 01 02"), "data: trailing bytes"},
      {"empty", Bytes{}, "data: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = DecodeData(c.bytes);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.error);
  }
  auto capped = DecodeData(many_nulls, DecodeLimits{.max_elements = 10});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "data: too many elements");
  EXPECT_TRUE(DecodeData(many_nulls));
}

TEST(DateTime, PublishedClockValueDecodes) {
  auto frame = hdlc::DecodeFrame(Hx(tv::kHabrGetResponse));
  ASSERT_TRUE(frame);
  // LLC, C4 01 C1 00, then octet-string(12).
  auto value = DecodeData(ByteSpan(frame->info).subspan(7));
  ASSERT_TRUE(value);
  auto dt = DecodeDateTime(value->bytes());
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->year, 2021);
  EXPECT_EQ(dt->month, 10);
  EXPECT_EQ(dt->day, 21);
  EXPECT_EQ(dt->weekday, 4);
  EXPECT_EQ(dt->hour, 22);
  EXPECT_EQ(dt->minute, 5);
  EXPECT_EQ(dt->second, 16);
  EXPECT_EQ(dt->hundredths, 0);
  EXPECT_FALSE(dt->has_deviation());
  EXPECT_EQ(dt->status, 0);
  EXPECT_TRUE(dt->IsComplete());
  EXPECT_EQ(Hex(dt->ToBytes()), Hex(value->bytes()));
  EXPECT_FALSE(DecodeDateTime(Hx("07 E5 0A")));
}

TEST(DateTime, DeviationTurnsLocalFieldsIntoAnInstantEitherWay) {
  using namespace std::chrono;
  DateTime dt;
  dt.year = 2024;
  dt.month = 6;
  dt.day = 26;
  dt.hour = 15;
  dt.minute = 4;
  dt.second = 0;
  dt.deviation = -180;  // three hours east of UTC, as the standard writes it
  const SysMillis expected = sys_days{2024y / June / 26} + 12h + 4min;
  EXPECT_EQ(ToUtc(dt, DeviationSign::kUtcIsLocalPlusDeviation).value(), expected);
  dt.deviation = 180;  // the same zone from a meter that inverts the sign
  EXPECT_EQ(ToUtc(dt, DeviationSign::kUtcIsLocalMinusDeviation).value(), expected);

  const DateTime back =
      FromUtc(expected, -180, DeviationSign::kUtcIsLocalPlusDeviation, kStatusDaylightSaving);
  EXPECT_EQ(back.hour, 15);
  EXPECT_EQ(back.weekday, 3);  // Wednesday
  EXPECT_EQ(back.deviation, -180);
  EXPECT_EQ(back.status, kStatusDaylightSaving);

  DateTime unspecified = dt;
  unspecified.deviation = kDeviationUnspecified;
  EXPECT_FALSE(ToUtc(unspecified, DeviationSign::kUtcIsLocalPlusDeviation));
  EXPECT_EQ(LocalFields(unspecified).value().time_since_epoch(),
            (sys_days{2024y / June / 26} + 15h + 4min).time_since_epoch());
  unspecified.hour = kFieldUnspecified;
  EXPECT_FALSE(LocalFields(unspecified));
  DateTime bad_day = dt;
  bad_day.month = 2;
  bad_day.day = 30;
  EXPECT_FALSE(bad_day.IsComplete());
}

}  // namespace
}  // namespace orvek::dlms
