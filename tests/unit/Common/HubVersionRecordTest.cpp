#include "Common/Kelsum/HubVersionRecord.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "unit/Common/VersionTestSupport.h"

namespace {

using ExecutableVersion::SemVer;

std::vector<unsigned char> Bytes(const ConstTuple& tuple) {
  const auto* data = reinterpret_cast<const unsigned char*>(tuple.Data());
  return std::vector<unsigned char>(data, data + tuple.DataSize());
}

TEST(HubVersionRecordTest, SemVerTupleFormRoundTrips) {
  const SemVer version(2, 5, 0x01020304);
  const Tuple tuple = ExecutableVersion::SemVerToTuple(version);
  // UInt8 major, UInt8 minor, UInt32 build, fixed-size form.
  EXPECT_EQ(Bytes(tuple), (std::vector<unsigned char>{0x02, 2, 0x02, 5, 0x03, 4, 3, 2, 1}));
  EXPECT_EQ(ExecutableVersion::SemVerFromTuple(tuple), version);
  EXPECT_EQ(ExecutableVersion::SemVerFromTuple(ExecutableVersion::SemVerToTuple(SemVer(255, 0, 0xFFFFFFFF))),
            SemVer(255, 0, 0xFFFFFFFF));
}

TEST(HubVersionRecordTest, SemVerAcceptsAnyIntegerElementWidth) {
  Tuple tuple;
  tuple.Append(TupleElement(uint32_t{3})).Append(TupleElement(uint64_t{1})).Append(TupleElement(uint8_t{7}));
  EXPECT_EQ(ExecutableVersion::SemVerFromTuple(tuple), SemVer(3, 1, 7));
}

TEST(HubVersionRecordTest, DefaultRecordIsUnknown) {
  const ServerVersionInfo info;
  EXPECT_EQ(info.keyStackVersion, KeyStackUnknown);
  EXPECT_EQ(info.executableVersion, SemVer(0, 0, 0));
  EXPECT_EQ(info, ServerVersionInfo(KeyStackUnknown, UnknownSemVer));
}

TEST(HubVersionRecordTest, BuiltFromAKelsumVersionHoldsItsKeyStack) {
  const SemVer executable(1, 2, 3);
  EXPECT_EQ(ServerVersionInfo(KelsumVersion::V7, executable), ServerVersionInfo(KeyStackV3, executable));
  EXPECT_EQ(ServerVersionInfo(KelsumVersion::V4, executable).keyStackVersion, KeyStackV2);
  EXPECT_EQ(ServerVersionInfo(KelsumVersion::Unknown, executable).keyStackVersion, KeyStackUnknown);
  EXPECT_TRUE(
      ThrownBy<KelsumVersionException>([&] { (void)ServerVersionInfo(KelsumVersion::V12, executable); }).thrown);
}

TEST(HubVersionRecordTest, EqualityComparesBothFields) {
  const ServerVersionInfo a(KeyStackV3, SemVer(1, 2, 3));
  EXPECT_EQ(a, ServerVersionInfo(KeyStackV3, SemVer(1, 2, 3)));
  EXPECT_NE(a, ServerVersionInfo(KeyStackV2, SemVer(1, 2, 3)));
  EXPECT_NE(a, ServerVersionInfo(KeyStackV3, SemVer(1, 2, 4)));
}

TEST(HubVersionRecordTest, TupleFormRoundTrips) {
  const ServerVersionInfo info(KeyStackV3, SemVer(2, 5, 12));
  const Tuple tuple = info.ToTuple();
  // Nested tuple of 9 bytes (tag 7, 16-bit size), then UInt32 key stack.
  EXPECT_EQ(Bytes(tuple),
            (std::vector<unsigned char>{0x07, 9, 0, 0x02, 2, 0x02, 5, 0x03, 12, 0, 0, 0, 0x03, 3, 0, 0, 0}));
  EXPECT_EQ(ServerVersionInfo::FromTuple(tuple), info);
  EXPECT_EQ(ServerVersionInfo::FromTuple(ServerVersionInfo().ToTuple()), ServerVersionInfo());
}

TEST(HubVersionRecordTest, KeyStackIsTheLowSixteenBitsOfElementOne) {
  Tuple tuple;
  const Tuple semver = ExecutableVersion::SemVerToTuple(SemVer(1, 0, 0));
  tuple.Append(TupleElement(ConstTuple(semver))).Append(TupleElement(uint32_t{0x10003}));
  EXPECT_EQ(ServerVersionInfo::FromTuple(tuple).keyStackVersion, KeyStackV3);
}

struct ShortTupleCase {
  std::string name;
  Tuple tuple;
  std::string text;  // the text of the tuple whose element is missing
};

std::vector<ShortTupleCase> ShortTuples() {
  std::vector<ShortTupleCase> cases;
  cases.push_back({"Empty", Tuple(), "()"});

  Tuple semverOnly;
  const Tuple semver = ExecutableVersion::SemVerToTuple(SemVer(1, 2, 3));
  semverOnly.Append(TupleElement(ConstTuple(semver)));
  cases.push_back({"NoKeyStack", semverOnly, semverOnly.ToString()});

  Tuple shortSemver;
  shortSemver.Append(TupleElement(uint8_t{1})).Append(TupleElement(uint8_t{2}));
  Tuple nestedShort;
  nestedShort.Append(TupleElement(ConstTuple(shortSemver))).Append(TupleElement(uint32_t{3}));
  cases.push_back({"ShortSemVer", nestedShort, shortSemver.ToString()});

  // Element 0 that is no nested tuple reads as the empty tuple.
  Tuple notNested;
  notNested.Append(TupleElement(uint32_t{3})).Append(TupleElement(uint32_t{3}));
  cases.push_back({"NotNested", notNested, "()"});
  return cases;
}

TEST(HubVersionRecordTest, MissingElementsAreReportedWithTheTupleText) {
  for (const ShortTupleCase& c : ShortTuples()) {
    SCOPED_TRACE(c.name);
    const Thrown error = ThrownBy<std::out_of_range>([&] { (void)ServerVersionInfo::FromTuple(c.tuple); });
    EXPECT_EQ(error.message, "TupleElementIterator past last element on key: " + c.text);
  }
  Tuple two;
  two.Append(TupleElement(uint8_t{1})).Append(TupleElement(uint8_t{2}));
  const Thrown error = ThrownBy<std::out_of_range>([&] { (void)ExecutableVersion::SemVerFromTuple(two); });
  EXPECT_EQ(error.message, "TupleElementIterator past last element on key: (1, 2)");
}

// The record arrives from the hub. Bytes that do not form a tuple (each case
// cut short inside an element, nested ones included) read as the unknown
// record instead of being walked past their end. An exact-size copy keeps any
// such read visible to the sanitizers.
TEST(HubVersionRecordTest, MalformedBytesReadAsTheUnknownRecord) {
  const std::vector<std::pair<const char*, std::vector<char>>> cases = {
      {"UInt32 tag alone", {0x03}},
      {"UInt64 tag alone", {0x04}},
      {"nested tuple longer than stored", {0x07, 9, 0, 0x02, 2}},
      {"nested SemVer cut short", {0x07, 6, 0, 0x02, 2, 0x02, 5, 0x03, 12, 0x03, 3, 0, 0, 0}},
      {"key stack cut short", {0x07, 9, 0, 0x02, 2, 0x02, 5, 0x03, 12, 0, 0, 0, 0x03, 3}},
      {"unknown tag", {0x13, 0x01}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::vector<char> exact(bytes);
    const ConstTuple tuple(exact.data(), exact.size());
    EXPECT_EQ(ServerVersionInfo::FromTuple(tuple), ServerVersionInfo());
  }
  const std::vector<char> buildCut = {0x02, 2, 0x02, 5, 0x03, 12};
  EXPECT_EQ(ExecutableVersion::SemVerFromTuple(ConstTuple(buildCut.data(), buildCut.size())), UnknownSemVer);
}

}  // namespace
