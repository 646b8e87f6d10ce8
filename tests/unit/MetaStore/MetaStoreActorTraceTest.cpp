// The trace events of the metadata-store actor's synchronisation calls, read
// back from the process-wide "metastore" tracer. The actor runs on a real
// actor system over a store on an LMDB file; one stage answers the
// synchronisation calls and can be told to fail or to switch tracing off
// while it runs.
#include "MetaStore/MetaStore/MetaStoreActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/MetaStore/VersionTestSupport.h"
#include "TestDeadline.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;

/// Answers the three synchronisation calls; fails them while `fail` is
/// set, and switches the tracer off in the middle of a call while
/// `stopTracing` is set. Takes the actor's notifier, as the synchroniser
/// does.
class SyncStage final : public MetaStoreStage, public SyncStore, public MetaStoreNotifierClient {
 public:
  explicit SyncStage(const Logger& parent) : MetaStoreStage(parent, "Sync", 0) {}
  // The stage sends no notifications, so the notifier is dropped.
  void SetNotifier(MetaStoreNotifierBase*) override {}

  // The hook runs before the answer is built, so a set flag acts while the actor is still inside
  // the call. The answer echoes the asked range and carries no data.
  FetchResult FetchData(const FetchQuery& query) override {
    During();
    return FetchResult(BoxedRange(query.range), nullptr, Tuple());
  }
  // The data pointer is never touched; only the time comes back, with whatever trace id the caller
  // put in it.
  ApplyDataResult ApplyData(StageKeyRangeData*, const StageStoreTime& time) override {
    During();
    ApplyDataResult result;
    result.time = time;
    return result;
  }
  StageProcResult InvokeStageProc(const ProcParams& params) override {
    During();
    StageProcResult result;
    result.value = params.argument;
    return result;
  }

  // Both flags are atomic because the test thread sets them while a dispatcher thread reads them
  // in During().
  std::atomic<bool> fail{false};
  std::atomic<bool> stopTracing{false};

 private:
  // Runs inside the stage, after the actor has recorded its begin event and before its end event.
  // Tracing is switched off before the failure check, so with both flags set the tracer is already
  // off when the exception leaves.
  void During() {
    if (stopTracing) {
      EventTracerManager::Instance().Disable();
    }
    if (fail) {
      ORVIK_THROW(InvalidArgumentException("stage refused"));
    }
  }
};

/// One recorded event: the text of its tuple, without the time stamp.
std::vector<std::string> TakeEvents(EventTracer& tracer) {
  std::ostringstream out;
  // The looping tests expect exactly two events per round without calling Clear(), so they rely on
  // Dump() taking out the events it prints.
  tracer.Dump(out);
  std::vector<std::string> events;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    // Lines without the time stamp marker are not events and are dropped.
    const auto at = line.find(" (UTC) ");
    if (at != std::string::npos) {
      // The marker is seven characters long, counting the space at either end, so a line ending in
      // "(UTC) 7001 x" yields "7001 x".
      events.push_back(line.substr(at + 7));
    }
  }
  return events;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MetaStoreActorTraceTest : public ::testing::Test {
 protected:
  MetaStoreActorTraceTest()
      : tracer_(EventTracerManager::Instance().GetTracer("metastore")),
        system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    // The manager and its tracer outlive a single test. Clearing last removes events left by
    // earlier tests, which would otherwise upset the exact counts.
    EventTracerManager::Instance().Enable();
    EventTracerManager::Instance().StartTracer("metastore");
    tracer_.Clear();
  }
  ~MetaStoreActorTraceTest() override {
    // The actor system stops first, so no actor thread is still recording when the tracer is
    // switched off and cleared for the next test.
    system_.Stop(test_support::kDeadline);
    EventTracerManager::Instance().Disable();
    tracer_.Clear();
  }

  // Call once per test, before touching stage_, which is null until then. The stages are added in
  // order and linked only after the last one is in place.
  ActorRef Start() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    pending_ = std::make_unique<MetaStore>(params);
    pending_->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    pending_->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, 4, std::vector<BoxedRange>(), false));
    // The fixture keeps its own reference, so a test can still flip the flags after the store has
    // moved into the actor.
    stage_ = std::make_shared<SyncStage>(parent_);
    pending_->AddStage(stage_);
    pending_->LinkStages();
    // The factory moves pending_ into the actor and leaves it null, so it can build only one
    // actor.
    return system_.CreateActorOf(system_.GetDispatcher(), "MetaStore",
                                 [this] { return new MetaStoreActor(std::move(pending_), nullptr); });
  }

  // Each runs one call with the trace id and hands back the description
  // the begin event should carry.
  std::string Fetch(const ActorRef& actor, uint64_t traceId) {
    FetchQuery query(BoxedRange(App("a"), App("m")), kNoSnapshotId, 10, 1000);
    query.traceId = traceId;
    // The callers read the tracer right after this returns, so both events must be recorded before
    // the reply arrives.
    CallExternal(0, actor, &SyncStore::FetchData, query);
    return query.range.ToString();
  }
  std::string Apply(const ActorRef& actor, uint64_t traceId) {
    StageKeyRangeData data(BoxedRange(App("b"), App("c")), nullptr, Tuple());
    // Makes the range differ from the one given at construction: b to bb instead of b to c. A
    // begin event describing the wrong one would then fail the test.
    data.SetRange(BoxedRange(App("b"), App("bb")));
    StageStoreTime time;
    time.traceId = traceId;
    // The data is a local passed by address, so it has to stay alive until the stage has answered.
    CallExternal(0, actor, &SyncStore::ApplyData, &data, time);
    // The narrowed range, not the requested one.
    return BoxedRange(App("b"), App("bb")).ToString();
  }
  std::string Proc(const ActorRef& actor, uint64_t traceId) {
    ProcParams params("GetVersion", T("arg"));
    params.traceId = traceId;
    CallExternal(0, actor, &SyncStore::InvokeStageProc, params);
    // The procedure name and the argument text follow each other with no separator.
    return "GetVersion" + T("arg").ToString();
  }

  // The name is the prefix expected in the event text as well as the label of a failure. The
  // member function pointer in run takes the fixture as its first argument.
  struct Call {
    const char* name;
    std::function<std::string(MetaStoreActorTraceTest*, const ActorRef&, uint64_t)> run;
  };
  static std::vector<Call> Calls() {
    return {{"MetaStoreActor::FetchData", &MetaStoreActorTraceTest::Fetch},
            {"MetaStoreActor::ApplyData", &MetaStoreActorTraceTest::Apply},
            {"MetaStoreActor::InvokeStageProc", &MetaStoreActorTraceTest::Proc}};
  }

  EventTracer& tracer_;
  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<SyncStage> stage_;
  std::unique_ptr<MetaStore> pending_;
  // Declared last and so destroyed first: the actor and its store go before lmdb_, and the
  // directory is removed only after the store is released.
  ActorSystem system_;
};

TEST_F(MetaStoreActorTraceTest, EachCallRecordsItsBeginAndEndWithItsTraceId) {
  ActorRef actor = Start();
  uint64_t traceId = 7001;
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    const std::string description = call.run(this, actor, traceId);
    const std::vector<std::string> events = TakeEvents(tracer_);
    // Must stop the test on a mismatch, since the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(Contains(events[0], std::to_string(traceId))) << events[0];
    EXPECT_TRUE(Contains(events[0], std::string(call.name) + " BEGIN")) << events[0];
    EXPECT_TRUE(Contains(events[0], description)) << events[0] << " lacks " << description;
    EXPECT_TRUE(Contains(events[1], std::to_string(traceId))) << events[1];
    EXPECT_TRUE(Contains(events[1], std::string(call.name) + " END")) << events[1];
    // Only the begin event carries the description.
    EXPECT_FALSE(Contains(events[1], description)) << events[1];
    // A fresh id per call, 7001 to 7003, exposes an event that carries the id of the previous
    // call.
    ++traceId;
  }
}

TEST_F(MetaStoreActorTraceTest, TheEndIsRecordedAlsoWhenTheCallFails) {
  ActorRef actor = Start();
  stage_->fail = true;
  uint64_t traceId = 8001;
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    // The stage's exception has to reach the caller with its type and message intact, besides
    // leaving an end event.
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { call.run(this, actor, traceId); }), "stage refused");
    const std::vector<std::string> events = TakeEvents(tracer_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(Contains(events[0], std::string(call.name) + " BEGIN")) << events[0];
    EXPECT_TRUE(Contains(events[1], std::string(call.name) + " END")) << events[1];
    EXPECT_TRUE(Contains(events[1], std::to_string(traceId))) << events[1];
    ++traceId;
  }
}

TEST_F(MetaStoreActorTraceTest, NothingIsRecordedWhileTheTracerIsOff) {
  ActorRef actor = Start();
  EventTracerManager::Instance().Disable();
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    call.run(this, actor, 1);
    EXPECT_TRUE(TakeEvents(tracer_).empty());
  }
  // Switched off during the call: the begin event stays alone.
  EventTracerManager::Instance().Enable();
  stage_->stopTracing = true;
  Fetch(actor, 9);
  // Events recorded before the switch-off can still be read while the tracer is off.
  const std::vector<std::string> events = TakeEvents(tracer_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Contains(events[0], "MetaStoreActor::FetchData BEGIN")) << events[0];
}

TEST_F(MetaStoreActorTraceTest, OtherCallsRecordNothing) {
  ActorRef actor = Start();
  auto batch = CallExternal(0, actor, &TupleKeyStore::CreateWriteBatch);
  batch->Put(T("k"), T("v"));
  CallExternal(0, actor, &TupleKeyStore::Commit, batch);
  const Tuple begin = T("a"), end = T("z");
  auto copy = CallExternal(0, actor, &TupleKeyStore::GetIterator,
                           KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
  // The key k lies between a and z, so a valid iterator shows that the commit reached the store
  // and that the silence below is not due to calls that did nothing.
  EXPECT_TRUE(copy->IsValid());
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_TRUE(TakeEvents(tracer_).empty());
}

TEST_F(MetaStoreActorTraceTest, ProfiledCallsAddASampleUnderTheirNameAlsoWhenTheyFail) {
  ActorRef actor = Start();
  ProfilerRegistry& registry = ProfilerRegistry::Instance();
  const std::vector<std::string> names = {"MetaStoreActor::InvokeProc", "MetaStoreActor::InvokeStageProc",
                                          "MetaStoreActor::GetIterator"};
  for (const std::string& name : names) {
    // The registry is shared by the whole process, so samples from earlier tests must go before
    // counting.
    registry.GetProfiler(name).Reset();
  }
  SetProfilingEnabled(true);
  const Tuple begin = T("a"), end = T("z");
  CallExternal(0, actor, &TupleKeyStore::GetIterator,
               KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
  Proc(actor, 1);
  // No procedure of that name: the call fails, its time still counts.
  EXPECT_THROW(CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("missing")), NotImplementedException);
  SetProfilingEnabled(false);
  // Made with profiling off, this second call must not add a sample, which keeps the count for
  // InvokeStageProc at one instead of two.
  Proc(actor, 2);
  for (const std::string& name : names) {
    // One sample each: the iterator call, the first of the two stage procedure calls, and the
    // InvokeProc call that threw.
    EXPECT_EQ(registry.GetProfiler(name).GetCount(), 1u) << name;
  }
}

}  // namespace
}  // namespace MetaStoreTest
