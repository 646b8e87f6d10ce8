// The client's comparison of a value fetched from the hub with the stored
// one, the filter of a fetched range built on it, and the texts of a
// conflict report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/MetaStoreSynchronizer/ClientConflictDetector.h"
#include "ThrownBy.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using Comparison = MetaStoreSynchronizer::UpdateKeyComparison;

namespace {

constexpr NodeId kUs = 7;
constexpr NodeId kOther = 3;

/// A value with the given times; a nil Version leaves that time out.
BoxedValue Value(const std::string& text, const Version& sTime, const Version& mTime) {
  BoxedValue value(T(text));
  if (sTime != Version()) {
    value.SetSecondElement(sTime);
  }
  if (mTime != Version()) {
    value.SetThirdElement(mTime);
  }
  return value;
}

MetaStoreUpdate Put(uint8_t index, const std::optional<BoxedValue>& stored, const BoxedValue& incoming) {
  return MetaStoreUpdate::Put(BoxedKey(index, T("k")), BoxedValue(incoming),
                              stored ? std::optional<BoxedValue>(*stored) : std::nullopt);
}

TEST(ClientConflictDetector, ComparesStoredAndIncomingTimes) {
  ClientSyncTimes times{Version(0, 100), Version(kUs, 50)};
  const ClientConflictDetector detector(&times);
  const Version hub10(0, 10), hub20(0, 20);
  struct Case {
    const char* name;
    uint8_t index;
    std::optional<BoxedValue> stored;
    BoxedValue incoming;
    Comparison expected;
    Version storedModTime;
  };
  const std::vector<Case> cases = {
      {"no stored value", BoxedIndex::App, std::nullopt, Value("in", hub20, Version(kOther, 1)), Comparison::Apply,
       Version()},
      {"stored without mTime", BoxedIndex::App, Value("st", hub10, Version()),
       Value("in", hub20, Version(kOther, 1)), Comparison::Apply, Version()},
      {"stored never synchronised", BoxedIndex::App, Value("st", Version(), Version(kUs, 60)),
       Value("in", Version(), Version(kOther, 1)), Comparison::Conflict, Version(kUs, 60)},
      {"both ours, stored newer", BoxedIndex::App, Value("st", hub10, Version(kUs, 40)),
       Value("in", hub20, Version(kUs, 30)), Comparison::Ignore, Version(kUs, 40)},
      {"both ours, equal counters", BoxedIndex::App, Value("st", hub10, Version(kUs, 40)),
       Value("in", hub20, Version(kUs, 40)), Comparison::Ignore, Version(kUs, 40)},
      {"both ours, incoming newer", BoxedIndex::App, Value("st", hub20, Version(kUs, 40)),
       Value("in", hub10, Version(kUs, 41)), Comparison::Apply, Version(kUs, 40)},
      {"equal sTime", BoxedIndex::App, Value("st", hub20, Version(kOther, 5)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Ignore, Version(kOther, 5)},
      {"incoming without sTime", BoxedIndex::App, Value("st", hub20, Version(kOther, 5)),
       Value("in", Version(), Version(kOther, 6)), Comparison::Ignore, Version(kOther, 5)},
      {"newer sTime over another node's value", BoxedIndex::App, Value("st", hub10, Version(kOther, 5)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Apply, Version(kOther, 5)},
      {"newer sTime over our pushed value", BoxedIndex::App, Value("st", hub10, Version(kUs, 50)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Apply, Version(kUs, 50)},
      {"newer sTime over our unpushed value", BoxedIndex::App, Value("st", hub10, Version(kUs, 51)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Conflict, Version(kUs, 51)},
      {"snapshot view", BoxedIndex::SnapView, Value("st", Version(), Version(kUs, 99)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Apply, Version()},
      {"snapshot physical", BoxedIndex::SnapPhys, Value("st", Version(), Version(kUs, 99)),
       Value("in", hub20, Version(kOther, 6)), Comparison::Apply, Version()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Version out(99, 99);
    EXPECT_EQ(detector.DetectConflict(Put(test.index, test.stored, test.incoming), &out), test.expected);
    EXPECT_EQ(out, test.storedModTime);
    EXPECT_EQ(detector.DetectConflict(Put(test.index, test.stored, test.incoming), nullptr), test.expected);
  }
}

TEST(ClientConflictDetector, ReadsTheNewestRemoteTimeAndRefusesOtherIndices) {
  ClientSyncTimes times{Version(0, 100), Version(kUs, 50)};
  const ClientConflictDetector detector(&times);
  const MetaStoreUpdate update = Put(BoxedIndex::App, Value("st", Version(0, 10), Version(kUs, 60)),
                                     Value("in", Version(0, 20), Version(kOther, 1)));
  EXPECT_EQ(detector.DetectConflict(update, nullptr), Comparison::Conflict);
  times.ourTimeRemote = Version(kUs, 60);  // the hub has since applied our change
  EXPECT_EQ(detector.DetectConflict(update, nullptr), Comparison::Apply);

  const MetaStoreUpdate odd = Put(BoxedIndex::VerModTime, Value("st", Version(0, 1), Version(kUs, 1)),
                                  Value("in", Version(0, 2), Version(kUs, 2)));
  ExpectWrapped<AssertionFailedException>([&] { detector.DetectConflict(odd, nullptr); },
                                          "DetectConflict got an unexpected key: " + odd.GetKey().ToString());
}

class DirtyByText final : public MetaStoreDirtyData {
 public:
  bool IsDirty(const ConstBoxedValue& storedValue) const override {
    return storedValue.Unbox().Get(0).TextAsString() == "dirty";
  }
  bool HasDirtyData() const override { return true; }
  Version GetHubTimeLocal() const override { return Version(); }
};

TEST(ApplyRangeRequest, DropsDirtyDeletionsIgnoredAndConflictingPutsAndKeepsTheRest) {
  const Logger logger("ApplyRangeTest");
  ClientSyncTimes times{Version(0, 100), Version(kUs, 50)};
  const ClientConflictDetector detector(&times);
  const DirtyByText dirty;
  const ApplyRangeRequest request(logger, dirty, detector);

  MetaStoreUpdates deletions;
  deletions.AddDelete(BoxedKey(BoxedIndex::App, T("d1")), BoxedValue(T("dirty")));
  deletions.AddDelete(BoxedKey(BoxedIndex::App, T("d2")), BoxedValue(T("dirty")));
  EXPECT_FALSE(request.FilterRangeUpdates(&deletions));
  EXPECT_TRUE(deletions.IsEmpty());

  MetaStoreUpdates mixed;
  mixed.AddDelete(BoxedKey(BoxedIndex::App, T("a-clean-delete")), BoxedValue(T("clean")));
  mixed.AddDelete(BoxedKey(BoxedIndex::App, T("b-delete-of-nothing")));
  mixed.AddPut(BoxedKey(BoxedIndex::App, T("c-conflict")), Value("in", Version(0, 20), Version(kOther, 1)),
               Value("st", Version(0, 10), Version(kUs, 60)));
  mixed.AddPut(BoxedKey(BoxedIndex::App, T("d-ignored")), Value("in", Version(0, 10), Version(kOther, 1)),
               Value("st", Version(0, 10), Version(kOther, 2)));
  mixed.AddPut(BoxedKey(BoxedIndex::App, T("e-applied")), Value("in", Version(0, 20), Version(kOther, 1)));
  EXPECT_TRUE(request.FilterRangeUpdates(&mixed));
  std::vector<std::string> kept;
  for (const MetaStoreUpdate& update : mixed) {
    kept.push_back(update.GetKey().Unbox().Get(0).TextAsString());
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a-clean-delete", "b-delete-of-nothing", "e-applied"}));
}

TEST(ConflictReport, DescribesBothTransactionsAndTheAppUpdatesOfTheResolution) {
  const BoxedKeyValue theirs(BoxedKey(BoxedIndex::App, T("k")), BoxedValue(T("v")));
  const std::string pairText = FormatConflictKeyValue(theirs.GetKey(), theirs.GetValue());
  EXPECT_EQ(pairText, theirs.GetKey().ToString() + "{" + theirs.GetValue().ToString() + "}");

  std::vector<std::string> lines = DescribeConflictTransactions({}, {theirs});
  EXPECT_EQ(lines, (std::vector<std::string>{"Our Keys", "Their Keys", pairText}));

  std::vector<MetaStoreUpdates> resolution(2);
  resolution[0].AddPut(BoxedKey(BoxedIndex::VerModTime, T("skipped")), BoxedValue(T("x")));
  resolution[1].AddPut(BoxedKey(theirs.GetKey()), BoxedValue(theirs.GetValue()));
  DescribeConflictResolution(resolution, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"Our Keys", "Their Keys", pairText, "Resolution", pairText}));

  std::vector<std::string> onlyHeader;
  DescribeConflictResolution({}, &onlyHeader);
  EXPECT_EQ(onlyHeader, std::vector<std::string>{"Resolution"});
}

}  // namespace
