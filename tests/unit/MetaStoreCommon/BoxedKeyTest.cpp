#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "ThrownBy.h"

using namespace MetaStoreCommonTest;

namespace {

TEST(BoxedKey, BoxingWritesTheIndexElementThenThePlainKeyBytes) {
  const Tuple plain = T("a", uint32_t{7});
  const BoxedKey key(BoxedIndex::App, plain);
  const ConstTuple& boxed = key.GetBoxedTuple();
  ASSERT_EQ(boxed.DataSize(), plain.DataSize() + 2);
  EXPECT_EQ(boxed.Data()[0], 2);
  EXPECT_EQ(boxed.Data()[1], 1);
  EXPECT_EQ(std::string(boxed.Data() + 2, plain.DataSize()), std::string(plain.Data(), plain.DataSize()));
  EXPECT_EQ(key.GetIndexId(), 1);
  EXPECT_EQ(ConstTuple::Compare(key.Unbox(), plain, true), 0);
  EXPECT_FALSE(key.IsInnerKeyEmpty());
  EXPECT_TRUE(key.HasInnerKey());
}

TEST(BoxedKey, TheEmptyPlainKeyGivesTheIndexAlone) {
  const BoxedKey key(BoxedIndex::VerModTime, ConstTuple());
  const ConstTuple& boxed = key.GetBoxedTuple();
  ASSERT_EQ(boxed.DataSize(), 2u);
  EXPECT_EQ(boxed.Data()[0], 0x02);
  EXPECT_EQ(boxed.Data()[1], 0x15);
  EXPECT_TRUE(key.IsInnerKeyEmpty());
  EXPECT_EQ(key.GetIndexId(), 21);
}

TEST(BoxedKey, AnEmptyMarkerAsElementOneIsNoInnerKey) {
  const Tuple boxed = T(U8(21), TupleElement::Empty());
  const ConstBoxedKey key = ConstBoxedKey::Parse(boxed);
  EXPECT_FALSE(key.IsBad());
  EXPECT_TRUE(key.IsInnerKeyEmpty());
  EXPECT_EQ(key, BoxedKey(BoxedIndex::VerModTime, ConstTuple()));
}

// A copy equals its source, whatever the target held before; the index-only
// key of index 21 once came out as index 0 or as the target's old index.
TEST(BoxedKey, ACopyEqualsItsSource) {
  const std::vector<BoxedKey> sources = {
      BoxedKey(21, ConstTuple()), BoxedKey(1, T("a")), BoxedKey::FromTuple(T(U8(85), TupleElement::Empty())),
      BoxedKey(0, ConstTuple()),  BoxedKey(),
  };
  for (const BoxedKey& source : sources) {
    SCOPED_TRACE(source.ToString());
    const BoxedKey copied(source);
    EXPECT_EQ(copied, source);
    EXPECT_EQ(copied.GetIndexId(), source.GetIndexId());
    EXPECT_EQ(copied.ToString(), source.ToString());

    BoxedKey assigned(42, T("old"));
    assigned = source;
    EXPECT_EQ(assigned, source);
    EXPECT_EQ(assigned.GetIndexId(), source.GetIndexId());
    EXPECT_FALSE(assigned < source);
    EXPECT_FALSE(source < assigned);

    BoxedKey viaView(7, T("x"));
    viaView.Assign(ConstBoxedKey(source));
    EXPECT_EQ(viaView, source);
    EXPECT_EQ(viaView.GetIndexId(), source.GetIndexId());
  }
}

TEST(BoxedKey, ACopyOwnsItsBytes) {
  BoxedKey copy;
  {
    const BoxedKey source(1, T("transient"));
    copy = source;
  }
  EXPECT_EQ(copy.ToString(), "[App|1](\"transient\")");
  BoxedKey self(1, T("self"));
  self.Assign(ConstBoxedKey(self));
  EXPECT_EQ(self.ToString(), "[App|1](\"self\")");
}

TEST(BoxedKey, MovesTakeTheBytesAndLeaveEmptyViews) {
  BoxedKey source(1, T("moved"));
  BoxedKey target(std::move(source));
  EXPECT_EQ(target.ToString(), "[App|1](\"moved\")");
  EXPECT_EQ(source.GetBoxedTuple().DataSize(), 0u);  // NOLINT(bugprone-use-after-move)
  BoxedKey other(2, T("x"));
  other = std::move(target);
  EXPECT_EQ(other.ToString(), "[App|1](\"moved\")");

  const Tuple bytes = T(U8(1), "v");
  ConstBoxedKey view = ConstBoxedKey::Parse(bytes);
  ConstBoxedKey taken(std::move(view));
  EXPECT_EQ(taken.GetIndexId(), 1);
  EXPECT_EQ(view.Unbox().DataSize(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(BoxedKey, MalformedKeysAreBadAndThrowAtFirstRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty tuple", std::string()},
      {"four-byte integer first", std::string(T(uint32_t{1}, "a").Data(), T(uint32_t{1}, "a").DataSize())},
      {"string first", std::string(T("a").Data(), T("a").DataSize())},
      {"truncated index element", std::string("\x02", 1)},
      {"string length past the end", std::string("\x02\x01\x01\xff\x00", 5)},
      {"unknown tag behind the index", std::string("\x02\x01\x13", 3)},
      {"nested tuple longer than the bytes", std::string("\x02\x01\x0f\x09\x02", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const ConstBoxedKey key = ConstBoxedKey::Parse(ConstTuple(bytes));
    EXPECT_TRUE(key.IsBad());
    EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { key.GetIndexId(); }), "Invalid tuple structure!");
    EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { key.Unbox(); }), "Invalid tuple structure!");
    EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { key.GetBoxedTuple(); }), "Invalid tuple structure!");
    EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { key.IsInnerKeyEmpty(); }), "Invalid tuple structure!");
    EXPECT_EQ(key.ToString(), "(__bad_value__)");
    const BoxedKey copy(key);
    EXPECT_TRUE(copy.IsBad());
    EXPECT_EQ(copy, key);
    const BoxedKey owned{Tuple(ConstTuple(bytes))};
    EXPECT_TRUE(owned.IsBad());
  }
}

TEST(BoxedKey, BadKeysEqualEachOtherAndNoGoodKey) {
  const Tuple first = T(uint32_t{1}, "a");
  const Tuple second = T(uint32_t{9});
  const ConstBoxedKey badA = ConstBoxedKey::Parse(first);
  const ConstBoxedKey badB = ConstBoxedKey::Parse(second);
  const BoxedKey good(0, ConstTuple());
  EXPECT_EQ(badA, badB);
  EXPECT_NE(badA, good);
  EXPECT_NE(good, badA);
  // In the order a bad key stands where index 0 without an inner key does.
  EXPECT_FALSE(badA < good);
  EXPECT_FALSE(good < badA);
  EXPECT_TRUE(badA < BoxedKey(1, ConstTuple()));
}

TEST(BoxedKey, OrderIsIndexFirstThenInnerKeys) {
  // Ascending: each key orders strictly before the next.
  const std::vector<BoxedKey> ascending = {
      BoxedKey(0, T("z")),      BoxedKey(1, ConstTuple()), BoxedKey(1, T("a")),
      BoxedKey(1, T("a", "x")), BoxedKey(1, T("b")),       BoxedKey(1, T("b", TupleElement::Max())),
      BoxedKey(21, T("a")),     BoxedKey(200, T("a")),
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    const BoxedKey& low = ascending[i];
    const BoxedKey& high = ascending[i + 1];
    SCOPED_TRACE(low.ToString() + " < " + high.ToString());
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(low <= high);
    EXPECT_TRUE(high >= low);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low >= high);
    EXPECT_NE(low, high);
    EXPECT_LT(ConstBoxedKey::Compare(low, high), 0);
  }
  EXPECT_TRUE(BoxedKey(1, T("a")) <= BoxedKey(1, T("a")));
  EXPECT_TRUE(BoxedKey(1, T("a")) >= BoxedKey(1, T("a")));
  // Strings order byte for byte, upper case first.
  EXPECT_TRUE(BoxedKey(1, T("B")) < BoxedKey(1, T("a")));
  EXPECT_NE(BoxedKey(1, T("A")), BoxedKey(1, T("a")));
}

TEST(BoxedKey, TextForms) {
  const std::vector<std::pair<BoxedKey, std::string>> cases = {
      {BoxedKey(1, T("a")), "[App|1](\"a\")"},
      {BoxedKey(0, ConstTuple()), "[__empty__|0]()"},
      {BoxedKey(21, T(uint32_t{5})), "[VerModTime|21](5)"},
      {BoxedKey(41, ConstTuple()), "[HubTimeClient|41]()"},
      {BoxedKey(42, T("k")), "[SyncTimeServer|42](\"k\")"},
      {BoxedKey(43, T("k")), "[SyncTimeIndex|43](\"k\")"},
      {BoxedKey(44, T("k")), "[GcTime|44](\"k\")"},
      {BoxedKey(45, T("k")), "[GcRetention|45](\"k\")"},
      {BoxedKey(61, T("k")), "[SnapPhys|61](\"k\")"},
      {BoxedKey(62, T("k")), "[SnapView|62](\"k\")"},
      {BoxedKey(81, T("k", TupleElement::Min())), "[CacheRange|81](\"k\", __min__)"},
      {BoxedKey(82, T("k")), "[Floating|82](\"k\")"},
      {BoxedKey(83, T("k")), "[SoftPin|83](\"k\")"},
      {BoxedKey(84, T("k")), "[HardPin|84](\"k\")"},
      {BoxedKey(85, T("k")), "[StaleTime|85](\"k\")"},
      {BoxedKey(86, T("k")), "[Counters|86](\"k\")"},
      {BoxedKey(101, T("k")), "[Checksum|101](\"k\")"},
      {BoxedKey(2, T("k")), "[Unknown|2](\"k\")"},
      {BoxedKey(255, T(uint8_t{3})), "[Unknown|255](3)"},
      {BoxedKey::FromTuple(T(uint32_t{1})), "(__bad_value__)"},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(key.ToString(), text);
    std::ostringstream stream;
    stream << key;
    EXPECT_EQ(stream.str(), text);
  }
}

}  // namespace
