// The context that stored procedures of the metadata store see: its reads
// and commits reach the store, its answer reaches the run's stage context,
// and the data sets it adds are boxed and filtered by the read version.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "MetaStore/MetaStore/FilteredIterator.h"
#include "MetaStore/MetaStore/MetaStoreProcHost.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"
#include "unit/MetaStore/ProcTestSupport.h"

using MetaStoreCommonTest::T;
using namespace MetaStoreTest;

namespace {

using PlainIterator = IteratorBase<ConstTuple, ConstTuple>;

// The store as a procedure sees it: here a tuple store in memory. Tells
// when it goes away.
class TestStoreAdapter final : public TupleKeyStoreWrapper {
 public:
  TestStoreAdapter(TupleMemKeyStore* store, bool* destroyed)
      : TupleKeyStoreWrapper(store), store_(store), destroyed_(destroyed) {}
  ~TestStoreAdapter() override { *destroyed_ = true; }
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_->CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override { store_->Commit(std::move(batch)); }
  std::unique_ptr<PlainIterator> GetIterator(const KeyRangeQuery& query) const override {
    return store_->GetIterator(query);
  }
  void Flush() override {}

 private:
  TupleMemKeyStore* store_;
  bool* destroyed_;
};

// A plain iterator over a stage iterator, as the store's reads hand them
// out: it unboxes each entry and lets a reader reach the stage iterator.
class UnboxingIterator final : public PlainIterator, public WrappedIteratorBase<StageIterator> {
 public:
  explicit UnboxingIterator(std::unique_ptr<StageIterator> stage) : stage_(std::move(stage)) { stage_->MoveFirst(); }
  bool IsValid() override { return stage_->IsValid(); }
  bool HasMore() override { return stage_->HasMore(); }
  bool IsOffline() override { return stage_->IsOffline(); }
  ConstTuple GetKey() const override { return stage_->GetKey().Unbox(); }
  ConstTuple GetValue() const override { return stage_->GetValue().Unbox(); }
  void MoveFirst() override { stage_->MoveFirst(); }
  void MoveNext() override { stage_->MoveNext(); }
  StageIterator* GetWrapped() override { return stage_.get(); }

 private:
  std::unique_ptr<StageIterator> stage_;
};

class RecordingProcedures final : public MetaStoreStoredProc, public RemoteMetaStoreStoredProc {
 public:
  MetaStoreProcResult InvokeProc(const ProcParams& params) override {
    calls.push_back("local " + params.name);
    return MetaStoreProcResult(T("local"));
  }
  RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) override {
    calls.push_back("remote " + params.name);
    RemoteMetaStoreProcResult result(T("remote"));
    result.flag = 7;
    return result;
  }
  std::vector<std::string> calls;
};

BoxedKeyValue Entry(const std::string& key, std::optional<Version> deletedAt) {
  BoxedValue value(T("value of " + key));
  if (deletedAt) {
    value.SetSecondElement(*deletedAt);
    value.SetFourthElementByte(1);
  }
  return BoxedKeyValue(BoxedKey(BoxedIndex::App, T(key)), std::move(value));
}

std::vector<std::string> Texts(std::initializer_list<const char*> keys) {
  std::vector<std::string> texts;
  for (const char* key : keys) {
    texts.push_back(T(std::string(key)).ToString());
  }
  return texts;
}

struct MetaStoreProcHostTest : ::testing::Test {
  Logger logger{"MetaStore.Procedure"};
  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TupleMemKeyStore store;
  RecordingProcedures procedures;
  bool adapterDestroyed = false;
  StageProcHost stage{logger, {UINT64_MAX, UINT64_MAX}, 1000, clock};
  TupleRange wholeRange = BoxedRange(T(std::string("a")), T(std::string("z"))).Unbox();

  std::unique_ptr<MetaStoreProcHost> MakeHost(const Version& readVersion, StageProcContext* context = nullptr) {
    MetaStoreProcHost::Members members;
    members.stageContext = context != nullptr ? context : &stage;
    members.storeAdapter = std::make_unique<TestStoreAdapter>(&store, &adapterDestroyed);
    members.remoteProcedures = &procedures;
    members.localProcedures = &procedures;
    members.readVersion = readVersion;
    return std::make_unique<MetaStoreProcHost>(std::move(members));
  }
};

// Live entries always pass; a deletion marker passes when its sTime orders
// after the read version, node first. Without a version in the call the
// read version has the greatest counter and node 0, so every marker of a
// node above 0 passes.
TEST_F(MetaStoreProcHostTest, DataSetsKeepLiveEntriesAndOnlyNewerDeletions) {
  struct Case {
    const char* name;
    Version readVersion;
    Version bDeleted;
    Version cDeleted;
  };
  const Case cases[] = {
      {"read version 10:1", Version(1, 10), Version(1, 9), Version(1, 12)},
      {"greatest version", Version(0, UINT64_MAX >> 16), Version(0, 9), Version(1, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageProcHost context(logger, {UINT64_MAX, UINT64_MAX}, 1000, clock);
    auto host = MakeHost(c.readVersion, &context);
    UnboxingIterator source(
        IteratorOver({Entry("a", std::nullopt), Entry("b", c.bDeleted), Entry("c", c.cDeleted)}));
    auto marker = host->AddFetchResult(wholeRange, T(std::string("a")), source, true, false);
    EXPECT_FALSE(marker.isTruncated);
    StageProcResult result = context.TakeResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(KeysOf(result.results[0].GetIterator()), Texts({"a", "c"}));
    EXPECT_EQ(result.results[0].GetRange(), BoxedRange(wholeRange));
  }
}

// What the store's own reads hand a procedure reaches the answer as stored:
// a client that takes the records into its cache keeps their times, which
// its later changes of them must carry for the hub to accept them.
TEST_F(MetaStoreProcHostTest, TheStoresOwnReadsGoOutWithTheStoredTimes) {
  auto host = MakeHost(Version(1, 10));
  BoxedKeyValue stored = Entry("a", std::nullopt);
  stored.GetValue().SetSecondElement(Version(0, 5));
  stored.GetValue().SetThirdElement(Version(1, 7));
  UnboxedTupleIteratorAdapter source(IteratorOver({stored}));
  source.MoveFirst();
  host->AddFetchResult(wholeRange, T(std::string("a")), source, true, false);
  StageProcResult result = stage.TakeResult();
  ASSERT_EQ(result.results.size(), 1u);
  StageIterator* answered = result.results[0].GetIterator();
  answered->MoveFirst();
  ASSERT_TRUE(answered->IsValid());
  EXPECT_EQ(answered->GetValue().GetSecondElement(), Version(0, 5));
  EXPECT_EQ(answered->GetValue().GetThirdElement(), Version(1, 7));
}

// The data set starts at the range's first accepted entry whatever the
// procedure has read of its iterator, and leaves that iterator moved.
TEST_F(MetaStoreProcHostTest, DataSetStartsAtTheFirstEntryAndMovesTheProceduresIterator) {
  auto host = MakeHost(Version(1, 10));
  UnboxingIterator source(IteratorOver(
      {Entry("a", std::nullopt), Entry("b", std::nullopt), Entry("c", std::nullopt), Entry("d", std::nullopt)}));
  source.MoveNext();
  source.MoveNext();
  ASSERT_EQ(source.GetKey().ToString(), T(std::string("c")).ToString());
  host->AddFetchResult(wholeRange, T(std::string("a")), source, true, false);
  EXPECT_FALSE(source.IsValid() && source.GetKey().ToString() == T(std::string("c")).ToString());
  EXPECT_EQ(KeysOf(stage.TakeResult().results.at(0).GetIterator()), Texts({"a", "b", "c", "d"}));
}

// A plain iterator that wraps no stage iterator is adapted: its keys appear
// boxed into the application index, its entries as live ones.
TEST_F(MetaStoreProcHostTest, PlainIteratorIsAdaptedIntoTheApplicationIndex) {
  auto host = MakeHost(Version(1, 10));
  auto batch = host->CreateWriteBatch();
  batch->Put(T(std::string("b")), T(std::string("2")));
  batch->Put(T(std::string("a")), T(std::string("1")));
  host->Commit(batch);
  auto plain = host->GetIterator(KeyRangeQuery(wholeRange, kNoSnapshotId));
  host->AddFetchResult(wholeRange, T(std::string("a")), *plain, true, false);
  StageProcResult result = stage.TakeResult();
  StageIterator* data = result.results.at(0).GetIterator();
  EXPECT_EQ(KeysOf(data), Texts({"a", "b"}));
  for (data->MoveFirst(); data->IsValid(); data->MoveNext()) {
    EXPECT_EQ(data->GetKey().GetIndexId(), BoxedIndex::App);
  }
}

// Cut by the budget, the marker carries the plain key of the last entry
// taken.
TEST_F(MetaStoreProcHostTest, TruncatedDataSetReturnsThePlainResumeKey) {
  StageProcHost limited(logger, {3, UINT64_MAX}, 1000, clock);
  auto host = MakeHost(Version(1, 10), &limited);
  UnboxingIterator source(IteratorOver(
      {Entry("a", std::nullopt), Entry("b", std::nullopt), Entry("c", std::nullopt), Entry("d", std::nullopt)}));
  auto marker = host->AddFetchResult(wholeRange, T(std::string("a")), source, true, false);
  EXPECT_TRUE(marker.isTruncated);
  EXPECT_EQ(marker.resumeKey.ToString(), T(std::string("c")).ToString());

  auto spent = host->AddFetchResult(wholeRange, T(std::string("d")), source, true, false);
  EXPECT_TRUE(spent.isTruncated);
  EXPECT_EQ(spent.resumeKey.ToString(), T(std::string("d")).ToString());
}

TEST_F(MetaStoreProcHostTest, CommitsAreVisibleToLaterReadsOfTheSameRun) {
  auto host = MakeHost(Version(1, 10));
  EXPECT_EQ(host->GetKeyStore(), &store);
  auto batch = host->CreateWriteBatch();
  batch->Put(T(std::string("k")), T(std::string("v")));
  host->Commit(batch);
  auto read = host->GetIterator(KeyRangeQuery(wholeRange, kNoSnapshotId));
  ASSERT_TRUE(read->IsValid());
  EXPECT_EQ(read->GetKey().ToString(), T(std::string("k")).ToString());
}

// The answer, the accounting and the time budget are the stage context's;
// nested procedures are the store's; the adapter goes with the host.
TEST_F(MetaStoreProcHostTest, ForwardsToTheStageContextAndTheStore) {
  auto host = MakeHost(Version(1, 10));
  host->SetResult(T("value"));
  host->SetSecondResult(T("second"));
  host->AccountKeyValue(T("k"), T("v"));
  UnboxingIterator source(IteratorOver({Entry("a", std::nullopt)}));
  host->AddFetchResult(wholeRange, T(std::string("a")), source, true, false);
  EXPECT_EQ(host->GetFetchResultBytes(), stage.GetFetchResultBytes());
  EXPECT_GT(host->GetFetchResultBytes(), 0u);
  EXPECT_FALSE(host->IsTimeLimitReached());
  clock->Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(host->IsTimeLimitReached());

  EXPECT_EQ(host->InvokeProc(ProcParams("Local")).value.ToString(), T("local").ToString());
  RemoteMetaStoreProcResult remote = host->InvokeRemoteProc(ProcParams("Remote"));
  EXPECT_EQ(remote.value.ToString(), T("remote").ToString());
  EXPECT_EQ(remote.flag, 7);
  EXPECT_EQ(procedures.calls, (std::vector<std::string>{"local Local", "remote Remote"}));

  StageProcResult result = stage.TakeResult();
  EXPECT_EQ(result.value.ToString(), T("value").ToString());
  EXPECT_EQ(result.secondValue.ToString(), T("second").ToString());
  EXPECT_FALSE(adapterDestroyed);
  host.reset();
  EXPECT_TRUE(adapterDestroyed);
}

}  // namespace
