// The conversions at the border between plain callers and the stages: a
// plain request builder sees only application ranges, unboxed, and its
// answer is boxed back into index 1.
#include "MetaStore/MetaStore/MetaStoreCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/MetaStoreCommon/BoxedTestSupport.h"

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
      for (const TupleRange& range : ranges) seen.push_back(range.ToString());
      seenFigure = figure;
      FetchRequest<TupleRange> copy;
      copy.kind = c.plain.kind;
      copy.range = c.plain.range;
      copy.procName = c.plain.procName;
      copy.procParams = c.plain.procParams;
      return copy;
    });
    const FetchRequest<BoxedRange> request = wrapped({AppRange("a", "b"), AppRange("x", "z")}, 42);
    EXPECT_EQ(seen, (std::vector<std::string>{AppRange("a", "b").Unbox().ToString(), AppRange("x", "z").Unbox().ToString()}));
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
