#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Logging/LogLevel.h"
#include "LogCapture.h"
#include "MetaStore/Common/Iterators/StageNullIterator.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageRecords.h"

using namespace MetaStoreCommonTest;

namespace {

class PlainStage : public MetaStoreStage {
 public:
  PlainStage(const std::string& name = "Plain") : MetaStoreStage(Logger("MetaStore"), name, 0) {}
};

// Records the life-cycle calls that reach it and forwards as a stage must.
class RecordingStage : public MetaStoreStage {
 public:
  RecordingStage(std::vector<std::string>& calls, const std::string& name)
      : MetaStoreStage(Logger("MetaStore"), name, 3), calls_(calls), name_(name) {}
  void ConnectStages() override {
    calls_.push_back(name_ + ".ConnectStages");
    MetaStoreStage::ConnectStages();
  }
  void Open() override {
    calls_.push_back(name_ + ".Open");
    MetaStoreStage::Open();
  }
  void Stop() override {
    calls_.push_back(name_ + ".Stop");
    MetaStoreStage::Stop();
  }
  void Close() override {
    calls_.push_back(name_ + ".Close");
    MetaStoreStage::Close();
  }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
};

void Link(const std::vector<MetaStoreStage*>& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i]->SetLinks(nullptr, i == 0 ? nullptr : chain[i - 1], i + 1 == chain.size() ? nullptr : chain[i + 1],
                       nullptr);
  }
}

TEST(MetaStoreStage, ALoneStageForwardsNowhereAndIsItsOwnTopAndBottom) {
  PlainStage stage;
  stage.ConnectStages();
  stage.Open();
  stage.Stop();
  stage.Close();
  EXPECT_EQ(stage.GetTopStage(), &stage);
  EXPECT_EQ(stage.GetBottomStage(), &stage);
  EXPECT_EQ(stage.GetLowerStage(), nullptr);
  EXPECT_EQ(stage.GetUpperStage(), nullptr);
  EXPECT_EQ(stage.GetOwner(), nullptr);
  EXPECT_EQ(stage.GetStageFlag(), 0);
}

TEST(MetaStoreStage, CallsOnTheTopRunThroughTheChain) {
  std::vector<std::string> calls;
  PlainStage top("Top");
  PlainStage middle("Middle");
  RecordingStage bottom(calls, "Bottom");
  Link({&top, &middle, &bottom});
  EXPECT_EQ(top.GetBottomStage(), &bottom);
  EXPECT_EQ(bottom.GetTopStage(), &top);
  EXPECT_EQ(middle.GetUpperStage(), &top);
  EXPECT_EQ(middle.GetLowerStage(), &bottom);
  EXPECT_EQ(bottom.GetStageFlag(), 3);
  top.ConnectStages();
  top.Open();
  top.Stop();
  top.Close();
  EXPECT_EQ(calls, (std::vector<std::string>{"Bottom.ConnectStages", "Bottom.Open", "Bottom.Stop", "Bottom.Close"}));

  calls.clear();
  RecordingStage upper(calls, "Upper");
  Link({&upper, &top, &middle, &bottom});
  upper.Open();
  EXPECT_EQ(calls, (std::vector<std::string>{"Upper.Open", "Bottom.Open"}));

  for (MetaStoreStage* stage : std::vector<MetaStoreStage*>{&upper, &top, &middle, &bottom}) {
    stage->ClearLinks();
  }
  calls.clear();
  upper.Open();
  EXPECT_EQ(calls, (std::vector<std::string>{"Upper.Open"}));
  EXPECT_EQ(bottom.GetTopStage(), &bottom);
}

TEST(MetaStoreStage, LoggersAreNamedUnderTheParent) {
  PlainStage stage("Index");
  EXPECT_EQ(stage.GetLogger().name(), "MetaStore.Index");
  ScopedRootLevel level(static_cast<int>(LogLevel::kWarning));
  LogCapture capture("MetaStore.Odd/Name");
  PlainStage odd("Odd/Name");
  EXPECT_EQ(odd.GetLogger().name(), "MetaStore.Odd/Name");
  EXPECT_EQ(capture.Count("Logger with name 'MetaStore.Odd/Name' contains forbidden character: '/'"), 1)
      << capture.Joined();
}

TEST(FetchResult, NarrowedRangeAndIterator) {
  FetchResult result(BoxedRange(T("a"), T("z")), StageNullIterator::CreateForward(),
                     Tuple(BoxedKey(1, T("c")).GetBoxedTuple()));
  EXPECT_EQ(result.GetRange(), BoxedRange(T("a"), T("z")));
  EXPECT_FALSE(result.HasNarrowedEnd());
  EXPECT_EQ(BoxedKey::FromTuple(result.GetTuple()), BoxedKey(1, T("c")));
  result.SetRange(BoxedRange(T("b"), T("z")));
  EXPECT_EQ(result.GetRange(), BoxedRange(T("b"), T("z")));
  EXPECT_EQ(result.GetRequestedRange(), BoxedRange(T("a"), T("z")));
  EXPECT_FALSE(result.HasNarrowedEnd());
  result.SetRange(BoxedRange(T("a"), T("m")));
  EXPECT_TRUE(result.HasNarrowedEnd());

  EXPECT_NE(result.GetIterator(), nullptr);
  result.SetIterator(nullptr);
  EXPECT_EQ(result.GetIterator(), nullptr);
  result.GetIteratorSlot() = StageNullIterator::CreateForward();
  EXPECT_NE(result.GetIterator(), nullptr);
}

TEST(StageRecords, QueriesFromKeyRangeQueriesAndTexts) {
  const Tuple begin = T("a");
  const Tuple end = T("k");
  const KeyRangeQuery plain(TupleRange(begin.GetRange(), end.GetRange()), 17, KeyRangeLimits{5, 900});
  const StageQuery query(plain);
  EXPECT_EQ(query.range, BoxedRange(T("a"), T("k")));
  EXPECT_EQ(query.snapshotId, 17u);
  EXPECT_EQ(query.maxKeys, 5u);
  EXPECT_EQ(query.maxSize, 900u);
  EXPECT_EQ(query.fromKeyRangeQuery, 1u);
  EXPECT_EQ(query.cursor.DataSize(), 0u);
  const FetchQuery fetch(plain);
  EXPECT_EQ(fetch.range, query.range);

  std::ostringstream time;
  time << StoreTime{Version(1, 5), Version(1, 9)};
  EXPECT_EQ(time.str(),
            "StoreTime(start=" + Version(1, 5).ToString() + ", current=" + Version(1, 9).ToString() + ")");
  for (const auto& [kind, name] : std::vector<std::pair<int, std::string>>{
           {0, "ClientRequest"}, {1, "PrefetchRequest"}, {7, "PrefetchRequest"}}) {
    std::ostringstream text;
    text << static_cast<PrefetchRequestKind>(kind);
    EXPECT_EQ(text.str(), name);
  }
}

}  // namespace
