// The procedure stage in a hand-assembled chain: registering and running
// procedures by name, the counters of the runs, the processing-time setting,
// and a truncated answer resumed page by page without skipping or repeating
// an entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "ThrownBy.h"
#include "MemoryStage.h"
#include "unit/MetaStore/ProcTestSupport.h"

using MetaStoreCommonTest::T;
using namespace MetaStoreTest;

namespace {

// Where the persistent adapter sits in the real chains: the next observer
// of changed settings below the procedure stage.
class ConfigRecorderStage final : public MetaStoreStage, public StageConfigObserver {
 public:
  explicit ConfigRecorderStage(const Logger& parent) : MetaStoreStage(parent, "ConfigRecorder", 0) {}
  void Reconfigure(const Config::SettingList& settings) override { received.push_back(settings); }
  std::vector<Config::SettingList> received;
};

// A stage that implements nothing, so that lookups have to walk past it.
class PlainStage final : public MetaStoreStage {
 public:
  explicit PlainStage(const Logger& parent) : MetaStoreStage(parent, "Plain", 0) {}
};

struct ProcedureChain : ::testing::Test {
  Logger parent{"MetaStore"};
  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MetaStoreProcedure procedure{parent, clock};
  PlainStage plain{parent};
  ConfigRecorderStage recorder{parent};
  MemoryStage bottom{parent};

  ProcedureChain() {
    procedure.SetLinks(nullptr, nullptr, &plain, nullptr);
    plain.SetLinks(nullptr, &procedure, &recorder, nullptr);
    recorder.SetLinks(nullptr, &plain, &bottom, nullptr);
    bottom.SetLinks(nullptr, &recorder, nullptr, nullptr);
    procedure.ConnectStages();
  }
  ~ProcedureChain() override {
    for (MetaStoreStage* stage : {static_cast<MetaStoreStage*>(&procedure), static_cast<MetaStoreStage*>(&plain),
                                  static_cast<MetaStoreStage*>(&recorder), static_cast<MetaStoreStage*>(&bottom)}) {
      stage->ClearLinks();
    }
  }

  StageProcResult Run(const std::string& name) { return procedure.InvokeProc(ProcParams(name), ProcOrigin::Store); }
};

Config::Setting MaxProcessingTime(uint32_t ms, const std::string& target = "MetaStore") {
  return Config::MakeSetting(target, "ServerMaxProcessingTime", ms);
}

TEST_F(ProcedureChain, RunsARegisteredProcedureWithItsParametersAndReturnsItsAnswer) {
  procedure.RegisterProcedure("Echo", [](StageProcContext* context, const ProcParams& params) {
    context->SetResult(params.argument);
    context->SetSecondResult(params.secondArgument);
    auto source = IteratorOver(AppEntries(0, 1));
    context->AddFetchResult(BoxedRange(AppKey(0), AppKey(9)), AppKey(0), *source, true, false);
  });
  StageProcResult result =
      procedure.InvokeProc(ProcParams("Echo", T("first"), T("second")), ProcOrigin::ClientSynchronizer);
  EXPECT_EQ(result.value.ToString(), T("first").ToString());
  EXPECT_EQ(result.secondValue.ToString(), T("second").ToString());
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(KeysOf(result.results[0].GetIterator()).size(), 2u);
}

TEST_F(ProcedureChain, RegisteringANameTwiceKeepsTheFirstDefinition) {
  procedure.RegisterProcedure("A",
                              [](StageProcContext* context, const ProcParams&) { context->SetResult(T("first")); });
  const Thrown thrown = ThrownBy<InternalErrorException>([&] {
    procedure.RegisterProcedure(
        "A", [](StageProcContext* context, const ProcParams&) { context->SetResult(T("second")); });
  });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "A procedure with this name is already registered.");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"A"});
  EXPECT_EQ(Run("A").value.ToString(), T("first").ToString());
}

TEST_F(ProcedureChain, RunningAnUnknownNameFailsAndCountsNothing) {
  procedure.RegisterProcedure("A", [](StageProcContext*, const ProcParams&) {});
  const Thrown thrown = ThrownBy<NotImplementedException>([&] { Run("B"); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Stored procedure does not exist");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"B"});
  // Names are compared byte for byte.
  EXPECT_TRUE(ThrownBy<NotImplementedException>([&] { Run("a"); }).thrown);
  EXPECT_TRUE(ThrownBy<NotImplementedException>([&] { Run(std::string("A\0", 2)); }).thrown);
  const StageProcPerf perf = procedure.GetPerformance();
  EXPECT_EQ(perf.total.calls, 0u);
  EXPECT_EQ(perf.procedures.size(), 1u);
}

// A failed run reaches the caller unchanged and is counted and timed like
// any other.
TEST_F(ProcedureChain, FailedRunsAreCountedAndTheirErrorReachesTheCaller) {
  int runs = 0;
  procedure.RegisterProcedure("Flaky", [&](StageProcContext*, const ProcParams&) {
    clock->Advance(std::chrono::microseconds(40));
    if (++runs == 2) {
      throw std::out_of_range("second run");
    }
  });
  Run("Flaky");
  try {
    Run("Flaky");
    ADD_FAILURE() << "the second run did not throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "second run");
  }
  const StageProcCounters counters = procedure.GetPerformance().procedures.at("Flaky");
  EXPECT_EQ(counters.calls, 2u);
  EXPECT_EQ(counters.micros, 80u);
}

TEST_F(ProcedureChain, EmptyDefinitionFailsAsABadCallAndIsCounted) {
  procedure.RegisterProcedure("Empty", StageProcDefinition());
  EXPECT_THROW(Run("Empty"), std::bad_function_call);
  EXPECT_EQ(procedure.GetPerformance().procedures.at("Empty").calls, 1u);
}

// Two procedures run 3 and 0 times: the total holds the three runs and both
// names appear, the second with nothing counted. Time is measured on the
// system clock, in whole microseconds; a clock set back adds nothing.
TEST_F(ProcedureChain, PerformanceCountsEveryRegisteredProcedure) {
  std::chrono::nanoseconds step(250'400);
  procedure.RegisterProcedure("Run", [&](StageProcContext*, const ProcParams&) { clock->Advance(step); });
  procedure.RegisterProcedure("Idle", [](StageProcContext*, const ProcParams&) {});
  for (int i = 0; i < 3; ++i) {
    Run("Run");
  }
  step = -std::chrono::seconds(10);
  Run("Idle");  // not moved: zero micros
  const StageProcPerf before = procedure.GetPerformance();
  EXPECT_EQ(before.procedures.at("Run").calls, 3u);
  EXPECT_EQ(before.procedures.at("Run").micros, 3 * 250u);
  EXPECT_EQ(before.procedures.at("Idle").calls, 1u);
  EXPECT_EQ(before.procedures.at("Idle").micros, 0u);
  EXPECT_EQ(before.total.calls, 4u);
  EXPECT_EQ(before.total.micros, 750u);

  MetaStoreProcedure fresh(parent, clock);
  fresh.RegisterProcedure("Run", [](StageProcContext*, const ProcParams&) {});
  fresh.RegisterProcedure("Never", [](StageProcContext*, const ProcParams&) {});
  for (int i = 0; i < 3; ++i) {
    fresh.InvokeProc(ProcParams("Run"), ProcOrigin::Store);
  }
  const StageProcPerf perf = fresh.GetPerformance();
  EXPECT_EQ(perf.total.calls, 3u);
  ASSERT_EQ(perf.procedures.count("Never"), 1u);
  EXPECT_EQ(perf.procedures.at("Never").calls, 0u);
  EXPECT_EQ(perf.procedures.at("Never").micros, 0u);
}

// A procedure may run another through the store and so reach this stage
// again: each run has its own context and is counted on its own.
TEST_F(ProcedureChain, ReentrantRunsHaveTheirOwnContextAndCount) {
  procedure.RegisterProcedure("Inner", [](StageProcContext* context, const ProcParams&) {
    context->SetResult(T("inner"));
    context->AccountKeyValue(T("k"), T("v"));
  });
  bool outerTruncated = true;
  procedure.RegisterProcedure("Outer", [&](StageProcContext* context, const ProcParams&) {
    StageProcResult inner = procedure.InvokeProc(ProcParams("Inner"), ProcOrigin::Store);
    EXPECT_EQ(inner.value.ToString(), T("inner").ToString());
    // The inner run's accounted key was not spent from this run's budget.
    auto source = IteratorOver(AppEntries(0, 0));
    outerTruncated =
        context->AddFetchResult(BoxedRange(AppKey(0), AppKey(9)), AppKey(0), *source, true, false).isTruncated;
    context->SetResult(T("outer"));
  });
  ProcParams params("Outer");
  params.maxKeys = 1;
  StageProcResult outer = procedure.InvokeProc(params, ProcOrigin::Store);
  EXPECT_EQ(outer.value.ToString(), T("outer").ToString());
  EXPECT_FALSE(outerTruncated);
  const StageProcPerf perf = procedure.GetPerformance();
  EXPECT_EQ(perf.procedures.at("Outer").calls, 1u);
  EXPECT_EQ(perf.procedures.at("Inner").calls, 1u);
  EXPECT_EQ(perf.total.calls, 2u);
}

// The call's limits reach the context as (maxKeys, maxSize): a key limit
// alone cuts by count, a byte limit alone by size.
TEST_F(ProcedureChain, TheCallsLimitsBecomeTheContextsBudgets) {
  const std::vector<BoxedKeyValue> entries = AppEntries(0, 9, 30);
  std::optional<AddResultOutcome> outcome;
  procedure.RegisterProcedure("All", [&](StageProcContext* context, const ProcParams&) {
    auto source = IteratorOver(entries);
    outcome = context->AddFetchResult(BoxedRange(AppKey(0), AppKey(99)), AppKey(0), *source, true, false);
  });
  ProcParams byKeys("All");
  byKeys.maxKeys = 3;
  EXPECT_EQ(KeysOf(procedure.InvokeProc(byKeys, ProcOrigin::Store).results.at(0).GetIterator()).size(), 3u);

  ProcParams bySize("All");
  bySize.maxSize = entries[0].GetSize() * 5;
  EXPECT_EQ(KeysOf(procedure.InvokeProc(bySize, ProcOrigin::Store).results.at(0).GetIterator()).size(), 5u);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->isTruncated);
}

// Every run's context is given the limit in force when the run starts.
TEST_F(ProcedureChain, ProcessingTimeSettingLimitsEveryLaterRun) {
  std::chrono::milliseconds runTime(0);
  std::vector<bool> reached;
  procedure.RegisterProcedure("Slow", [&](StageProcContext* context, const ProcParams&) {
    clock->Advance(runTime);
    reached.push_back(context->IsTimeLimitReached());
  });
  runTime = std::chrono::hours(24 * 365 * 50);
  Run("Slow");  // no limit before any setting
  procedure.Reconfigure({MaxProcessingTime(1500)});
  EXPECT_EQ(procedure.GetMaxProcessingTime(), 1500);
  for (int ms : {1499, 1500, 1501}) {
    runTime = std::chrono::milliseconds(ms);
    Run("Slow");
  }
  EXPECT_EQ(reached, (std::vector<bool>{false, false, true, true}));
}

// Only target "MetaStore" with name "ServerMaxProcessingTime" counts; the
// last of several wins; the number is read as 32 bits; the list goes on to
// the next observer below, unless reading it failed.
TEST_F(ProcedureChain, ReconfigureFollowsOnlyItsOwnSetting) {
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
  Config::Setting empty;
  empty.target = "MetaStore";
  empty.name = "ServerMaxProcessingTime";
  struct Case {
    const char* name;
    Config::SettingList settings;
    int64_t expected;
  };
  const Case cases[] = {
      {"own setting", {MaxProcessingTime(1500)}, 1500},
      {"other target", {MaxProcessingTime(1500, "Cache")}, kUnlimited},
      {"other name", {Config::MakeSetting("MetaStore", "MaxProcessingTime", uint32_t(1500))}, kUnlimited},
      {"last wins",
       {MaxProcessingTime(10), Config::MakeSetting("MetaStore", "Other", uint32_t(3)), MaxProcessingTime(20)},
       20},
      {"low 32 bits", {Config::MakeSetting("MetaStore", "ServerMaxProcessingTime", uint64_t(0x1000005DCull))}, 1500},
      {"largest", {MaxProcessingTime(UINT32_MAX)}, int64_t(UINT32_MAX)},
      {"nothing", {}, kUnlimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaStoreProcedure stage(parent);
    stage.SetLinks(nullptr, nullptr, &plain, nullptr);
    stage.ConnectStages();
    recorder.received.clear();
    stage.Reconfigure(c.settings);
    EXPECT_EQ(stage.GetMaxProcessingTime(), c.expected);
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0], c.settings);
    stage.ClearLinks();
  }

  // A later notification without the setting keeps the limit; a matching
  // setting without a value fails before anything changes.
  procedure.Reconfigure({MaxProcessingTime(700)});
  procedure.Reconfigure({Config::MakeSetting("MetaStore", "Other", uint32_t(1))});
  EXPECT_EQ(procedure.GetMaxProcessingTime(), 700);
  recorder.received.clear();
  EXPECT_THROW(procedure.Reconfigure({MaxProcessingTime(5), empty}), std::exception);
  EXPECT_EQ(procedure.GetMaxProcessingTime(), 700);
  EXPECT_TRUE(recorder.received.empty());
}

TEST_F(ProcedureChain, ReconfigureWithoutAnObserverBelowOnlySetsTheLimit) {
  MetaStoreProcedure alone(parent);
  alone.ConnectStages();
  alone.Reconfigure({MaxProcessingTime(42)});
  EXPECT_EQ(alone.GetMaxProcessingTime(), 42);
}

// The key right after `key` in the boxed key order: nothing sorts between
// them.
BoxedKey After(const ConstBoxedKey& key) { return BoxedKey(Tuple(key.GetBoxedTuple(), TupleElement::Min())); }

// A procedure that answers the application index page by page, reading it
// through the stages below. Each page goes on right after the resume key of
// the previous one. Whatever the budget, at or around the page boundaries,
// the pages together hold every entry once, in order.
TEST_F(ProcedureChain, TruncatedAnswersResumeWithoutSkippingOrRepeating) {
  for (int number = 0; number < 10; ++number) {
    BoxedKeyValue entry = AppEntry(number, 10);
    bottom.entries.insert_or_assign(BoxedKey(entry.GetKey()), BoxedValue(entry.GetValue()));
  }
  const uint64_t entryBytes = AppEntry(0, 10).GetSize();
  std::optional<AddResultOutcome> outcome;
  procedure.RegisterProcedure("Page", [&](StageProcContext* context, const ProcParams& params) {
    const BoxedRange whole = BoxedRange::WholeIndex(BoxedIndex::App);
    BoxedKey from =
        params.argument.DataSize() == 0 ? BoxedKey(whole.GetBegin()) : After(ConstBoxedKey::Parse(params.argument));
    StageAccessor* below = FindStage<StageAccessor>(procedure.GetLowerStage());
    auto source = below->GetIterator(
        StageQuery(BoxedRange(BoxedKey(from), BoxedKey(whole.GetEnd())), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    outcome = context->AddFetchResult(whole, std::move(from), *source, true, false);
  });

  struct Case {
    const char* name;
    uint64_t maxKeys;
    uint64_t maxSize;
    std::vector<size_t> pages;
  };
  const Case cases[] = {
      {"3 keys", 3, UINT64_MAX, {3, 3, 3, 1}},
      {"5 keys: the last page exactly at the limit", 5, UINT64_MAX, {5, 5}},
      {"4 keys", 4, UINT64_MAX, {4, 4, 2}},
      {"9 keys: one under the data", 9, UINT64_MAX, {9, 1}},
      {"10 keys: exactly the data", 10, UINT64_MAX, {10}},
      {"11 keys: one over the data", 11, UINT64_MAX, {10}},
      {"bytes of 3 entries", UINT64_MAX, 3 * entryBytes, {3, 3, 3, 1}},
      {"one byte under 3 entries", UINT64_MAX, 3 * entryBytes - 1, {3, 3, 3, 1}},
      {"one byte over 3 entries", UINT64_MAX, 3 * entryBytes + 1, {4, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::vector<size_t> pages;
    Tuple resumeAfter;
    for (int page = 0; page < 20; ++page) {
      ProcParams params("Page", resumeAfter);
      params.maxKeys = c.maxKeys;
      params.maxSize = c.maxSize;
      StageProcResult result = procedure.InvokeProc(params, ProcOrigin::Store);
      ASSERT_EQ(result.results.size(), 1u);
      const std::vector<std::string> keys = KeysOf(result.results[0].GetIterator());
      seen.insert(seen.end(), keys.begin(), keys.end());
      pages.push_back(keys.size());
      ASSERT_TRUE(outcome);
      if (!outcome->isTruncated) {
        EXPECT_EQ(result.results[0].GetRange().GetEnd(), BoxedRange::WholeIndex(BoxedIndex::App).GetEnd());
        break;
      }
      // The covered range ends where the next page resumes.
      EXPECT_EQ(result.results[0].GetRange().GetEnd(), outcome->resumeKey);
      resumeAfter = Tuple(outcome->resumeKey.GetBoxedTuple());
    }
    std::vector<std::string> all;
    for (int number = 0; number < 10; ++number) {
      all.push_back(KeyText(AppKey(number)));
    }
    EXPECT_EQ(seen, all);
    EXPECT_EQ(pages, c.pages);
  }
}

}  // namespace
