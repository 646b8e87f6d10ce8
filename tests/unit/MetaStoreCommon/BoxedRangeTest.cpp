#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "LogCapture.h"
#include "MetaStore/Common/BoxedRange.h"
#include "ThrownBy.h"

using namespace MetaStoreCommonTest;

namespace {

std::string Text(const MutableBuffer& bytes) { return ConstTuple(bytes.Data(), bytes.Size()).ToString(); }

TEST(BoxedRange, WholeIndexHoldsTheIndexKeysThatHaveAnInnerKey) {
  const BoxedRange range = BoxedRange::WholeIndex(BoxedIndex::CacheRange);
  EXPECT_TRUE(range.Contains(BoxedKey(81, T("a"))));
  EXPECT_TRUE(range.Contains(BoxedKey(81, T(uint64_t{0}, "z", TupleElement::Max()))));
  EXPECT_FALSE(range.Contains(BoxedKey(81, ConstTuple())));
  EXPECT_FALSE(range.Contains(BoxedKey(80, T(TupleElement::Max()))));
  EXPECT_FALSE(range.Contains(BoxedKey(82, T(TupleElement::Min()))));
  EXPECT_FALSE(range.IsSingleKey());
  EXPECT_EQ(range.ToString(), "{[CacheRange|81](__min__), [CacheRange|81](__max__)}");
  const TupleRange plain = range.Unbox();
  EXPECT_EQ(Text(plain.start), "(__min__)");
  EXPECT_EQ(Text(plain.end), "(__max__)");
}

TEST(BoxedRange, PrefixHoldsTheExtensionsOfTheKeyOnly) {
  const BoxedKey key(1, T("d"));
  const BoxedRange range = BoxedRange::Prefix(key);
  struct Case {
    BoxedKey key;
    bool inside;
  };
  const std::vector<Case> cases = {
      {BoxedKey(1, T("d", "x")), true},  {BoxedKey(1, T("d", uint32_t{5})), true},
      {BoxedKey(1, T("d")), false},      {BoxedKey(1, T("b", "z")), false},
      {BoxedKey(1, T("e")), false},      {BoxedKey(2, T("d", "x")), false},
      {BoxedKey(0, T("d", "x")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range.Contains(c.key), c.inside) << c.key;
  }
  EXPECT_EQ(range.ToString(), "{[App|1](\"d\", __min__), [App|1](\"d\", __max__)}");
  EXPECT_EQ(WrappedMessageOf<BadValueException>([] { BoxedRange::Prefix(BoxedKey::FromTuple(T("x"))); }),
            "Invalid tuple structure!");
}

TEST(BoxedRange, InvertedRangesAreKeptAndWarnedAbout) {
  ScopedRootLevel level(static_cast<int>(LogLevel::kWarning));
  LogCapture capture;
  const BoxedRange inverted(BoxedKey(1, T("b")), BoxedKey(1, T("a")));
  EXPECT_EQ(capture.Count("Invalid range: {[App|1](\"b\"), [App|1](\"a\")}"), 1) << capture.Joined();
  EXPECT_EQ(inverted.GetBegin(), BoxedKey(1, T("b")));
  EXPECT_EQ(inverted.GetEnd(), BoxedKey(1, T("a")));
  EXPECT_FALSE(inverted.Contains(BoxedKey(1, T("a"))));
  EXPECT_FALSE(inverted.Contains(BoxedKey(1, T("b"))));

  capture.Clear();
  const BoxedRange single(BoxedKey(1, T("a")), BoxedKey(1, T("a")));
  EXPECT_EQ(capture.Count("Invalid range"), 0) << capture.Joined();
  EXPECT_TRUE(single.IsSingleKey());
  EXPECT_TRUE(single.Contains(BoxedKey(1, T("a"))));
  EXPECT_FALSE(single.Contains(BoxedKey(1, T("a", "x"))));
}

TEST(BoxedRange, PlainRangesLandInTheAppIndex) {
  const Tuple begin = T("a");
  const Tuple end = T("m");
  const BoxedRange fromTuples(begin, end);
  EXPECT_EQ(fromTuples.GetBegin().GetIndexId(), 1);
  EXPECT_EQ(fromTuples.GetEnd().GetIndexId(), 1);
  TupleRange plain(begin.GetRange(), end.GetRange());
  const BoxedRange fromPlain(plain);
  EXPECT_EQ(fromPlain, fromTuples);
  EXPECT_EQ(fromPlain.ToString(), "{[App|1](\"a\"), [App|1](\"m\")}");

  const TupleRange unboxed = fromPlain.Unbox();
  EXPECT_EQ(Text(unboxed.start), "(\"a\")");
  EXPECT_EQ(Text(unboxed.end), "(\"m\")");
  EXPECT_NE(unboxed.start.Data(), fromPlain.GetBegin().Unbox().Data());
  const TupleRange boxed = fromPlain.ToBoxedTupleRange();
  EXPECT_EQ(Text(boxed.start), "(1, \"a\")");
  EXPECT_EQ(Text(boxed.end), "(1, \"m\")");
  EXPECT_EQ(boxed.start.Size(), fromPlain.GetBegin().GetBoxedTuple().DataSize());
}

TEST(BoxedRange, SingleKeysEqualityAndCopies) {
  const BoxedKey key(21, ConstTuple());
  const BoxedRange fromKey = BoxedRange::FromKey(key);
  EXPECT_TRUE(fromKey.IsSingleKey());
  EXPECT_EQ(fromKey.GetBegin().GetIndexId(), 21);
  EXPECT_EQ(BoxedRange(BoxedKey(key)), fromKey);
  EXPECT_NE(fromKey, BoxedRange::WholeIndex(21));

  BoxedRange assigned = BoxedRange::WholeIndex(5);
  assigned.Assign(fromKey);
  EXPECT_EQ(assigned, fromKey);
  EXPECT_EQ(assigned.GetEnd().GetIndexId(), 21);

  const BoxedRange bad(BoxedKey::FromTuple(T("x")), BoxedKey(1, T("a")));
  EXPECT_EQ(bad.ToString(), "{(__bad_value__), [App|1](\"a\")}");
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { bad.Unbox(); }), "Invalid tuple structure!");
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { bad.ToBoxedTupleRange(); }), "Invalid tuple structure!");
  std::ostringstream stream;
  stream << fromKey;
  EXPECT_EQ(stream.str(), "{[VerModTime|21](), [VerModTime|21]()}");
}

}  // namespace
