/*
 * Checks the registry behind debug points: arming by name, counting passes, conditions, events,
 * log lines and the process-wide switch. Fixture tests use a manager of their own, register or arm
 * a name through it or its control object, and then pass the point, reading the result from the
 * exceptions it throws. The site tests go through the macros and the singleton instead, so they
 * set the switch themselves and clean up the armings they leave. Arming may come before or after
 * registration, and both orders are covered. Two further tests let several threads pass one point
 * while others pass or rearm it.
 */
#include "DevSupport/DebugPointManager.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupportTestSupport.h"
#include "LogCapture.h"

namespace {

using DevSupportTest::ScopedDebugSwitch;
using ::testing::ElementsAre;

// Passes `point` `passes` times and returns the numbers (from 1) of the
// passes on which the armed raise action fired.
std::vector<int> FiringPasses(DebugPoint* point, int passes) {
  // Firing is observed through the exception alone, so the point has to be armed with
  // RaiseIoException. Another exception type would leave this function and fail the calling test.
  std::vector<int> fired;
  for (int pass = 1; pass <= passes; ++pass) {
    try {
      point->Pass();
    } catch (const IoException&) {
      fired.push_back(pass);
    }
  }
  return fired;
}

// Each test gets a new fixture object and with it an empty registry, so points, conditions and
// handlers do not carry over between tests.
class DebugPointManagerTest : public ::testing::Test {
 protected:
  DebugPoint* Register(const std::string& name, int32_t line = 10) {
    return manager_.Register(name, "Store/Cache.cpp", "BlockStore::CacheStore::Save", line);
  }

  // Must stay declared before control_, whose initializer calls it: members are initialized in
  // order of declaration.
  DebugPointManager manager_;
  std::shared_ptr<DebugPointControl> control_ = manager_.GetControl();
};

// A name identifies one point. Registering it again returns the same pointer and ignores the new
// file, function and line, so the count stays at 1.
TEST_F(DebugPointManagerTest, NewPointIsDisarmedAndKeepsItsFirstRegistration) {
  DebugPoint* first = manager_.Register("Cache.Recover", "a.cpp", "A::Recover", 12);
  DebugPoint* second = manager_.Register("Cache.Recover", "b.cpp", "B::Other", 99);

  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetName(), "Cache.Recover");
  EXPECT_EQ(first->GetFile(), "a.cpp");
  EXPECT_EQ(first->GetFunction(), "A::Recover");
  EXPECT_EQ(first->GetLine(), 12);
  EXPECT_FALSE(first->IsArmed());
  // A disarmed point also reports times 0, the value that means unlimited once armed, so times
  // alone cannot tell whether a point is armed.
  EXPECT_EQ(first->GetTimes(), 0);
  EXPECT_EQ(first->GetStep(), 1);
  EXPECT_EQ(first->GetPasses(), 0);
  EXPECT_EQ(control_->GetPointsCount(), 1u);
}

struct PassCase {
  // Limits the passes that are counted, not the firings; 0 means no limit and a negative value
  // never fires.
  int32_t times;
  // The distance between firing passes. The sign is ignored, and 0 never fires.
  int32_t step;
  int passes;
  // Pass numbers starting from 1, as FiringPasses returns them.
  std::vector<int> fired;
};
void PrintTo(const PassCase& c, std::ostream* os) {
  *os << "times " << c.times << " step " << c.step << " passes " << c.passes;
}

class DebugPointPassTest : public DebugPointManagerTest, public ::testing::WithParamInterface<PassCase> {};

// The point still counts as armed after its passes are used up; only Disarm clears that state.
TEST_P(DebugPointPassTest, FiresOnTheCountedPassesOfItsStep) {
  const PassCase& c = GetParam();
  DebugPoint* point = Register("Cache.CacheStore.Save");
  control_->Arm("Cache.CacheStore.Save", "RaiseIoException", c.times, c.step);

  EXPECT_EQ(FiringPasses(point, c.passes), c.fired);
  EXPECT_TRUE(point->IsArmed());
}

// With times 5 and step 2, passes 1 to 5 are counted and 1, 3 and 5 fire, while passes 6 to 9 are
// past the limit. With times 4 and step -2, passes 1 to 4 are counted and the step acts as 2,
// giving 1 and 3. Unlimited with step 3 fires on 1, 4, 7 and 10.
INSTANTIATE_TEST_SUITE_P(Armings, DebugPointPassTest,
                         ::testing::Values(PassCase{5, 2, 9, {1, 3, 5}}, PassCase{1, 1, 4, {1}},
                                           PassCase{0, 3, 10, {1, 4, 7, 10}}, PassCase{0, 1, 4, {1, 2, 3, 4}},
                                           PassCase{-1, 1, 5, {}}, PassCase{4, -2, 6, {1, 3}},
                                           // Never armed so by the developer route; must not divide by zero.
                                           PassCase{3, 0, 5, {}}));

// Five passes with times 2 leave the counter at 2, because passes beyond the limit are not
// counted.
TEST_F(DebugPointManagerTest, SpentPointStopsCountingUntilArmedAgain) {
  DebugPoint* point = Register("Cache.Recover");
  control_->Arm("Cache.Recover", "RaiseIoException", 2, 1);
  EXPECT_THAT(FiringPasses(point, 5), ElementsAre(1, 2));
  EXPECT_EQ(point->GetPasses(), 2);

  control_->Arm("Cache.Recover", "RaiseIoException", 2, 1);
  // Arming resets the counter even when times and step are the same as before, which makes a spent
  // point fire again.
  EXPECT_EQ(point->GetPasses(), 0);
  EXPECT_THAT(FiringPasses(point, 3), ElementsAre(1, 2));

  control_->Disarm("Cache.Recover");
  EXPECT_FALSE(point->IsArmed());
  // Disarm switches the point off but keeps its settings and counter readable, and passes made
  // while disarmed do not change them.
  EXPECT_EQ(point->GetTimes(), 2);
  EXPECT_EQ(point->GetPasses(), 2);
  EXPECT_THAT(FiringPasses(point, 3), ElementsAre());
  EXPECT_EQ(point->GetPasses(), 2);

  control_->Arm("Cache.Recover", "RaiseIoException", 1, 1);
  EXPECT_THAT(FiringPasses(point, 2), ElementsAre(1));
}

// The first arming has to differ from the rejected one for this to prove anything: step 2 fires on
// passes 1 and 3, whereas times 1 and step 1 would fire on pass 1 alone.
TEST_F(DebugPointManagerTest, UnknownActionLeavesThePointAsItWas) {
  DebugPoint* point = Register("Cache.Recover");
  control_->Arm("Cache.Recover", "RaiseIoException", 0, 2);
  control_->Arm("Cache.Recover", "RaiseNoSuchException", 1, 1);
  control_->Arm("Later.Point", "RaiseNoSuchException", 1, 1);

  EXPECT_EQ(point->GetTimes(), 0);
  EXPECT_EQ(point->GetStep(), 2);
  EXPECT_THAT(FiringPasses(point, 3), ElementsAre(1, 3));
  // No pending arming was stored for the unknown action either.
  EXPECT_FALSE(Register("Later.Point")->IsArmed());
}

// An arming for an unregistered name waits under that name until Register creates the point. It is
// not itself a point, so the count stays 0 until then.
TEST_F(DebugPointManagerTest, PendingArmingIsTakenOverAtRegistration) {
  control_->Arm("ObjectStore.PutObject", "RaiseIoException", 3, 2);
  control_->Arm("ObjectStore.PutObject", "RaiseIoException", 2, 1);  // replaces the first
  EXPECT_EQ(control_->GetPointsCount(), 0u);

  DebugPoint* point = Register("ObjectStore.PutObject");
  EXPECT_EQ(point->GetTimes(), 2);
  EXPECT_EQ(point->GetStep(), 1);
  // The counter starts at registration, so times 2 covers the first two passes of the new point.
  EXPECT_THAT(FiringPasses(point, 4), ElementsAre(1, 2));

  // Disarming before registration drops the pending arming.
  control_->Arm("ObjectStore.GetObject", "RaiseIoException", 0, 1);
  control_->Disarm("ObjectStore.GetObject");
  EXPECT_FALSE(Register("ObjectStore.GetObject")->IsArmed());
}

// Two checks use up the count of 2, and the third returns false. The spent entry remains in the
// list, which is why setting it again has no effect until ResetCondition removes it.
TEST_F(DebugPointManagerTest, ConditionWithCountIsUsedUpButStaysListed) {
  control_->SetCondition("SlowDownLinking", 2);
  control_->SetCondition("SlowDownLinking", 7);  // does not revive or replace

  EXPECT_TRUE(control_->CheckCondition("SlowDownLinking"));
  EXPECT_TRUE(control_->CheckCondition("SlowDownLinking"));
  EXPECT_FALSE(control_->CheckCondition("SlowDownLinking"));
  control_->SetCondition("SlowDownLinking", 7);
  EXPECT_FALSE(control_->CheckCondition("SlowDownLinking"));
  EXPECT_THAT(control_->ListConditions(), ElementsAre("SlowDownLinking"));
  EXPECT_EQ(control_->GetConditionsCount(), 1u);

  control_->ResetCondition("SlowDownLinking");
  EXPECT_EQ(control_->GetConditionsCount(), 0u);
  control_->SetCondition("SlowDownLinking", 1);
  EXPECT_TRUE(control_->CheckCondition("SlowDownLinking"));
  EXPECT_FALSE(control_->CheckCondition("SlowDownLinking"));
}

// A negative count holds without limit here, unlike a negative times on a point, which never
// fires. Five checks in a row show that asking does not consume the condition.
TEST_F(DebugPointManagerTest, ConditionWithoutCountHoldsUntilReset) {
  EXPECT_FALSE(control_->CheckCondition("PauseRemoteSync"));
  control_->SetCondition("PauseRemoteSync", std::nullopt);
  control_->SetCondition("Negative", -1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(control_->CheckCondition("PauseRemoteSync"));
    EXPECT_TRUE(control_->CheckCondition("Negative"));
  }
  control_->ResetCondition("PauseRemoteSync");
  // Resetting a name that was never set is accepted and does not disturb the others.
  control_->ResetCondition("NeverSet");
  EXPECT_FALSE(control_->CheckCondition("PauseRemoteSync"));
}

// In byte order capitals come before small letters, so disableStaleMetadataError follows
// WssHandshake.SlowDown. Names are added out of order, so insertion order would fail the checks.
TEST_F(DebugPointManagerTest, ListsAreSortedByteWise) {
  for (const char* name : {"disableStaleMetadataError", "WssHandshake.SlowDown", "InjectBitFlip"}) {
    control_->SetCondition(name, std::nullopt);
  }
  for (const char* name : {"SynchronizeLocal.Iteration", "ConsistentKeyStore.AfterCommit", "Cache.Recover"}) {
    Register(name);
  }
  manager_.RegisterHandler("StorageTiering.PerformTieringAging", [](const std::string&) {});
  manager_.RegisterHandler("FileSystemClient.SimulateCorruption", [](const std::string&) {});

  EXPECT_THAT(control_->ListConditions(),
              ElementsAre("InjectBitFlip", "WssHandshake.SlowDown", "disableStaleMetadataError"));
  EXPECT_THAT(control_->ListPoints(),
              ElementsAre("Cache.Recover", "ConsistentKeyStore.AfterCommit", "SynchronizeLocal.Iteration"));
  EXPECT_THAT(control_->ListEvents(),
              ElementsAre("FileSystemClient.SimulateCorruption", "StorageTiering.PerformTieringAging"));
  EXPECT_EQ(control_->GetEventsCount(), 2u);
}

// The handler runs within FireEvent on the calling thread, so calls needs no lock and is complete
// when FireEvent returns. A second handler for the same name is refused, and an event without a
// handler returns false instead of throwing.
TEST_F(DebugPointManagerTest, FireEventRunsTheFirstHandlerOnTheCaller) {
  std::vector<std::string> calls;
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_TRUE(manager_.RegisterHandler("Store.Corrupt", [&](const std::string& name) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls.push_back("first:" + name);
  }));
  EXPECT_FALSE(manager_.RegisterHandler("Store.Corrupt", [&](const std::string&) { calls.push_back("second"); }));

  EXPECT_TRUE(control_->FireEvent("Store.Corrupt"));
  EXPECT_FALSE(control_->FireEvent("Store.Other"));
  EXPECT_THAT(calls, ElementsAre("first:Store.Corrupt"));
}

// FireEvent neither swallows nor translates what a handler throws. An empty handler is accepted at
// registration and fails when fired, since calling an empty std::function throws
// bad_function_call.
TEST_F(DebugPointManagerTest, FireEventPassesHandlerFailuresOn) {
  manager_.RegisterHandler("Throws", [](const std::string&) { throw std::runtime_error("boom"); });
  manager_.RegisterHandler("Empty", DebugPointManager::EventHandler());
  // A handler may use the registry itself: no lock of it is held.
  manager_.RegisterHandler("Nested", [this](const std::string&) {
    manager_.RegisterHandler("Added", [](const std::string&) {});
    control_->FireEvent("Added");
  });

  EXPECT_THROW(control_->FireEvent("Throws"), std::runtime_error);
  EXPECT_THROW(control_->FireEvent("Empty"), std::bad_function_call);
  EXPECT_TRUE(control_->FireEvent("Nested"));
  // Throws, Empty and Nested, plus Added, which the nested handler registered while it was
  // running.
  EXPECT_EQ(control_->GetEventsCount(), 4u);
}

TEST_F(DebugPointManagerTest, OperationsWriteTheirLogLines) {
  // Set explicitly so that the information lines are not filtered out, whatever level the logger
  // had before.
  Poco::Logger::get("DebugPointManager").setLevel(Poco::Message::PRIO_INFORMATION);
  CapturedLog& log = CapturedLog::Instance();
  log.Flush();  // lines of earlier tests still queued
  log.Clear();
  Register("Cache.Recover");
  control_->Arm("Cache.Recover", "Wait3", 0, 1);
  // The request is logged with the values as given, even though the point does not exist and the
  // action is unknown. Times 0 in the line above appears as "unlimited", but -4 stays a number.
  control_->Arm("Not.Registered", "NoSuchAction", -4, 2);
  control_->Disarm("Cache.Recover");
  control_->SetCondition("C1", 3);
  control_->SetCondition("C2", std::nullopt);
  control_->ResetCondition("C1");

  std::vector<std::string> texts;
  // The captured log is shared by the whole process, so lines from other sources are left out
  // before the order is compared.
  for (const CapturedLog::Line& line : log.Flush()) {
    if (line.source == "DebugPointManager") {
      EXPECT_EQ(line.priority, Poco::Message::PRIO_INFORMATION);
      texts.push_back(line.Text());
    }
  }
  EXPECT_THAT(texts, ElementsAre("Debug point Cache.Recover armed, action = Wait3, times = unlimited, step = 1",
                                 "Debug point Not.Registered armed, action = NoSuchAction, times = -4, step = 2",
                                 "Debug point Cache.Recover disarmed", "Debug condition C1 set with occurrence 3",
                                 "Debug condition C2 set without specified occurrence", "Debug condition C1 reset"));
}

// Eight threads with 5000 passes make 40000 passes per point. The limited point must fire and
// count exactly 1000 of them. The stepped one fires on passes 1, 8, 15 and so on, which is 40000 /
// 7 rounded up, or (40000 + 6) / 7 = 5715. A lost or doubled count would change these totals.
TEST_F(DebugPointManagerTest, ConcurrentPassesCountEachPassOnce) {
  DebugPoint* limited = Register("Limited");
  DebugPoint* stepped = Register("Stepped");
  control_->Arm("Limited", "RaiseIoException", 1000, 1);
  control_->Arm("Stepped", "RaiseIoException", 0, 7);

  constexpr int kThreads = 8;
  constexpr int kPasses = 5000;
  std::atomic<int> limited_fired{0};
  std::atomic<int> stepped_fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      limited_fired += static_cast<int>(FiringPasses(limited, kPasses).size());
      stepped_fired += static_cast<int>(FiringPasses(stepped, kPasses).size());
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(limited_fired.load(), 1000);
  EXPECT_EQ(limited->GetPasses(), 1000);
  EXPECT_EQ(stepped->GetPasses(), kThreads * kPasses);
  EXPECT_EQ(stepped_fired.load(), (kThreads * kPasses + 6) / 7);
}

// How often the point fires depends on timing, so only the final state is checked. FiringPasses
// catches the raised exception inside the passing thread; escaping from there, it would terminate
// the process.
TEST_F(DebugPointManagerTest, PassesRaceWithArmingSafely) {
  DebugPoint* point = Register("Raced");
  std::atomic<bool> stop{false};
  std::vector<std::thread> passers;
  for (int t = 0; t < 4; ++t) {
    passers.emplace_back([&] {
      while (!stop.load()) {
        FiringPasses(point, 100);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Times runs through 0 to 4 and step through 1 to 3, so passes meet unlimited, limited and
    // spent armings. The loop ends with a Disarm, which the last check relies on.
    control_->Arm("Raced", "RaiseIoException", i % 5, 1 + i % 3);
    control_->Disarm("Raced");
  }
  stop = true;
  for (std::thread& thread : passers) {
    thread.join();
  }
  EXPECT_FALSE(point->IsArmed());
}

// ---- Sites and the process-wide switch -------------------------------------

void PassSiteA() { ORVIK_DEBUG_POINT("Test.Site.Shared"); }
// A second function with the same point name, to prove that separate sites share one counter.
void PassSiteB() { ORVIK_DEBUG_POINT("Test.Site.Shared"); }
void PassDisabledSite() { ORVIK_DEBUG_POINT("Test.Site.Disabled"); }
// Only ever passed with debugging off.
void PassNeverEnabledSite() { ORVIK_DEBUG_POINT("Test.Site.NeverEnabled"); }

bool IsListed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Test.Site.Disabled gets registered further down, when the switch is on, and the registry lives
// as long as the process. A second run would therefore find that name listed, so the check for
// absence uses a site that is never passed while enabled.
TEST(DebugPointSiteTest, DisabledSiteRegistersNothingAndNeverFires) {
  ScopedDebugSwitch off(false);
  auto control = DebugPointManager::Instance().GetControl();
  control->Arm("Test.Site.Disabled", "RaiseIoException", 0, 1);
  control->SetCondition("Test.Condition.Disabled", std::nullopt);

  control->Arm("Test.Site.NeverEnabled", "RaiseIoException", 0, 1);
  EXPECT_NO_THROW(PassDisabledSite());
  EXPECT_NO_THROW(PassNeverEnabledSite());
  // The condition is set in the registry, yet the macro yields false while the switch is off.
  EXPECT_FALSE(ORVIK_DEBUG_CONDITION("Test.Condition.Disabled"));
  EXPECT_FALSE(IsListed(control->ListPoints(), "Test.Site.NeverEnabled"));
  // Drops the pending arming, which would otherwise stay in the process-wide registry.
  control->Disarm("Test.Site.NeverEnabled");
  EXPECT_FALSE(control->IsEnabled());

  ScopedDebugSwitch on(true);
  EXPECT_TRUE(control->IsEnabled());
  EXPECT_TRUE(ORVIK_DEBUG_CONDITION("Test.Condition.Disabled"));
  // The pending arming applies to the first pass of the now enabled site.
  EXPECT_THROW(PassDisabledSite(), IoException);
  // The arming has no limit, so without this and the reset below later users of the singleton
  // would still meet it.
  control->Disarm("Test.Site.Disabled");
  control->ResetCondition("Test.Condition.Disabled");
}

// PassSiteA must run first, because the point keeps the function name of its first registration.
TEST(DebugPointSiteTest, SitesOfOneNameShareThePoint) {
  ScopedDebugSwitch on(true);
  PassSiteA();
  PassSiteB();
  // Merely fetches the existing point; the placeholder file, function and line are ignored for a
  // name already registered.
  DebugPoint* point = DebugPointManager::Instance().Register("Test.Site.Shared", "x", "y", 1);
  EXPECT_EQ(point->GetFunction(), "{anonymous}::PassSiteA");
  EXPECT_THAT(point->GetFile(), ::testing::EndsWith("DebugPointManagerTest.cpp"));

  auto control = DebugPointManager::Instance().GetControl();
  // Three counted passes with step 2 fire on 1 and 3. The passes alternate between the sites, so
  // separate counters would give another pattern.
  control->Arm("Test.Site.Shared", "RaiseIoException", 3, 2);
  EXPECT_THROW(PassSiteB(), IoException);  // pass 1
  EXPECT_NO_THROW(PassSiteA());            // pass 2
  EXPECT_THROW(PassSiteA(), IoException);  // pass 3
  EXPECT_NO_THROW(PassSiteB());            // spent
  EXPECT_EQ(point->GetPasses(), 3);
  control->Disarm("Test.Site.Shared");
}

// Starts from the off state so that the first Enable is a real change. The second call must not
// log again, hence exactly one warning line. Lines queued earlier are flushed and cleared first,
// as they could contain the same text.
TEST(DebugPointSiteTest, EnableLogsOnceAndWakesTheRegistry) {
  ScopedDebugSwitch off(false);
  CapturedLog& log = CapturedLog::Instance();
  log.Flush();
  log.Clear();
  DebugPointManager::Enable();
  DebugPointManager::Enable();

  EXPECT_TRUE(DebugPointManager::IsEnabled());
  EXPECT_TRUE(DebugPointManager::Instance().GetControl()->IsEnabled());
  const auto lines = log.FlushMatching("Debug manager is enabled!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
}

}  // namespace

namespace {

// A custom action with a selectable name, so that the test can also offer one under a name already
// taken by a built-in action.
class RaiseTimeoutAction : public DebugAction {
 public:
  explicit RaiseTimeoutAction(std::string name = "RaiseTimeoutException") : DebugAction(std::move(name)) {}

 protected:
  void DoFire() override { ORVIK_THROW(TimeoutException("no answer in time")); }
};

// Actions added by a program follow the same rules as built-in ones: they are listed, can be armed
// before or after registration, and obey times and step.
TEST(DebugPointManagerActionsTest, AnActionRegisteredBesideTheBuiltInOnesArmsPointsAndNeverReplacesOne) {
  DebugPointManager manager;
  const auto control = manager.GetControl();
  // Read from the manager rather than written as a number, so this test does not depend on how
  // many built-in actions exist.
  const uint64_t builtIn = control->GetActionsCount();
  EXPECT_TRUE(manager.RegisterAction(std::make_shared<RaiseTimeoutAction>()));
  EXPECT_EQ(control->GetActionsCount(), builtIn + 1);
  EXPECT_THAT(control->ListActions(), ::testing::Contains("RaiseTimeoutException"));

  // A point armed before it is reached, and one reached already.
  control->Arm("Later", "RaiseTimeoutException", 1, 1);
  DebugPoint* now = manager.Register("Now", "f.cpp", "F", 1);
  control->Arm("Now", "RaiseTimeoutException", 1, 1);
  DebugPoint* later = manager.Register("Later", "f.cpp", "F", 2);
  for (DebugPoint* point : {now, later}) {
    try {
      point->Pass();
      ADD_FAILURE() << point->GetName() << " did not fire";
    } catch (const TimeoutException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "no answer in time");
    }
    // Armed with times 1, so each point is spent after the pass above.
    EXPECT_NO_THROW(point->Pass());
  }

  // The first action of a name stays: a built-in one as a registered one.
  EXPECT_FALSE(manager.RegisterAction(std::make_shared<RaiseTimeoutAction>()));
  EXPECT_FALSE(manager.RegisterAction(std::make_shared<RaiseTimeoutAction>("RaiseIoException")));
  EXPECT_EQ(control->GetActionsCount(), builtIn + 1);
  control->Arm("Now", "RaiseIoException", 1, 1);
  // Throwing IoException rather than TimeoutException proves that the refused registration did not
  // replace the built-in action.
  EXPECT_THROW(now->Pass(), IoException);
}

}  // namespace
