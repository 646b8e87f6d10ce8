// The conversions at the border between plain callers and the stages: a
// plain request builder sees only application ranges, unboxed, and its
// answer is boxed back into index 1; a plain index sees only live
// application records and its entries are boxed into index 1.
#include "MetaStore/MetaStore/MetaStoreCommon.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstKeyValue.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;

namespace {

BoxedRange AppRange(const std::string& begin, const std::string& end) {
  return BoxedRange(BoxedKey(1, T(begin)), BoxedKey(1, T(end)));
}

}  // namespace

TEST(WrapRequestBuilderTest, ThePlainAnswerIsBoxedBackByKind) {
  const Tuple procArgs = T("dir", uint64_t{3});
  struct Case {
    const char* name;
    FetchRequest<TupleRange> plain;
    uint8_t kind;
    std::string range;
    std::string procName;
    std::string procParams;
  };
  FetchRequest<TupleRange> none;
  FetchRequest<TupleRange> rangeRequest;
  rangeRequest.kind = 1;
  const Tuple c = T("c"), f = T("f");
  rangeRequest.range = TupleRange(c.GetRange(), f.GetRange());
  rangeRequest.procName = "NotCarried";
  FetchRequest<TupleRange> procRequest;
  procRequest.kind = 2;
  procRequest.procName = "GetDirsRecursive";
  procRequest.procParams = procArgs;
  const std::vector<Case> cases = {
      {"no request stays empty", none, 0, BoxedRange().ToString(), "", Tuple().ToString()},
      {"a range request is boxed into index 1", rangeRequest, 1, AppRange("c", "f").ToString(), "",
       Tuple().ToString()},
      {"a procedure request is copied with an empty range", procRequest, 2, BoxedRange().ToString(),
       "GetDirsRecursive", procArgs.ToString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    uint32_t seenFigure = 0;
    auto wrapped = MetaStoreCommon::WrapRequestBuilder([&](const std::vector<TupleRange>& ranges, uint32_t figure) {
      for (const TupleRange& range : ranges) {
        seen.push_back(range.ToString());
      }
      seenFigure = figure;
      FetchRequest<TupleRange> copy;
      copy.kind = c.plain.kind;
      copy.range = c.plain.range;
      copy.procName = c.plain.procName;
      copy.procParams = c.plain.procParams;
      return copy;
    });
    const FetchRequest<BoxedRange> request = wrapped({AppRange("a", "b"), AppRange("x", "z")}, 42);
    EXPECT_EQ(seen, (std::vector<std::string>{AppRange("a", "b").Unbox().ToString(),
                                              AppRange("x", "z").Unbox().ToString()}));
    EXPECT_EQ(seenFigure, 42u);
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.range.ToString(), c.range);
    EXPECT_EQ(request.procName, c.procName);
    EXPECT_EQ(request.procParams.ToString(), c.procParams);
  }
}

TEST(WrapRequestBuilderTest, RangesOfAnotherIndexNeverReachThePlainBuilder) {
  bool asked = false;
  auto wrapped = MetaStoreCommon::WrapRequestBuilder([&](const std::vector<TupleRange>&, uint32_t) {
    asked = true;
    FetchRequest<TupleRange> request;
    request.kind = 1;
    return request;
  });
  const FetchRequest<BoxedRange> request = wrapped({BoxedRange::WholeIndex(BoxedIndex::SnapView)}, 1);
  EXPECT_FALSE(asked);
  EXPECT_EQ(request.kind, 0);
  // Only the first range's index decides.
  wrapped({AppRange("a", "b"), BoxedRange::WholeIndex(BoxedIndex::SnapView)}, 1);
  EXPECT_TRUE(asked);
}

namespace {

/// A plain index over keys ("f", x): entry ("d", 7) -> ("x") for value "x",
/// no entry for value "none"; counts its calls.
struct PlainIndex {
  int filterCalls = 0;
  int builderCalls = 0;

  MetaStoreIndexBuilder Make() {
    MetaStoreIndexBuilder builder;
    builder.filter = [this](const ConstTuple&) {
      ++filterCalls;
      return true;
    };
    builder.builder = [this](const ConstKeyValue& record) {
      ++builderCalls;
      if (record.GetValue().ToString() == T("none").ToString()) {
        return std::make_pair(Tuple(), Tuple());
      }
      return std::make_pair(T("d", uint64_t{7}), Tuple(record.GetValue()));
    };
    return builder;
  }
};

BoxedValue WithTimeAndState(const std::string& plain, std::optional<uint8_t> state) {
  BoxedValue value{T(plain)};
  value.SetSecondElement(Version(5, 1));
  if (state) {
    value.SetFourthElementByte(*state);
  }
  return value;
}

}  // namespace

TEST(CreateStageIndexBuilderTest, TheFilterSeesOnlyApplicationKeys) {
  PlainIndex plain;
  const StageIndexBuilder stage = MetaStoreCommon::CreateStageIndexBuilder(plain.Make());
  EXPECT_FALSE(stage.keyFilter(BoxedKey(BoxedIndex::VerModTime, T("f"))));
  EXPECT_EQ(plain.filterCalls, 0);
  EXPECT_TRUE(stage.keyFilter(BoxedKey(1, T("f"))));
  EXPECT_EQ(plain.filterCalls, 1);
}

TEST(CreateStageIndexBuilderTest, EntriesAreBuiltForLiveApplicationRecordsOnly) {
  const std::string indexKey = BoxedKey(1, T("d", uint64_t{7})).ToString();
  struct Case {
    const char* name;
    BoxedKey key;
    BoxedValue value;
    std::string expected;  // the entry's text; empty for the empty entry
    int builderCalls;
  };
  const std::vector<Case> cases = {
      {"a live record gets its entry, with the record's times", BoxedKey(1, T("f")),
       WithTimeAndState("x", std::nullopt), indexKey + " -> " + WithTimeAndState("x", std::nullopt).ToString(), 1},
      {"state 2 is not a deletion", BoxedKey(1, T("f")), WithTimeAndState("x", 2),
       indexKey + " -> " + WithTimeAndState("x", 2).ToString(), 1},
      {"a deleted record has no entry", BoxedKey(1, T("f")), WithTimeAndState("x", 1), "", 0},
      {"another index never reaches the plain builder", BoxedKey(BoxedIndex::VerModTime, T("f")),
       WithTimeAndState("x", std::nullopt), "", 0},
      {"an empty index key means no entry", BoxedKey(1, T("f")), WithTimeAndState("none", std::nullopt), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainIndex plain;
    const StageIndexBuilder stage = MetaStoreCommon::CreateStageIndexBuilder(plain.Make());
    const BoxedKeyValue entry = stage.entryBuilder(c.key, c.value);
    EXPECT_EQ(plain.builderCalls, c.builderCalls);
    if (c.expected.empty()) {
      EXPECT_TRUE(entry.IsInnerKeyEmpty());
      EXPECT_TRUE(entry.GetValue().IsDeleted());
    } else {
      EXPECT_EQ(entry.ToString(), c.expected);
    }
  }
}

TEST(CreateStageIndexBuilderTest, AnEmptyPlainCallableFailsWhenReached) {
  const StageIndexBuilder stage = MetaStoreCommon::CreateStageIndexBuilder(MetaStoreIndexBuilder{});
  EXPECT_FALSE(stage.keyFilter(BoxedKey(2, T("f"))));
  EXPECT_THROW(stage.keyFilter(BoxedKey(1, T("f"))), std::bad_function_call);
  EXPECT_THROW(stage.entryBuilder(BoxedKey(1, T("f")), BoxedValue(T("x"))), std::bad_function_call);
}
