// The auditor actor over a real configuration manager: the switch
// "Audit.FsEvents" builds and tears down its pipeline and is told to the
// settings handlers; events become records of the in-memory chain; a
// store's failure stays with the auditor; the tick drives the stores'
// timers on a manual clock; the shutdown ends the ticks.
#include "Audit/Actors/Auditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/MethodCallMessage.h"
#include "Audit/Stores/AuditorAbsorbStore.h"
#include "Audit/Stores/AuditorDebugStore.h"
#include "Audit/Stores/AuditorEnrichmentStore.h"
#include "Audit/Stores/AuditorInMemStore.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeProvider.h"
#include "ConfigManagerTestSupport.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ThrownBy.h"

namespace {

using Type = AuditOperation::Type;
using namespace std::chrono_literals;

class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

/// What the settings handlers heard; told on the auditor's thread.
class HandlerLog {
 public:
  void OnChange(const AuditSettingChanges& changes) {
    ThreadMutexLock lock(mutex_);
    heard_.push_back(changes.fsEvents);
  }
  std::vector<std::optional<bool>> Heard() const {
    ThreadMutexLock lock(mutex_);
    return heard_;
  }

 private:
  mutable ThreadMutex mutex_;
  std::vector<std::optional<bool>> heard_ GUARDED_BY(mutex_);
};

AuditSettingsHandler HandlerOf(HandlerLog* log) {
  return std::make_shared<ExternalMethodEventHandler<HandlerLog, const AuditSettingChanges&>>(log,
                                                                                              &HandlerLog::OnChange);
}

/// A store whose Put fails as a failing write-out would.
class FailingStore final : public AuditorStore {
 public:
  void Put(std::unique_ptr<AuditRecord> /*record*/) override {
    ORVIK_THROW(InternalErrorException("the store failed"));
  }
};

/// The real builder's chains, or a failing store after the enrichment.
class FailingBuilder final : public AuditorPipelineBuilderBase {
 public:
  void Build(const AddStore& add) override {
    add(std::make_unique<AuditorEnrichmentStore>("u", "n", "h", "o", "v", "k", "id", "7"));
    add(std::make_unique<FailingStore>());
  }
};

AuditFsEvent Event(Type type, const std::string& path, uint64_t hubMicros) {
  return MakeAuditFsEvent(type, FileId(3, 4), path, std::nullopt, hubMicros);
}

class AuditorTest : public config_test::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerSetup setup;
    setup.definitions = Config::GetAuditSettingDefinitions();
    MakeManager(setup);
  }

  void SwitchAuditing(bool on) { SetGlobal({MakeAuditFsEventsSetting(on ? 1 : 0)}); }

  /// The in-memory chain: the builder's own choice without a file system.
  ActorRef StartAuditor(std::unique_ptr<AuditorPipelineBuilderBase> builder = nullptr) {
    if (builder == nullptr) {
      AuditorPipelineBuilderParams params;
      params.configManager = manager_;
      params.enrichment = {"user-1", "Ann", "host", "Linux", "6.1", "K", "uuid-1", "7"};
      builder = std::make_unique<AuditorPipelineBuilder>(params);
    }
    AuditorParams params;
    params.configManager = manager_;
    // No tick comes during a test: the test ticks itself.
    params.tickPeriod = 3600000;
    params.timeProvider = [clock = clock_] { return std::make_unique<ManualTimeProvider>(clock); };
    auto shared = std::make_shared<std::unique_ptr<AuditorPipelineBuilderBase>>(std::move(builder));
    auditor_ = system_.CreateActorOf(system_.GetDispatcher(), "Auditor",
                                     [params, shared] { return new Auditor(params, std::move(*shared)); });
    return auditor_;
  }

  void Put(const AuditFsEvent& event) { CallExternal(0, auditor_, &AuditorBase::Put, event); }
  AuditRecords GetAll(uint64_t count = 100) {
    return CallExternal(0, auditor_, &AuditorBase::Get, AuditQuery{0, UINT64_MAX}, AuditQueryLimiter{count});
  }
  void Tick() { CallExternal(0, auditor_, &AuditTimerDispatcher::DispatcherAdvance); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ActorRef auditor_;
};

std::vector<std::string> KindsOf(const AuditorPipeline& pipeline) {
  std::vector<std::string> kinds;
  for (const std::unique_ptr<AuditorStore>& store : pipeline) {
    const AuditorStore* s = store.get();
    kinds.push_back(dynamic_cast<const AuditorEnrichmentStore*>(s) != nullptr ? "enrichment"
                    : dynamic_cast<const AuditorDebugStore*>(s) != nullptr    ? "debug"
                    : dynamic_cast<const AuditorAbsorbStore*>(s) != nullptr   ? "absorb"
                    : dynamic_cast<const AuditorInMemStore*>(s) != nullptr    ? "memory"
                                                                              : "other");
  }
  return kinds;
}

TEST_F(AuditorTest, TheBuilderChoosesTheInMemoryChainAndLeavesSnapshotMountsWithoutAStore) {
  struct Case {
    const char* name;
    bool fileSystem;
    bool inMemory;
    bool snapshot;
    int32_t absorbMode;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"in-memory mode beside a file system", true, true, false, 1, {"enrichment", "debug", "memory"}},
      {"no file system", false, false, false, 1, {"enrichment", "debug", "memory"}},
      {"snapshot mount", true, false, true, 1, {"enrichment", "debug", "absorb"}},
      {"snapshot mount without absorbing", true, false, true, 0, {"enrichment", "debug"}},
  };
  for (const bool on : {false, true}) {
    SwitchAuditing(on);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on ? ", auditing on" : ", auditing off"));
      LogCapture capture("AuditorPipelineBuilder");
      AuditorPipelineBuilderParams params;
      params.configManager = manager_;
      // The snapshot and in-memory chains never touch the file system.
      params.fileSystem = c.fileSystem ? manager_ : nullptr;
      params.useInMemStore = c.inMemory;
      params.snapshotMount = c.snapshot;
      params.absorbMode = c.absorbMode;
      AuditorPipelineHelperBase helper(std::make_unique<AuditorPipelineBuilder>(params));
      AuditorPipeline pipeline;
      helper.BuildPipeline(&pipeline);
      EXPECT_EQ(KindsOf(pipeline), c.kinds);
      EXPECT_EQ(capture.Count(Poco::Message::PRIO_INFORMATION, "Audit log is not supported on snapshot mounts"),
                on && c.snapshot ? 1 : 0);
      helper.ClearPipeline(&pipeline);
      EXPECT_TRUE(pipeline.empty());
    }
  }
}

TEST_F(AuditorTest, TwoBuildsMakeOneLongChainAndAnEmptyCallbackBuildsNothing) {
  AuditorPipelineBuilderParams params;
  AuditorPipelineHelperBase helper(std::make_unique<AuditorPipelineBuilder>(params));
  AuditorPipeline pipeline;
  helper.ClearPipeline(&pipeline);  // nothing to clear
  helper.BuildPipeline(&pipeline);
  helper.BuildPipeline(&pipeline);
  ASSERT_EQ(pipeline.size(), 6U);
  for (size_t i = 0; i + 1 < pipeline.size(); ++i) {
    EXPECT_EQ(pipeline[i]->GetNext(), pipeline[i + 1].get());
  }
  EXPECT_EQ(pipeline.back()->GetNext(), nullptr);
  helper.ClearPipeline(&pipeline);

  AuditorPipelineBuilder builder(params);
  EXPECT_THROW(builder.Build({}), std::bad_function_call);
}

TEST_F(AuditorTest, WhileTheSwitchIsOffThereIsNoPipeline) {
  StartAuditor();
  const Thrown put = ThrownBy<InvalidStateException>([&] { Put(Event(Type::FileCreate, "/a", 1)); });
  EXPECT_EQ(put.message, "Pipeline is empty");
  const Thrown get = ThrownBy<InvalidStateException>([&] { GetAll(); });
  EXPECT_EQ(get.message, "Pipeline is empty");
  // A tick while off sends the next one and fails nothing.
  Tick();
}

TEST_F(AuditorTest, EventsBecomeCompletedRecordsInArrivalOrder) {
  SwitchAuditing(true);
  StartAuditor();
  Put(MakeAuditFsEvent(Type::Move, FileId(3, 4), "a", std::string("b/c"), 5001007));
  Put(Event(Type::FileCreate, "/d", 5002000));
  Put(Event(Type::FileCreate, "/e", 5003000));

  const AuditRecords records = GetAll();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].timestamp, 5001007U);  // the event's microseconds, unchanged
  EXPECT_EQ(records[0].operation,
            AuditOperation(Type::Move, FileId(3, 4), "/a", std::optional<AuditOperation::Path>("/b/c")));
  EXPECT_EQ(records[0].schemaVersion, "1.1");
  EXPECT_EQ(records[0].user, (AuditUser{"user-1", "Ann"}));
  EXPECT_EQ(records[0].device, (AuditDevice{"host", "Linux", "6.1"}));
  EXPECT_EQ(records[0].event, (AuditEventSource{"K", "uuid-1", "7"}));
  EXPECT_EQ(records[2].operation.entryPath, AuditOperation::Path("/e"));
  // The earliest win; the range is the records' microseconds.
  EXPECT_EQ(GetAll(2).size(), 2U);
  const AuditRecords middle =
      CallExternal(0, auditor_, &AuditorBase::Get, AuditQuery{5002000, 5003000}, AuditQueryLimiter{10});
  ASSERT_EQ(middle.size(), 1U);
  EXPECT_EQ(middle[0].operation.entryPath, AuditOperation::Path("/d"));
}

TEST_F(AuditorTest, HandlersHearTheSwitchOnceEachAndItsChangesBuildAFreshPipeline) {
  StartAuditor();
  HandlerLog first;
  HandlerLog second;
  CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler, HandlerOf(&first));
  CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler, HandlerOf(&first));  // kept once, both told
  EXPECT_EQ(first.Heard(), (std::vector<std::optional<bool>>{false, false}));
  CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler, HandlerOf(&second));

  SwitchAuditing(true);
  // The manager has handed the change to the auditor before it returned.
  Put(Event(Type::FileCreate, "/a", 1));
  EXPECT_EQ(GetAll().size(), 1U);
  EXPECT_EQ(first.Heard(), (std::vector<std::optional<bool>>{false, false, false, true}));
  EXPECT_EQ(second.Heard(), (std::vector<std::optional<bool>>{false, true}));

  // An unchanged value tells nobody and keeps the pipeline.
  CallExternal(0, auditor_, &Config::Configurable::ApplySettings, Config::SettingList{MakeAuditFsEventsSetting(1)});
  EXPECT_EQ(second.Heard().size(), 2U);
  EXPECT_EQ(GetAll().size(), 1U);

  CallExternal(0, auditor_, &AuditorBase::RemoveSettingsHandler, HandlerOf(&second));
  CallExternal(0, auditor_, &AuditorBase::RemoveSettingsHandler, HandlerOf(&second));  // none left: nothing
  CallExternal(0, auditor_, &Config::Configurable::ApplySettings, Config::SettingList{MakeAuditFsEventsSetting(0)});
  EXPECT_EQ(first.Heard().back(), std::optional<bool>(false));
  EXPECT_EQ(second.Heard().size(), 2U);
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { GetAll(); }).thrown);

  CallExternal(0, auditor_, &Config::Configurable::ApplySettings, Config::SettingList{MakeAuditFsEventsSetting(1)});
  EXPECT_TRUE(GetAll().empty());  // the stores of the first switch are gone
}

TEST_F(AuditorTest, WithoutHandlersAChangeIsNotEvenStored) {
  StartAuditor();
  CallExternal(0, auditor_, &Config::Configurable::ApplySettings, Config::SettingList{MakeAuditFsEventsSetting(1)});
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { GetAll(); }).thrown);
  // The reports still speak of the old value: nothing while off.
  EXPECT_TRUE(CallExternal(0, auditor_, &Config::Configurable::GetSettings).empty());
  EXPECT_TRUE(CallExternal(0, auditor_, &Config::Configurable::GetExtraSettings).empty());
}

TEST_F(AuditorTest, AFailingStoreIsLoggedAndTheCallerSeesSuccess) {
  SwitchAuditing(true);
  LogCapture capture("Auditor");
  StartAuditor(std::make_unique<FailingBuilder>());
  Put(Event(Type::FileCreate, "/a", 1));  // returns normally
  // Logged inside the call, before its answer came back.
  EXPECT_EQ(capture.Count(Poco::Message::PRIO_ERROR, "the store failed"), 1) << capture.Joined();
  // The tracker has counted the call out: the shutdown does not wait for it.
  CallExternal(0, auditor_, &AuditorBase::Shutdown);
}

TEST_F(AuditorTest, TheTickDrivesTheAbsorbWindowOfTheStores) {
  SwitchAuditing(true);
  // The builder puts the absorbing store only before a file store; here it
  // ends in memory, so that the records can be read back.
  class AbsorbingBuilder final : public AuditorPipelineBuilderBase {
   public:
    void Build(const AddStore& add) override {
      add(std::make_unique<AuditorAbsorbStore>(300000ms));
      add(std::make_unique<AuditorInMemStore>());
    }
  };
  StartAuditor(std::make_unique<AbsorbingBuilder>());
  Put(Event(Type::FileRead, "/p", 1000));
  Put(Event(Type::FileRead, "/p", 2000));
  clock_->Advance(300000ms);
  Put(Event(Type::FileRead, "/p", 3000));  // the window has not been advanced yet
  Tick();
  Put(Event(Type::FileRead, "/p", 4000));
  const AuditRecords records = GetAll();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].timestamp, 1000U);
  EXPECT_EQ(records[1].timestamp, 4000U);
}

TEST_F(AuditorTest, ASecondShutdownReturnsAtOnceAndTicksEnd) {
  SwitchAuditing(true);
  StartAuditor();
  CallExternal(0, auditor_, &AuditorBase::Shutdown);
  CallExternal(0, auditor_, &AuditorBase::Shutdown);  // returns at once
  Tick();                                             // no advance, no further tick
  // The stores stay until the actor stops: queries are still answered.
  EXPECT_TRUE(GetAll().empty());
}

}  // namespace
