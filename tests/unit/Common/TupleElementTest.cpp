#include "Common/Tuple/TupleElement.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/ConstTuple.h"
#include "LogCapture.h"
#include "TupleTestSupport.h"

namespace {

using TupleTest::Bytes;
using TupleTest::EncodeCompact;
using TupleTest::EncodeFixed;
using TupleTest::Hex;

const char kNestedTupleBytes[] = "\x02\x02";  // (UInt8 2)

boost::uuids::uuid CountingUuid() {
  boost::uuids::uuid uuid{};
  for (int i = 0; i < 16; ++i) {
    uuid.data[i] = static_cast<uint8_t>(i);
  }
  return uuid;
}

struct EncodingCase {
  std::string name;
  TupleElement element;
  std::string fixed;    // hex
  std::string compact;  // hex
  TupleElementType decodedType;
  std::string text;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// Narrow id layout (the default until a kelsum is linked): Version is 8 bytes.
std::vector<EncodingCase> EncodingCases() {
  static const std::string kH = "H";
  static const std::string kEmpty;
  static const char kWithNul[] = {'a', '\0', 'b'};
  static const char kAb[] = {'A', 'B'};
  return {
      {"CTextKeepsItsNul", TupleElement("H"), "01 02 00 48 00 00", "0D 02 48 00 00", TupleElementType::String,
       "\"H.\""},
      {"StringObjectHasNoNul", TupleElement(kH), "01 01 00 48 00", "0D 01 48 00", TupleElementType::String, "\"H\""},
      {"EmptyString", TupleElement(kEmpty), "01 00 00 00", "0D 00 00", TupleElementType::String, "\"\""},
      {"NullCText", TupleElement(static_cast<const char*>(nullptr)), "01 00 00 00", "0D 00 00",
       TupleElementType::String, "\"\""},
      {"ExplicitLengthKeepsInnerNul", TupleElement(kWithNul, 3), "01 03 00 61 00 62 00", "0D 03 61 00 62 00",
       TupleElementType::String, "\"a.b\""},
      {"ExplicitLengthZeroIsEmpty", TupleElement("abc", 0), "01 00 00 00", "0D 00 00", TupleElementType::String,
       "\"\""},
      {"UInt8", TupleElement(uint8_t{5}), "02 05", "02 05", TupleElementType::UInt8, "5"},
      {"UInt32", TupleElement(uint32_t{7}), "03 07 00 00 00", "03 07 00 00 00", TupleElementType::UInt32, "7"},
      {"UInt64", TupleElement(uint64_t{7}), "04 07 00 00 00 00 00 00 00", "04 07 00 00 00 00 00 00 00",
       TupleElementType::UInt64, "7"},
      {"UInt64Max", TupleElement(~uint64_t{0}), "04 FF FF FF FF FF FF FF FF", "04 FF FF FF FF FF FF FF FF",
       TupleElementType::UInt64, "18446744073709551615"},
      {"Version", TupleElement(Version(0x0102, 0x123456789ABC)), "05 BC 9A 78 56 34 12 02 01",
       "05 BC 9A 78 56 34 12 02 01", TupleElementType::Version, "258:20015998343868"},
      {"Uuid", TupleElement(CountingUuid()), "06 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
       "06 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", TupleElementType::Uuid,
       "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"NestedTuple", TupleElement(ConstTuple(kNestedTupleBytes, 2)), "07 02 00 02 02", "0F 02 02 02",
       TupleElementType::Tuple, "(2)"},
      {"EmptyNestedTuple", TupleElement(ConstTuple()), "07 00 00", "0F 00", TupleElementType::Tuple, "()"},
      {"MemRange", TupleElement(MemRange(kAb, 2)), "08 02 00 41 42", "11 02 41 42", TupleElementType::MemRange,
       "4142"},
      {"EmptyMemRange", TupleElement(MemRange()), "08 00 00", "11 00", TupleElementType::MemRange, ""},
      {"Any", TupleElement::Any(), "09", "09", TupleElementType::Any, "__any__"},
      {"Min", TupleElement::Min(), "0A", "0A", TupleElementType::Min, "__min__"},
      {"Max", TupleElement::Max(), "0B", "0B", TupleElementType::Max, "__max__"},
      {"Empty", TupleElement::Empty(), "0C", "0C", TupleElementType::Empty, "__empty__"},
      {"AnySuffix", TupleElement::AnySuffix(), "FF", "FF", TupleElementType::AnySuffix, "__any_suffix__"},
  };
}

class TupleElementEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TupleElementEncodingTest, WritesBothFormsByteForByte) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(Hex(EncodeFixed(c.element)), Hex(Bytes(c.fixed)));
  EXPECT_EQ(Hex(EncodeCompact(c.element)), Hex(Bytes(c.compact)));
}

TEST_P(TupleElementEncodingTest, DecodesBothFormsToTheSameValue) {
  const EncodingCase& c = GetParam();
  for (const std::string& encoded : {Bytes(c.fixed), Bytes(c.compact)}) {
    const TupleElementProto* proto = TupleElementProto::At(encoded.data());
    EXPECT_EQ(TupleElement::EncodedSize(proto), encoded.size()) << Hex(encoded);
    const TupleElement decoded = TupleElement::Decode(proto);
    EXPECT_EQ(decoded.GetType(), c.decodedType) << Hex(encoded);
    EXPECT_EQ(decoded.ToString(), c.text) << Hex(encoded);
    // Writing the decoded element again gives the same bytes.
    EXPECT_EQ(Hex(EncodeFixed(decoded)), Hex(Bytes(c.fixed)));
    EXPECT_EQ(Hex(EncodeCompact(decoded)), Hex(Bytes(c.compact)));
  }
}

TEST_P(TupleElementEncodingTest, TextFormOfTheValue) { EXPECT_EQ(GetParam().element.ToString(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(AllTypes, TupleElementEncodingTest, ::testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return info.param.name; });

TEST(TupleElementTest, VersionTakesTheWideLayoutOfTheCurrentKeyStack) {
  ScopedKeyStackVersion wide(KeyStackV3);
  const TupleElement element(Version(2, 1));
  const std::string expected = "05 01 00 00 00 00 00 00 00 02 00 00 00";
  EXPECT_EQ(Hex(EncodeFixed(element)), expected);
  EXPECT_EQ(Hex(EncodeCompact(element)), expected);
  const std::string encoded = Bytes(expected);
  EXPECT_EQ(TupleElement::EncodedSize(TupleElementProto::At(encoded.data())), 13u);
  EXPECT_EQ(TupleElement::Decode(TupleElementProto::At(encoded.data())).GetVersion(), Version(2, 1));
}

// ---- Length fields by size --------------------------------------------------

struct LengthCase {
  uint64_t size;
  std::string fixedHeader;    // hex of a string; empty when the fixed-size form cuts it
  std::string compactHeader;  // hex
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.size; }

class TupleElementLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(TupleElementLengthTest, StringTakesTheSmallestFieldAndKeepsItsNul) {
  const LengthCase& c = GetParam();
  const std::string text(c.size, 'x');
  const std::string compact = EncodeCompact(TupleElement(text));
  const std::string header = Bytes(c.compactHeader);
  ASSERT_EQ(compact.size(), header.size() + c.size + 1);
  EXPECT_EQ(Hex(compact.substr(0, header.size())), Hex(header));
  EXPECT_EQ(compact.back(), '\0');
  const TupleElement decoded = TupleElement::Decode(TupleElementProto::At(compact.data()));
  EXPECT_EQ(decoded.TextAsString(), text);
  if (!c.fixedHeader.empty()) {
    const std::string fixed = EncodeFixed(TupleElement(text));
    ASSERT_EQ(fixed.size(), c.size + 4);
    EXPECT_EQ(Hex(fixed.substr(0, 3)), Hex(Bytes(c.fixedHeader)));
    EXPECT_EQ(fixed.back(), '\0');
  }
}

TEST_P(TupleElementLengthTest, MemRangeAndNestedTupleTakeTheSmallestField) {
  const LengthCase& c = GetParam();
  const std::string bytes(c.size, '\x02');  // also a tuple of UInt8 elements
  for (const TupleElement& element :
       {TupleElement(MemRange(bytes.data(), bytes.size())), TupleElement(ConstTuple(bytes.data(), bytes.size()))}) {
    const bool isTuple = element.GetType() == TupleElementType::Tuple;
    std::string header = Bytes(c.compactHeader);
    header[0] = static_cast<char>(header[0] == '\x0D'   ? (isTuple ? 0x0F : 0x11)
                                  : header[0] == '\x01' ? (isTuple ? 0x07 : 0x08)
                                                        : (isTuple ? 0x10 : 0x12));
    const std::string compact = EncodeCompact(element);
    ASSERT_EQ(compact.size(), header.size() + c.size);
    EXPECT_EQ(Hex(compact.substr(0, header.size())), Hex(header));
    EXPECT_EQ(compact.substr(header.size()), bytes);
    EXPECT_EQ(TupleElement::EncodedSize(TupleElementProto::At(compact.data())), compact.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, TupleElementLengthTest,
    ::testing::Values(LengthCase{0, "01 00 00", "0D 00"}, LengthCase{200, "01 C8 00", "0D C8"},
                      LengthCase{255, "01 FF 00", "0D FF"}, LengthCase{256, "01 00 01", "01 00 01"},
                      LengthCase{300, "01 2C 01", "01 2C 01"}, LengthCase{65535, "01 FF FF", "01 FF FF"},
                      LengthCase{65536, "", "0E 00 00 01 00"}, LengthCase{70000, "", "0E 70 11 01 00"}));

TEST(TupleElementTest, MemRangeExamplesInBothForms) {
  const std::string bytes200(200, 'a');
  const std::string bytes300(300, 'a');
  EXPECT_EQ(Hex(EncodeFixed(TupleElement(MemRange(bytes200.data(), 200))).substr(0, 3)), "08 C8 00");
  EXPECT_EQ(Hex(EncodeCompact(TupleElement(MemRange(bytes200.data(), 200))).substr(0, 2)), "11 C8");
  EXPECT_EQ(Hex(EncodeFixed(TupleElement(MemRange(bytes300.data(), 300))).substr(0, 3)), "08 2C 01");
  EXPECT_EQ(Hex(EncodeCompact(TupleElement(MemRange(bytes300.data(), 300))).substr(0, 3)), "08 2C 01");
}

class TupleElementFixedCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    Warnings();
  }
  void TearDown() override { Poco::Logger::root().setLevel(savedLevel_); }

  // The warnings about cut elements that reached the sinks of the logging
  // system since the last call.
  std::vector<std::string> Warnings() {
    std::vector<std::string> warnings;
    for (const CapturedLog::Line& line :
         CapturedLog::Instance().FlushMatching("Trying to serialize too long element")) {
      warnings.push_back(line.line);
    }
    CapturedLog::Instance().Clear();
    return warnings;
  }

  int savedLevel_ = Poco::Logger::root().getLevel();
  std::string long_ = std::string(65535, 'a') + std::string(70000 - 65535, 'b');
};

TEST_F(TupleElementFixedCapTest, LongMemRangeIsCutTo65535BytesWithOneWarning) {
  const TupleElement element(MemRange(long_.data(), long_.size()));
  const std::string fixed = EncodeFixed(element);
  EXPECT_EQ(Hex(fixed.substr(0, 3)), "08 FF FF");
  EXPECT_EQ(fixed.substr(3), long_.substr(0, 65535));

  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" | W | "), std::string::npos) << warnings[0];
  EXPECT_TRUE(
      warnings[0].ends_with("Trying to serialize too long element in a fixed-size tuple. Only the first 65535 "
                            "bytes will be serialized out of 70000"))
      << warnings[0];

  // The adaptive form keeps every byte and does not warn.
  const std::string compact = EncodeCompact(element);
  EXPECT_EQ(Hex(compact.substr(0, 5)), "12 70 11 01 00");
  EXPECT_EQ(compact.substr(5), long_);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(TupleElementFixedCapTest, LongStringIsCutAndStillTerminated) {
  const std::string fixed = EncodeFixed(TupleElement(long_));
  ASSERT_EQ(fixed.size(), 65535u + 4);
  EXPECT_EQ(Hex(fixed.substr(0, 3)), "01 FF FF");
  EXPECT_EQ(fixed.substr(3, 65535), long_.substr(0, 65535));
  EXPECT_EQ(fixed.back(), '\0');
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(TupleElementFixedCapTest, MeasuredStringLongerThanTheFieldIsCutLikeAnExplicitLength) {
  // A stored length of 0 means "up to the NUL"; re-encoded in the fixed-size
  // form the measured text must still fit the 16-bit field.
  const std::string encoded = Bytes("0E 00 00 00 00") + long_ + std::string(1, '\0');
  const TupleElement decoded = TupleElement::Decode(TupleElementProto::At(encoded.data()));
  const std::string fixed = EncodeFixed(decoded);
  ASSERT_EQ(fixed.size(), 65535u + 4);
  EXPECT_EQ(Hex(fixed.substr(0, 3)), "01 FF FF");
  EXPECT_EQ(fixed.back(), '\0');
  EXPECT_EQ(Hex(EncodeCompact(decoded).substr(0, 5)), "0E 70 11 01 00");
}

TEST(TupleElementTest, NestedTupleTooLargeForTheFixedFormIsRefused) {
  const std::string bytes(70000, '\x02');
  const TupleElement element(ConstTuple(bytes.data(), bytes.size()));
  ExpectWrapped<InvalidArgumentException>([&] { element.GetSerializedSize(); },
                                          "Trying to create fixed-size tuple with too large sub-tuple element",
                                          {"70000"});
  const std::string compact = EncodeCompact(element);
  EXPECT_EQ(Hex(compact.substr(0, 5)), "10 70 11 01 00");
}

TEST(TupleElementTest, AdaptiveSizingRefusesFourGigabytes) {
  const uint64_t kTooLarge = uint64_t{1} << 32;
  ExpectWrapped<InvalidArgumentException>([&] { AdaptiveSize::NeededMemRangeSizeAdaptive(kTooLarge); },
                                          "Requested too large tuple buffer", {});
  EXPECT_EQ(AdaptiveSize::NeededMemRangeSizeAdaptive(kTooLarge - 1), kTooLarge - 1 + 5);
  const char text[] = "x";
  ExpectWrapped<InvalidArgumentException>([&] { AdaptiveSize::NeededStringSizeAdaptive(text, kTooLarge); },
                                          "Requested too large tuple buffer", {});
}

TEST(TupleElementTest, AdaptiveWritersRefuseFourGigabytes) {
  char destination[8] = {};
  const MemRange huge(destination, uint64_t{1} << 32);
  TupleElementProto* proto = TupleElementProto::At(destination);
  ExpectWrapped<InvalidArgumentException>([&] { AdaptiveSize::InitStringAdaptive(proto, huge); },
                                          "Cannot create adaptive tuple - too long string element", {"4294967296"});
  ExpectWrapped<InvalidArgumentException>([&] { AdaptiveSize::InitTupleAdaptive(proto, huge); },
                                          "Cannot create adaptive - too large tuple element", {"4294967296"});
  ExpectWrapped<InvalidArgumentException>([&] { AdaptiveSize::InitMemRangeAdaptive(proto, huge); },
                                          "Cannot create adaptive - too large MemRange element", {"4294967296"});
}

// ---- Encoded elements in place ----------------------------------------------

struct ProtoCase {
  std::string encoded;  // hex
  uint64_t headerSize;
  uint64_t encodedSize;
  uint64_t payloadOffset;  // from the tag; 0 for a null payload
  uint64_t payloadSize;
};
void PrintTo(const ProtoCase& c, std::ostream* os) { *os << c.encoded; }

class TupleElementProtoTest : public ::testing::TestWithParam<ProtoCase> {};

TEST_P(TupleElementProtoTest, MeasuresHeaderPayloadAndSize) {
  const ProtoCase& c = GetParam();
  const std::string encoded = Bytes(c.encoded);
  const TupleElementProto* proto = TupleElementProto::At(encoded.data());
  EXPECT_EQ(proto->HeaderSize(), c.headerSize);
  EXPECT_EQ(TupleElement::EncodedSize(proto), c.encodedSize);
  const MemRange payload = proto->GetPayload();
  if (c.payloadOffset == 0) {
    EXPECT_EQ(payload.Data(), nullptr);
    EXPECT_EQ(payload.Size(), 0u);
  } else {
    EXPECT_EQ(payload.Data(), encoded.data() + c.payloadOffset);
    EXPECT_EQ(payload.Size(), c.payloadSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TupleElementProtoTest,
    ::testing::Values(ProtoCase{"01 02 00 41 42 00", 3, 6, 3, 2},
                      ProtoCase{"01 00 00 41 42 00", 3, 6, 3, 0},  // measured to the NUL
                      ProtoCase{"0D 01 41 00", 2, 4, 2, 1}, ProtoCase{"0E 01 00 00 00 41 00", 5, 7, 5, 1},
                      ProtoCase{"02 05", 1, 2, 0, 0}, ProtoCase{"03 00 00 00 00", 1, 5, 0, 0},
                      ProtoCase{"05 00 00 00 00 00 00 00 00", 1, 9, 0, 0}, ProtoCase{"07 01 00 0C", 3, 4, 3, 1},
                      ProtoCase{"0F 01 0C", 2, 3, 2, 1}, ProtoCase{"10 01 00 00 00 0C", 5, 6, 5, 1},
                      ProtoCase{"08 00 00", 3, 3, 3, 0}, ProtoCase{"11 02 AA BB", 2, 4, 2, 2},
                      ProtoCase{"12 01 00 00 00 AA", 5, 6, 5, 1}, ProtoCase{"09", 1, 1, 0, 0},
                      ProtoCase{"FF", 1, 1, 0, 0}, ProtoCase{"00", 0, 0, 0, 0}, ProtoCase{"13", 0, 0, 0, 0},
                      ProtoCase{"C8", 0, 0, 0, 0}, ProtoCase{"FE", 0, 0, 0, 0}));

TEST(TupleElementTest, LengthConsistencyAcceptsOnlyATrueEmptyStringForLengthZero) {
  struct Case {
    std::string encoded;
    uint64_t available;
    bool consistent;
  } cases[] = {
      {"01 00 00 00", 4, true},        {"01 00 00 41", 4, false},
      {"01 00 00", 3, false},          {"0D 00 00", 3, true},
      {"0D 00 41", 3, false},          {"0E 00 00 00 00 00", 6, true},
      {"0E 00 00 00 00 41", 6, false}, {"01 02 00 41 41 00", 3, true},  // stored length set
      {"07 00 00", 3, true},           {"02 00", 2, true},
  };
  for (const Case& c : cases) {
    const std::string encoded = Bytes(c.encoded);
    EXPECT_EQ(TupleElementProto::At(encoded.data())->IsLengthConsistent(c.available), c.consistent) << c.encoded;
  }
}

TEST(TupleElementTest, UndefinedTagDecodesAsInvalid) {
  for (const char* hex : {"00", "13", "C8", "FE"}) {
    const std::string encoded = Bytes(hex);
    const TupleElement element = TupleElement::Decode(TupleElementProto::At(encoded.data()));
    EXPECT_EQ(element.GetType(), TupleElementType::Invalid) << hex;
    EXPECT_EQ(element.ToString(), "__invalid__");
    EXPECT_EQ(element.GetSerializedSize(), 0u);
    EXPECT_EQ(element.GetCompactSerializedSize(), 0u);
  }
}

// ---- Value access -------------------------------------------------------------

TEST(TupleElementTest, ScalarAsUint64ZeroExtendsEveryWidth) {
  EXPECT_EQ(TupleElement(uint8_t{255}).ScalarAsUint64(), 255u);
  EXPECT_EQ(TupleElement(uint32_t{0xFFFFFFFF}).ScalarAsUint64(), 0xFFFFFFFFu);
  EXPECT_EQ(TupleElement(~uint64_t{0}).ScalarAsUint64(), ~uint64_t{0});
  const std::string encoded = Bytes("03 FF FF FF FF");
  EXPECT_EQ(TupleElement::Decode(TupleElementProto::At(encoded.data())).ScalarAsUint64(), 0xFFFFFFFFu);
}

TEST(TupleElementTest, TextAsStringGivesExactlyTheLength) {
  EXPECT_EQ(TupleElement("H").TextAsString(), std::string("H\0", 2));
  EXPECT_EQ(TupleElement(std::string("H")).TextAsString(), "H");
  EXPECT_EQ(TupleElement(std::string()).TextAsString(), "");
  const char bytes[] = {'\x01', '\x00'};
  EXPECT_EQ(TupleElement(MemRange(bytes, 2)).TextAsString(), std::string(bytes, 2));
}

TEST(TupleElementTest, TypedAccessOfTheWrongTypeFails) {
  // The extra value is the element's type byte, written as a character.
  ExpectWrapped<std::runtime_error>([] { TupleElement(std::string("a")).ScalarAsUint64(); },
                                    "TupleElement is not scalar type", {std::string("\x01")});
  ExpectWrapped<std::runtime_error>([] { TupleElement(uint8_t{1}).TextAsString(); },
                                    "TupleElement is not a string or mem-range type", {std::string("\x02")});
  ExpectWrapped<std::runtime_error>([] { TupleElement::Max().ScalarAsUint64(); }, "TupleElement is not scalar type",
                                    {std::string("\x0B")});
}

TEST(TupleElementTest, EmptyViewsHaveNullData) {
  EXPECT_EQ(TupleElement(MemRange()).GetMemRange().Data(), nullptr);
  EXPECT_EQ(TupleElement(std::string()).GetMemRange().Data(), nullptr);
  const std::string encoded = Bytes("08 00 00");
  EXPECT_EQ(TupleElement::Decode(TupleElementProto::At(encoded.data())).GetMemRange().Data(), nullptr);
}

// ---- Element order --------------------------------------------------------------

int CompareElements(const TupleElement& a, const TupleElement& b, bool caseSensitive) {
  const std::string ea = EncodeFixed(a);
  const std::string eb = EncodeFixed(b);
  return TupleElementProto::Compare(TupleElementProto::At(ea.data()), TupleElementProto::At(eb.data()),
                                    caseSensitive);
}

TEST(TupleElementTest, AnySuffixAndUndefinedTagsAreRefusedByTheComparison) {
  const std::string any = Bytes("09");
  for (const char* hex : {"FF", "13", "C8"}) {
    const std::string bad = Bytes(hex);
    const std::string tag = std::to_string(static_cast<uint8_t>(bad[0]));
    for (bool caseSensitive : {true, false}) {
      ExpectWrapped<InvalidArgumentException>(
          [&] {
            TupleElementProto::Compare(TupleElementProto::At(bad.data()), TupleElementProto::At(any.data()),
                                       caseSensitive);
          },
          "Invalid key element type", {tag});
      ExpectWrapped<InvalidArgumentException>(
          [&] {
            TupleElementProto::Compare(TupleElementProto::At(any.data()), TupleElementProto::At(bad.data()),
                                       caseSensitive);
          },
          "Invalid key element type", {tag});
    }
  }
}

TEST(TupleElementTest, ClassesOrderInTheFixedSequence) {
  // Invalid < Min < Empty < integers < Uuid < strings < tuples < memory ranges
  // < Version < Max; each representative against every later one.
  const std::string invalid = Bytes("00");
  const char kZ[] = "z";
  const std::vector<std::string> ascending = {
      invalid,
      EncodeFixed(TupleElement::Min()),
      EncodeFixed(TupleElement::Empty()),
      EncodeFixed(TupleElement(~uint64_t{0})),
      EncodeFixed(TupleElement(boost::uuids::uuid{
          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})),
      EncodeFixed(TupleElement("\xFF\xFF")),
      EncodeFixed(TupleElement(ConstTuple())),
      EncodeFixed(TupleElement(MemRange(kZ, 1))),
      EncodeFixed(TupleElement(Version())),
      EncodeFixed(TupleElement::Max()),
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      for (bool caseSensitive : {true, false}) {
        EXPECT_EQ(TupleElementProto::Compare(TupleElementProto::At(ascending[i].data()),
                                             TupleElementProto::At(ascending[j].data()), caseSensitive),
                  expected)
            << Hex(ascending[i]) << " vs " << Hex(ascending[j]);
      }
    }
    // Any matches every class, in either position.
    const std::string any = Bytes("09");
    EXPECT_EQ(TupleElementProto::Compare(TupleElementProto::At(any.data()),
                                         TupleElementProto::At(ascending[i].data()), true),
              0);
    EXPECT_EQ(TupleElementProto::Compare(TupleElementProto::At(ascending[i].data()),
                                         TupleElementProto::At(any.data()), true),
              0);
  }
}

TEST(TupleElementTest, ComparesEncodedFormsOfTheSameKindAlike) {
  // Compact tags compare like their fixed-size twins.
  const std::string fixedString = EncodeFixed(TupleElement(std::string("abc")));
  const std::string compactString = EncodeCompact(TupleElement(std::string("abd")));
  EXPECT_EQ(TupleElementProto::Compare(TupleElementProto::At(fixedString.data()),
                                       TupleElementProto::At(compactString.data()), true),
            -1);
  const std::string bytes = "ab";
  const std::string fixedRange = EncodeFixed(TupleElement(MemRange(bytes.data(), 2)));
  const std::string compactRange = EncodeCompact(TupleElement(MemRange(bytes.data(), 1)));
  EXPECT_EQ(TupleElementProto::Compare(TupleElementProto::At(fixedRange.data()),
                                       TupleElementProto::At(compactRange.data()), true),
            1);
}

TEST(TupleElementTest, VersionsOrderByNodeThenCounter) {
  EXPECT_EQ(CompareElements(Version(1, 100), Version(2, 1), true), -1);
  EXPECT_EQ(CompareElements(Version(2, 1), Version(2, 0), true), 1);
  EXPECT_EQ(CompareElements(Version(0xFFFF, 0), Version(1, 0), true), 1);
  EXPECT_EQ(CompareElements(Version(3, 3), Version(3, 3), true), 0);
  ScopedKeyStackVersion wide(KeyStackV3);
  EXPECT_EQ(CompareElements(Version(0xFFFFFFFF, 0), Version(1, ~uint64_t{0}), true), 1);
}

}  // namespace
