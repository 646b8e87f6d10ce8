// Stored procedures through the store: a plain procedure registered with the
// store runs in the procedure stage with a context that reads and commits
// through the whole store, and its answer comes back in plain form; the
// remote form keeps the hub's flag byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreProcHost.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "ThrownBy.h"
#include "unit/MetaStore/ProcTestSupport.h"
#include "StoreTestChain.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::Journal;
using MetaStoreTest::StoreChain;

namespace {

using PlainIterator = IteratorBase<ConstTuple, ConstTuple>;

// "key=value;" of every entry of a plain iterator, from its first on.
std::string PlainText(PlainIterator& iterator) {
  std::string text;
  for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
    text += iterator.GetKey().ToString() + "=" + iterator.GetValue().ToString() + ";";
  }
  return text;
}

std::string RangeText(const char* begin, const char* end) {
  return TupleRange(T(begin).GetRange(), T(end).GetRange()).ToString();
}

KeyRangeQuery PlainQuery(const Tuple& begin, const Tuple& end) {
  return KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId);
}

// A store whose chain holds the real procedure stage between the journaling
// middle stages and the in-memory bottom.
struct ProcChain {
  Logger parent{"MetaStore"};
  std::shared_ptr<MetaStoreProcedure> procedures{std::make_shared<MetaStoreProcedure>(parent)};
  StoreChain chain{false, {procedures}};
  MetaStore& store = *chain.store;

  ProcChain() {
    store.Open();
    chain.journal.clear();
  }

  void Put(const std::string& key, const std::string& value) {
    auto batch = store.CreateWriteBatch();
    batch->Put(T(key), T(value));
    store.Commit(batch);
  }
};

}  // namespace

TEST(MetaStoreStoredProcTest, AProcedureCommitPassesTheWholePipelineBeforeItContinues) {
  ProcChain chain;
  Journal& journal = chain.chain.journal;
  chain.store.RegisterProcedure("Write", [&](MetaStoreProcContext* context, const ProcParams& params) {
    auto batch = context->CreateWriteBatch();
    batch->Put(params.argument, T("written"));
    journal.push_back("proc:before commit");
    context->Commit(batch);
    journal.push_back("proc:after commit");
    auto read = context->GetIterator(PlainQuery(params.argument, params.argument));
    context->SetResult(T(PlainText(*read)));
  });

  const MetaStoreProcResult result = chain.store.InvokeProc(ProcParams("Write", T("k")));

  EXPECT_EQ(result.value.ToString(), T(T("k").ToString() + "=" + T("written").ToString() + ";").ToString());
  const std::string set = "1x[" + BoxedKey(BoxedIndex::App, T("k")).ToString() + ",]";
  EXPECT_EQ(journal, (Journal{"proc:before commit", "Top:prepare " + set, "Middle:prepare " + set,
                              "Top:commit " + set, "Middle:commit " + set, "proc:after commit"}));
  EXPECT_EQ(chain.chain.bottom->entries.at(BoxedKey(BoxedIndex::App, T("k"))), BoxedValue(T("written")));
}

TEST(MetaStoreStoredProcTest, TheReadVersionIsTheParametersOrElseTheGreatest) {
  ProcChain chain;
  std::vector<Version> seen;
  chain.store.RegisterProcedure("Version", [&](MetaStoreProcContext* context, const ProcParams&) {
    auto* host = dynamic_cast<MetaStoreProcHost*>(context);
    ASSERT_NE(host, nullptr);
    seen.push_back(host->GetReadVersion());
  });
  ProcParams latest("Version");
  chain.store.InvokeProc(latest);
  ProcParams pinned("Version");
  pinned.readVersion = Version(3, 42);
  chain.store.InvokeProc(pinned);
  EXPECT_EQ(seen, (std::vector<Version>{Version(0, GetMaxVersionCounter()), Version(3, 42)}));
}

TEST(MetaStoreStoredProcTest, DataSetsComeBackInPlainFormAndOutliveTheRun) {
  ProcChain chain;
  chain.Put("a", "1");
  chain.Put("b", "2");
  chain.Put("c", "3");
  chain.store.RegisterProcedure("Read", [](MetaStoreProcContext* context, const ProcParams&) {
    for (const auto& [begin, end] : {std::pair{"b", "c"}, std::pair{"a", "a"}}) {
      auto read = context->GetIterator(PlainQuery(T(begin), T(end)));
      context->AddFetchResult(TupleRange(T(begin).GetRange(), T(end).GetRange()), T(begin), *read, false, false);
    }
    context->SetSecondResult(T("second"));
  });

  MetaStoreProcResult result = chain.store.InvokeProc(ProcParams("Read"));
  // Later commits do not reach the copies.
  chain.Put("b", "changed");

  EXPECT_EQ(result.secondValue.ToString(), T("second").ToString());
  ASSERT_EQ(result.dataSets.size(), 2u);
  EXPECT_EQ(result.dataSets[0].range.ToString(), RangeText("b", "c"));
  EXPECT_EQ(PlainText(*result.dataSets[0].iterator),
            T("b").ToString() + "=" + T("2").ToString() + ";" + T("c").ToString() + "=" + T("3").ToString() + ";");
  EXPECT_EQ(PlainText(*result.dataSets[1].iterator), T("a").ToString() + "=" + T("1").ToString() + ";");
}

TEST(MetaStoreStoredProcTest, UnboxingCopiesTheAnswerAndEveryFetchResultInOrder) {
  std::unique_ptr<MetaStoreProcResult> plain;
  {
    StageProcResult stage;
    stage.value = T("value");
    stage.secondValue = T("second");
    stage.storeTime = StoreTime{Version(1, 2), Version(1, 9)};
    stage.extraValue = 77;
    const BoxedRange first(TupleRange(T("k00").GetRange(), T("k09").GetRange()));
    stage.results.emplace_back(BoxedRange(first), MetaStoreTest::IteratorOver(MetaStoreTest::AppEntries(0, 2)),
                               Tuple(BoxedKey(BoxedIndex::App, T("k03")).GetBoxedTuple()));
    // The narrowed range is the one the data set covers.
    stage.results.back().SetRange(BoxedRange(TupleRange(T("k00").GetRange(), T("k02").GetRange())));
    stage.results.emplace_back(BoxedRange(TupleRange(T("k20").GetRange(), T("k29").GetRange())),
                               MetaStoreTest::IteratorOver(MetaStoreTest::AppEntries(20, 20)), Tuple());
    stage.results.emplace_back(BoxedRange(TupleRange(T("k30").GetRange(), T("k39").GetRange())), nullptr, Tuple());
    plain = std::make_unique<MetaStoreProcResult>(MetaStoreCommon::UnboxProcResult(stage));
  }
  EXPECT_EQ(plain->value.ToString(), T("value").ToString());
  EXPECT_EQ(plain->secondValue.ToString(), T("second").ToString());
  EXPECT_EQ(plain->storeStartTime, Version(1, 2));
  EXPECT_EQ(plain->storeCurrentTime, Version(1, 9));
  EXPECT_EQ(plain->extraValue, 77u);
  ASSERT_EQ(plain->dataSets.size(), 3u);
  EXPECT_EQ(plain->dataSets[0].range.ToString(), RangeText("k00", "k02"));
  EXPECT_EQ(plain->dataSets[0].cursor.ToString(), BoxedKey(BoxedIndex::App, T("k03")).GetBoxedTuple().ToString());
  const std::string v = T("vvvv").ToString();
  EXPECT_EQ(PlainText(*plain->dataSets[0].iterator), T("k00").ToString() + "=" + v + ";" + T("k01").ToString() +
                                                         "=" + v + ";" + T("k02").ToString() + "=" + v + ";");
  EXPECT_EQ(plain->dataSets[1].range.ToString(), RangeText("k20", "k29"));
  EXPECT_EQ(PlainText(*plain->dataSets[1].iterator), T("k20").ToString() + "=" + v + ";");
  EXPECT_EQ(plain->dataSets[1].cursor.DataSize(), 0u);
  EXPECT_EQ(PlainText(*plain->dataSets[2].iterator), "");
}

TEST(MetaStoreStoredProcTest, AFailingProcedureKeepsWhatItCommittedAndItsErrorReachesTheCaller) {
  ProcChain chain;
  chain.store.RegisterProcedure("Fail", [](MetaStoreProcContext* context, const ProcParams&) {
    auto batch = context->CreateWriteBatch();
    batch->Put(T("kept"), T("1"));
    context->Commit(batch);
    throw std::runtime_error("procedure failed");
  });
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { chain.store.InvokeProc(ProcParams("Fail")); }), "procedure failed");
  EXPECT_EQ(chain.chain.bottom->entries.count(BoxedKey(BoxedIndex::App, T("kept"))), 1u);
}

TEST(MetaStoreStoredProcTest, ProceduresCallEachOtherThroughTheStore) {
  ProcChain chain;
  chain.store.RegisterFetchProcedure("Inner", [](MetaStoreProcContext* context, const ProcParams& params) {
    context->SetResult(T("inner", params.argument.Get(0).TextAsString()));
  });
  chain.store.RegisterProcedure("Outer", [](MetaStoreProcContext* context, const ProcParams&) {
    const MetaStoreProcResult inner = context->InvokeProc(ProcParams("Inner", T("x")));
    context->SetResult(inner.value);
  });
  EXPECT_EQ(chain.store.InvokeProc(ProcParams("Outer")).value.ToString(), T("inner", "x").ToString());
  // Both registrations reach the same table, which takes a name once.
  EXPECT_THROW(chain.store.RegisterProcedure("Inner", [](MetaStoreProcContext*, const ProcParams&) {}),
               InternalErrorException);
  const StageProcPerf perf = chain.procedures->GetPerformance();
  EXPECT_EQ(perf.procedures.at("Inner").calls, 1u);
  EXPECT_EQ(perf.procedures.at("Outer").calls, 1u);
}

TEST(MetaStoreStoredProcTest, AnEmptyDefinitionIsTakenAndFailsAsABadCallWhenRun) {
  ProcChain chain;
  chain.store.RegisterProcedure("Empty", MetaStoreProcControl::Procedure());
  EXPECT_THROW(chain.store.InvokeProc(ProcParams("Empty")), std::bad_function_call);
}

namespace {

// Stands where the metadata cache reaches the hub.
class RemoteStage final : public MetaStoreStage, public RemoteStageStoredProc {
 public:
  explicit RemoteStage(const Logger& parent) : MetaStoreStage(parent, "Remote", 0) {}
  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override {
    names.push_back(params.name);
    RemoteStageProcResult result;
    result.value = T("remote");
    result.flag = 5;
    result.results.emplace_back(BoxedRange(TupleRange(T("k00").GetRange(), T("k09").GetRange())),
                                MetaStoreTest::IteratorOver(MetaStoreTest::AppEntries(1, 1)), Tuple());
    return result;
  }
  std::vector<std::string> names;
};

}  // namespace

TEST(MetaStoreStoredProcTest, ARemoteRunKeepsTheFlagByteAndUnboxesItsData) {
  Logger parent("MetaStore");
  auto remote = std::make_shared<RemoteStage>(parent);
  StoreChain chain(false, {remote});
  chain.store->Open();
  RemoteMetaStoreProcResult result = chain.store->InvokeRemoteProc(ProcParams("AtHub"));
  EXPECT_EQ(remote->names, std::vector<std::string>{"AtHub"});
  EXPECT_EQ(result.value.ToString(), T("remote").ToString());
  EXPECT_EQ(result.flag, 5);
  ASSERT_EQ(result.dataSets.size(), 1u);
  EXPECT_EQ(PlainText(*result.dataSets[0].iterator), T("k01").ToString() + "=" + T("vvvv").ToString() + ";");
}

TEST(MetaStoreStoredProcTest, WithoutTheServingStagesTheCallsAreNotImplemented) {
  StoreChain chain;
  chain.store->Open();
  MetaStore& store = *chain.store;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"InvokeProc", [&] { store.InvokeProc(ProcParams("p")); }},
      {"InvokeRemoteProc", [&] { store.InvokeRemoteProc(ProcParams("p")); }},
      {"RegisterProcedure", [&] { store.RegisterProcedure("p", {}); }},
      {"RegisterFetchProcedure", [&] { store.RegisterFetchProcedure("p", {}); }},
      {"FetchData", [&] { store.FetchData(FetchQuery()); }},
      {"ApplyData", [&] { store.ApplyData(nullptr, StageStoreTime()); }},
      {"InvokeStageProc", [&] { store.InvokeStageProc(ProcParams("p")); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WrappedMessageOf<NotImplementedException>(call), "This operation is not implemented.");
  }
}
