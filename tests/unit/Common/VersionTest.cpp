#include "Common/BasicTypes/Version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "unit/Common/VersionTestSupport.h"

namespace {

constexpr uint64_t kMax48 = (uint64_t{1} << 48) - 1;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr NodeId kMax32 = std::numeric_limits<NodeId>::max();

std::vector<unsigned char> Bytes(const BufferBase& buffer) {
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.Data());
  return std::vector<unsigned char>(data, data + buffer.Size());
}

MemRange RangeOf(const std::vector<unsigned char>& bytes) { return MemRange(bytes.data(), bytes.size()); }

static_assert(std::is_trivially_copyable_v<Version>);
static_assert(std::is_nothrow_move_constructible_v<Version>);
static_assert(Version::Nil.IsNil());

// ---- Text form ---------------------------------------------------------------

struct ValidText {
  std::string text;
  NodeId node;
  uint64_t counter;
  std::string printed;
};
void PrintTo(const ValidText& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class VersionValidTextTest : public testing::TestWithParam<ValidText> {};

TEST_P(VersionValidTextTest, ParsesAndPrintsBack) {
  const ValidText& c = GetParam();
  const Version version = Version::FromString(c.text);
  EXPECT_EQ(version.GetNodeId(), c.node);
  EXPECT_EQ(version.GetCounter(), c.counter);
  EXPECT_EQ(version.ToString(), c.printed);
  std::ostringstream stream;
  stream << version;
  EXPECT_EQ(stream.str(), c.printed);
  EXPECT_EQ(Version::FromString(version.ToString()), version);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionValidTextTest,
    testing::Values(ValidText{"7:1234", 7, 1234, "7:1234"}, ValidText{" 7:1234\n", 7, 1234, "7:1234"},
                    ValidText{"\t\v\f\r 7:1234 \r\f\v\t\n", 7, 1234, "7:1234"}, ValidText{"007:0010", 7, 10, "7:10"},
                    ValidText{"0:0", 0, 0, "0:0"},
                    ValidText{"4294967295:18446744073709551615", kMax32, kMax64, "4294967295:18446744073709551615"},
                    // The narrow layout's limits are not checked while parsing.
                    ValidText{"65536:281474976710656", 65536, kMax48 + 1, "65536:281474976710656"}));

class VersionMalformedTextTest : public testing::TestWithParam<std::string> {};

TEST_P(VersionMalformedTextTest, IsRejectedWithTheWholeText) {
  const std::string& text = GetParam();
  const Thrown error = ThrownBy<InvalidArgumentException>([&] { (void)Version::FromString(text); });
  // An exception message is a C string: a text holding NUL shows up to it.
  EXPECT_EQ(error.message, ("Invalid Version: " + text).c_str());
  EXPECT_TRUE(error.extras.empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionMalformedTextTest,
                         testing::Values("", "7", "7 :1234", "7: 1234", "+7:1", "7:+1", "-7:1", "7:1:2",
                                         "7:1:", "7:", ":5", ":", "::", "a:b", "7:12a", "0x7:1", "7:1 x", "7.0:1",
                                         "4294967296:1", "1:18446744073709551616", "99999999999999999999999:1",
                                         std::string("7\0:1", 4), std::string("7:1\0", 4),
                                         "\xEF\xBC\x97:1" /* a full-width digit seven */));

TEST(VersionTest, NilPrintsAsZeroZero) {
  EXPECT_EQ(Version().ToString(), "0:0");
  EXPECT_EQ(Version::Nil, Version(0, 0));
  EXPECT_TRUE(Version(0, 0).IsNil());
  EXPECT_FALSE(Version(0, 1).IsNil());
  EXPECT_FALSE(Version(1, 0).IsNil());
}

TEST(VersionTest, ExceptionArgumentTextShowsNilAsNil) {
  EXPECT_EQ(ExceptionArgumentText(Version::Nil), "<nil>");
  EXPECT_EQ(ExceptionArgumentText(Version(7, 1234)), "7:1234");
  const Thrown error = ThrownBy<InvalidArgumentException>(
      [] { ORVIK_THROW(InvalidArgumentException("x"), Version::Nil, Version(9, 5)); });
  EXPECT_EQ(error.extras, (std::vector<std::string>{"<nil>", "9:5"}));
}

// ---- Ordering ----------------------------------------------------------------

TEST(VersionTest, OrdersByNodeThenCounterUnsigned) {
  EXPECT_LT(Version(1, 100), Version(2, 1));
  EXPECT_LT(Version(1, 5), Version(1, 6));
  EXPECT_LT(Version(1, kMax64), Version(kMax32, 0));
  EXPECT_GT(Version(kMax32, 0), Version(1, 0));
  EXPECT_LT(Version(1, 1), Version(1, uint64_t{1} << 63));
  EXPECT_EQ(Version(3, 4), Version(3, 4));
  EXPECT_NE(Version(3, 4), Version(4, 3));

  std::vector<Version> versions{{2, 1}, {1, 100}, {kMax32, 0}, {1, 2}, {0, 9}};
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<Version>{{0, 9}, {1, 2}, {1, 100}, {2, 1}, {kMax32, 0}}));
}

// ---- Layout helpers -----------------------------------------------------------

struct LayoutCase {
  KeyStackVersion keyStack;
  uint16_t counterSize;
  uint16_t nodeIdSize;
  uint64_t maxCounter;
  NodeId maxNodeId;
  NodeId maxAssignable;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << "KeyStack" << static_cast<int>(c.keyStack); }

class VersionLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(VersionLayoutTest, WidthsAndLimitsFollowTheKeyStackVersion) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(GetVersionCounterSize(c.keyStack), c.counterSize);
  EXPECT_EQ(GetNodeIdSize(c.keyStack), c.nodeIdSize);
  EXPECT_EQ(Version::GetSerializedSize(c.keyStack), c.counterSize + c.nodeIdSize);

  ScopedKeyStackVersion layout(c.keyStack);
  EXPECT_EQ(GetVersionCounterSize(), c.counterSize);
  EXPECT_EQ(GetNodeIdSize(), c.nodeIdSize);
  EXPECT_EQ(Version::GetSerializedSize(), c.counterSize + c.nodeIdSize);
  EXPECT_EQ(GetMaxVersionCounter(), c.maxCounter);
  EXPECT_EQ(GetMaxNodeId(), c.maxNodeId);
  EXPECT_EQ(GetMaxAssignableNodeId(), c.maxAssignable);
  EXPECT_EQ(Version::Min(9), Version(9, 0));
  EXPECT_EQ(Version::Max(9), Version(9, c.maxCounter));
}

INSTANTIATE_TEST_SUITE_P(KeyStacks, VersionLayoutTest,
                         testing::Values(LayoutCase{KeyStackUnknown, 6, 2, kMax48, 65535, 65435},
                                         LayoutCase{KeyStackV1, 6, 2, kMax48, 65535, 65435},
                                         LayoutCase{KeyStackV2, 6, 2, kMax48, 65535, 65435},
                                         LayoutCase{KeyStackV3, 8, 4, kMax64, kMax32, 4294967195u}));

TEST(VersionTest, StartsInTheNarrowLayout) {
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackUnknown);
  EXPECT_EQ(Version::GetSerializedSize(), 8);
}

TEST(VersionTest, CounterRangeDependsOnLayout) {
  {
    ScopedKeyStackVersion layout(KeyStackV2);
    EXPECT_TRUE(Version(1, kMax48).IsCounterInRange());
    EXPECT_FALSE(Version(1, kMax48 + 1).IsCounterInRange());
  }
  ScopedKeyStackVersion layout(KeyStackV3);
  EXPECT_TRUE(Version(1, kMax64).IsCounterInRange());
}

// ---- Step operations ----------------------------------------------------------

class VersionStepTest : public testing::TestWithParam<KeyStackVersion> {
 protected:
  ScopedKeyStackVersion layout_{GetParam()};
};

TEST_P(VersionStepTest, StepsStayWithinTheLayoutsCounterRange) {
  const uint64_t max = GetMaxVersionCounter();
  EXPECT_EQ(Version(3, max - 5) + 5, Version(3, max));
  EXPECT_EQ(Version(3, 10) - 10, Version(3, 0));
  EXPECT_EQ(Version(3, 10) + 10000, Version(3, 10010));

  const Thrown over = ThrownBy<VersionError>([&] { (void)(Version(3, max) + 1); });
  EXPECT_EQ(over.message, "The new value would exceed the maximum allowed");
  const Thrown farOver = ThrownBy<VersionError>([&] { (void)(Version(3, max - 5) + 10000); });
  EXPECT_EQ(farOver.message, "The new value would exceed the maximum allowed");
  // A step that would wrap the 64-bit counter is refused, not wrapped.
  EXPECT_TRUE(ThrownBy<VersionError>([&] { (void)(Version(3, 1) + kMax64); }).thrown);

  const Thrown under = ThrownBy<VersionError>([] { (void)(Version(3, 0) - 1); });
  EXPECT_EQ(under.message, "The value cannot be negative.");
  EXPECT_TRUE(ThrownBy<VersionError>([] { (void)(Version(3, 5) - 6); }).thrown);
}

TEST_P(VersionStepTest, StepsLeaveTheOriginalUnchanged) {
  const Version original(4, 100);
  EXPECT_EQ(original + 1, Version(4, 101));
  EXPECT_EQ(original - 1, Version(4, 99));
  EXPECT_EQ(original, Version(4, 100));
}

INSTANTIATE_TEST_SUITE_P(Layouts, VersionStepTest, testing::Values(KeyStackV2, KeyStackV3));

// ---- Serialised form ----------------------------------------------------------

struct SerializedCase {
  KeyStackVersion keyStack;
  Version version;
  std::vector<unsigned char> bytes;
};
void PrintTo(const SerializedCase& c, std::ostream* os) {
  *os << "KeyStack" << static_cast<int>(c.keyStack) << " " << c.version;
}

class VersionSerializationTest : public testing::TestWithParam<SerializedCase> {};

TEST_P(VersionSerializationTest, WritesAndReadsTheExactBytes) {
  const SerializedCase& c = GetParam();
  ScopedKeyStackVersion layout(c.keyStack);

  EXPECT_EQ(Bytes(c.version.ToBuffer()), c.bytes);

  MutableBuffer buffer;
  EXPECT_EQ(c.version.Serialize(&buffer, 0), c.bytes.size());
  EXPECT_EQ(Bytes(buffer), c.bytes);

  const Version read = Version::Deserialize(RangeOf(c.bytes));
  EXPECT_EQ(Version::Deserialize(RangeOf(c.bytes), c.keyStack), read);
  // Values beyond the layout come back cut, exactly as they were written.
  const uint64_t counterMask = c.bytes.size() == 8 ? kMax48 : kMax64;
  const NodeId nodeMask = c.bytes.size() == 8 ? 0xFFFF : kMax32;
  EXPECT_EQ(read, Version(c.version.GetNodeId() & nodeMask, c.version.GetCounter() & counterMask));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, VersionSerializationTest,
    testing::Values(
        SerializedCase{
            KeyStackUnknown, Version(0x0102, 0x123456789ABC), {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01}},
        SerializedCase{KeyStackV2, Version::Nil, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Bits above the narrow widths are cut silently.
        SerializedCase{
            KeyStackV1, Version(0xABCD0102, 0xFEDC123456789ABC), {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01}},
        SerializedCase{KeyStackV3, Version(2, 1), {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        SerializedCase{KeyStackV3, Version(0x01020304, 0x0102030405060708), {8, 7, 6, 5, 4, 3, 2, 1, 4, 3, 2, 1}},
        SerializedCase{KeyStackV3, Version(kMax32, kMax64), std::vector<unsigned char>(12, 0xFF)}));

TEST(VersionSerializationTest, GrowsAnOwningBufferAndKeepsTheBytesBefore) {
  for (const auto& [key_stack, expected_end] : {std::pair{KeyStackV2, 18u}, std::pair{KeyStackV3, 22u}}) {
    ScopedKeyStackVersion layout(key_stack);
    MutableBuffer buffer(4);
    std::memcpy(buffer.At(0), "abcd", 4);
    EXPECT_EQ(Version(1, 2).Serialize(&buffer, 10), expected_end);
    EXPECT_EQ(buffer.Size(), expected_end);
    EXPECT_EQ(std::string(buffer.Data(), 4), "abcd");
    EXPECT_EQ(Version::Deserialize(MemRange(buffer.Data() + 10, buffer.Size() - 10)), Version(1, 2));
  }
}

TEST(VersionSerializationTest, OverwritesInsideABufferWithoutGrowingIt) {
  MutableBuffer buffer(20);
  std::memset(buffer.At(0), 0xEE, 20);
  EXPECT_EQ(Version(0x0102, 0x03).Serialize(&buffer, 4), 12u);
  EXPECT_EQ(buffer.Size(), 20u);
  const std::vector<unsigned char> bytes = Bytes(buffer);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 12),
            (std::vector<unsigned char>{3, 0, 0, 0, 0, 0, 2, 1}));
  EXPECT_EQ(bytes[3], 0xEE);
  EXPECT_EQ(bytes[12], 0xEE);
}

TEST(VersionSerializationTest, FixedBufferTooSmallIsRefusedAndLeftUntouched) {
  ScopedKeyStackVersion layout(KeyStackV3);
  unsigned char storage[11];
  std::memset(storage, 0xEE, sizeof(storage));
  BasicMutableBuffer buffer(storage, sizeof(storage));
  const Thrown error = ThrownBy<std::out_of_range>([&] { Version(1, 2).Serialize(&buffer, 0); });
  EXPECT_EQ(error.message, "This buffer cannot be expanded!");
  EXPECT_EQ(std::vector<unsigned char>(storage, storage + sizeof(storage)),
            std::vector<unsigned char>(sizeof(storage), 0xEE));
}

struct ShortRangeCase {
  KeyStackVersion keyStack;
  size_t available;
  std::string needed;
};
void PrintTo(const ShortRangeCase& c, std::ostream* os) {
  *os << "KeyStack" << static_cast<int>(c.keyStack) << " " << c.available;
}

class VersionShortRangeTest : public testing::TestWithParam<ShortRangeCase> {};

TEST_P(VersionShortRangeTest, ReportsTheSizeAndTheNeededSize) {
  const ShortRangeCase& c = GetParam();
  ScopedKeyStackVersion layout(c.keyStack);
  const std::vector<unsigned char> bytes(c.available, 0x11);
  const Thrown error = ThrownBy<SerializationException>([&] { (void)Version::Deserialize(RangeOf(bytes)); });
  EXPECT_EQ(error.message, "Unable to deserialize Version");
  EXPECT_EQ(error.extras, (std::vector<std::string>{std::to_string(c.available), c.needed}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, VersionShortRangeTest,
                         testing::Values(ShortRangeCase{KeyStackV2, 7, "8"}, ShortRangeCase{KeyStackV2, 0, "8"},
                                         ShortRangeCase{KeyStackV3, 11, "12"}, ShortRangeCase{KeyStackV3, 8, "12"}));

TEST(VersionSerializationTest, EmptyNullRangeIsRefused) {
  EXPECT_TRUE(ThrownBy<SerializationException>([] { (void)Version::Deserialize(MemRange()); }).thrown);
}

TEST(VersionSerializationTest, IgnoresBytesBehindTheVersion) {
  const std::vector<unsigned char> bytes{7, 0, 0, 0, 0, 0, 3, 0, 0x99};
  EXPECT_EQ(Version::Deserialize(RangeOf(bytes)), Version(3, 7));
}

TEST(VersionSerializationTest, ExplicitKeyStackVersionOverridesTheCurrentLayout) {
  const std::vector<unsigned char> wide{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(Version::Deserialize(RangeOf(wide), KeyStackV3), Version(2, 1));
  EXPECT_EQ(Version::Deserialize(RangeOf(wide)), Version(0, 1));  // narrow: 6 + 2 zero bytes

  ScopedKeyStackVersion layout(KeyStackV3);
  const std::vector<unsigned char> narrow{5, 0, 0, 0, 0, 0, 9, 0};
  EXPECT_EQ(Version::Deserialize(RangeOf(narrow), KeyStackV1), Version(9, 5));
  EXPECT_TRUE(ThrownBy<SerializationException>([&] { (void)Version::Deserialize(RangeOf(narrow)); }).thrown);
}

TEST(VersionSerializationTest, DeserializeInternalReadsTheGivenWidths) {
  const std::vector<unsigned char> bytes{0x34, 0x12, 0x07, 0xFF};
  EXPECT_EQ(Version::DeserializeInternal(RangeOf(bytes), 2, 1), Version(7, 0x1234));
  EXPECT_EQ(Version::DeserializeInternal(RangeOf(bytes), 0, 2), Version(0x1234, 0));
  const Thrown error =
      ThrownBy<SerializationException>([&] { (void)Version::DeserializeInternal(RangeOf(bytes), 3, 2); });
  EXPECT_EQ(error.extras, (std::vector<std::string>{"4", "5"}));
}

TEST(VersionTest, PackedU64IsTheFirstEightSerialisedBytes) {
  {
    ScopedKeyStackVersion layout(KeyStackV2);
    EXPECT_EQ(Version(0x0102, 0x123456789ABC).ToPackedU64(), 0x0102123456789ABCull);
    EXPECT_EQ(Version(3, 5).ToPackedU64(), Version(3, 5).ToInode());
  }
  ScopedKeyStackVersion layout(KeyStackV3);
  EXPECT_EQ(Version(0x0102, 0x123456789ABC).ToPackedU64(), 0x123456789ABCull);
}

TEST(VersionTest, InodePackingRoundTripsInBothLayouts) {
  {
    ScopedKeyStackVersion layout(KeyStackV2);
    EXPECT_EQ(Version(3, 5).ToInode(), (uint64_t{3} << 48) | 5);
    EXPECT_EQ(Version::FromInode((uint64_t{3} << 48) | 5, KeyStackV2), Version(3, 5));
    EXPECT_EQ(Version::FromInode((uint64_t{3} << 48) | 5, KeyStackUnknown), Version(3, 5));
  }
  ScopedKeyStackVersion layout(KeyStackV3);
  EXPECT_EQ(Version(3, 5).ToInode(), (uint64_t{3} << 32) | 5);
  EXPECT_EQ(Version::FromInode((uint64_t{3} << 32) | 5, KeyStackV3), Version(3, 5));
  EXPECT_EQ(Version::FromInode((uint64_t{3} << 32) | 5, KeyStackUnknown), Version(3, 5));
  EXPECT_EQ(Version::FromInode((uint64_t{3} << 48) | 5, KeyStackV1), Version(3, 5));
}

// ---- Concurrency --------------------------------------------------------------

// Readers serialise while another thread switches the layout: each form must
// come out whole in one layout (8 or 12 bytes) and read back in that layout.
TEST(VersionConcurrencyTest, SerialisationSeesOneLayoutPerCall) {
  ScopedKeyStackVersion restore(KeyStackV2);
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop.load(); ++i) {
      CurrentKeyStackVersion() = (i % 2 == 0) ? KeyStackV3 : KeyStackV2;
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const Version version(0x0102, 0x0304);
      for (int i = 0; i < 20000; ++i) {
        MutableBuffer buffer;
        const uint64_t end = version.Serialize(&buffer, 0);
        const KeyStackVersion layout = end == 12 ? KeyStackV3 : KeyStackV2;
        if ((end != 8 && end != 12) || buffer.Size() != end ||
            Version::Deserialize(buffer.GetRange(), layout) != version) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  stop = true;
  switcher.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
