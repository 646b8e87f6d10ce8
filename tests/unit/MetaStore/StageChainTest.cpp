// Stages find the interfaces they need below them, and the hand-assembled
// chains of these tests behave like the store's: what the top updater is
// handed reaches the bottom stage and can be read back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/Logging/Logger.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MemoryStage.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::MemoryStage;

namespace {

// A stage that implements nothing, so that lookups have to walk past it.
class PlainStage final : public MetaStoreStage {
 public:
  explicit PlainStage(const Logger& parent) : MetaStoreStage(parent, "Plain", 0) {}
};

struct Chain {
  Logger parent{"MetaStore"};
  PlainStage top{parent};
  PlainStage middle{parent};
  MemoryStage bottom{parent};

  Chain() {
    top.SetLinks(nullptr, nullptr, &middle, nullptr);
    middle.SetLinks(nullptr, &top, &bottom, nullptr);
    bottom.SetLinks(nullptr, &middle, nullptr, nullptr);
  }
};

BoxedKey AppKey(const std::string& key) { return BoxedKey(1, T(key)); }

}  // namespace

TEST(FindStageTest, FindsTheFirstImplementerFromTheGivenStageDown) {
  Chain chain;
  EXPECT_EQ(FindStage<MetaStoreUpdater>(&chain.top), &chain.bottom);
  EXPECT_EQ(FindStage<StageAccessor>(&chain.middle), &chain.bottom);
  EXPECT_EQ(FindStage<MetaStoreUpdater>(&chain.bottom), &chain.bottom);
  EXPECT_EQ(FindStage<MetaStoreUpdater>(nullptr), nullptr);
  chain.middle.ClearLinks();
  EXPECT_EQ(FindStage<MetaStoreUpdater>(&chain.middle), nullptr);
}

TEST(MemoryStageTest, CommittedUpdatesAreReadBackInKeyOrderWithinTheRange) {
  Chain chain;
  MetaStoreUpdater* updater = FindStage<MetaStoreUpdater>(&chain.top);
  MetaStoreUpdates set;
  set.AddPut(AppKey("b"), BoxedValue(T("2")));
  set.AddPut(AppKey("a"), BoxedValue(T("1")));
  set.AddPut(AppKey("z"), BoxedValue(T("26")));
  updater->PrepareUpdates({&set});
  updater->CommitUpdates({&set});

  StageQuery query(BoxedRange(AppKey("a"), AppKey("c")), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  auto iterator = FindStage<StageAccessor>(&chain.top)->GetIterator(query);
  std::vector<std::string> seen;
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    seen.push_back(BoxedKey(iterator->GetKey()).ToString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{AppKey("a").ToString(), AppKey("b").ToString()}));
}

TEST(MemoryStageTest, AVetoInThePreparePassLeavesTheEntriesAsTheyWere) {
  Chain chain;
  chain.bottom.entries.emplace(AppKey("a"), BoxedValue(T("old")));
  chain.bottom.veto = [](const auto&) { throw std::runtime_error("refused"); };
  MetaStoreUpdates set;
  set.AddPut(AppKey("a"), BoxedValue(T("new")));
  EXPECT_THROW(chain.bottom.PrepareUpdates({&set}), std::runtime_error);
  EXPECT_EQ(chain.bottom.commitCount, 0);
  ASSERT_EQ(chain.bottom.entries.size(), 1u);
  EXPECT_EQ(chain.bottom.entries.begin()->second.ToString(), BoxedValue(T("old")).ToString());
}
