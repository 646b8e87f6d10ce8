// The client synchroniser's hub time and sync time on a real LMDB store:
// where they come from when the store opens, that the hub time survives a
// restart, how a hub time report that goes back is followed, and when stale
// metadata is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "LogCapture.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "ClientSyncTestSupport.h"

using ClientSyncTest::Client;
using ClientSyncTest::Hub;

namespace {

int Count(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

Version StoredHubTime(Client& client) {
  client.store->Flush();
  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*client.lmdb);
  auto found = space.find(MetaStoreTest::BytesOf(MakeHubTimeClientKey().GetBoxedTuple()));
  if (found == space.end()) {
    return Version(99, 99);
  }
  return BoxedValue::FromTuple(ConstTuple(MemRange(found->second.data(), found->second.size())))
      .Unbox()
      .Get(0)
      .GetVersion();
}

TEST(ClientHubTime, TheHubTimeIsKeptInTheStoreAndSurvivesARestart) {
  Hub hub;
  Client other(2, hub.store.get());
  Client a(1, hub.store.get());
  EXPECT_EQ(Count(a.link.calls, "GetHubTime"), 1);
  other.Put({{"x", "1"}});
  other.store->Synchronize();
  a.store->Synchronize();
  const Version reached = a.store->GetHubTime();
  EXPECT_EQ(reached, hub.sync->hubTime);
  EXPECT_EQ(StoredHubTime(a), reached);

  hub.sync->hubTime = hub.sync->hubTime + 50;  // the hub moved on without changes
  a.link.calls.clear();
  a.Restart();
  EXPECT_EQ(Count(a.link.calls, "GetHubTime"), 0);
  EXPECT_EQ(Count(a.link.calls, "GetSyncTime"), 1);
  EXPECT_EQ(a.store->GetHubTime(), reached);
}

TEST(ClientHubTime, AFreshStoreTakesTheHubTimeFromTheHubOrFromTheSettingWithoutOne) {
  Hub hub;
  hub.sync->hubTime = Version(0, 33);
  Client online(1, hub.store.get());
  EXPECT_EQ(online.store->GetHubTime(), Version(0, 33));
  EXPECT_EQ(StoredHubTime(online), Version(0, 33));

  auto settings = std::make_shared<BasicSettings>();
  settings->Set("DefaultHubTimeRemote", uint64_t{42});
  Client offline(2, hub.store.get(), settings, false);
  EXPECT_TRUE(offline.link.calls.empty());
  EXPECT_EQ(offline.store->GetHubTime(), Version(0, 42));
  EXPECT_EQ(offline.store->GetSyncTime(), Version(2, 0));
  // Stored: a later setting does not change it.
  settings->Set("DefaultHubTimeRemote", uint64_t{7});
  offline.Restart();
  EXPECT_EQ(offline.store->GetHubTime(), Version(0, 42));
}

TEST(ClientHubTime, AHubThatDoesNotAnswerAtOpenLeavesTheStoreOpenAndTheFirstCycleAsksItsTimes) {
  Hub hub;
  hub.sync->hubTime = Version(0, 33);
  // Opened once without a hub: the zero hub time of the setting is stored.
  Client a(1, hub.store.get(), nullptr, false);
  EXPECT_EQ(StoredHubTime(a), Version(0, 0));
  a.Close();
  a.link.online = false;
  a.connected = true;
  a.Open();
  EXPECT_EQ(a.link.calls, (std::vector<std::string>{"GetSyncTime"}));
  a.Put({{"x", "1"}, {"y", "2"}});
  const std::map<std::string, std::string> written = a.Entries();
  EXPECT_EQ(written.size(), 2u);

  a.link.online = true;
  a.link.calls.clear();
  a.store->Synchronize();
  // This node's time as the hub knows it first; then the cycle, whose pull
  // from the zero hub time finds the hub empty and takes its current time,
  // so that the data written meanwhile is stamped and pushed.
  ASSERT_GE(a.link.calls.size(), 2u);
  EXPECT_EQ(a.link.calls[0], "GetSyncTime");
  EXPECT_EQ(a.link.calls[1], "fetch");
  EXPECT_EQ(Count(a.link.calls, "GetHubTime"), 0);
  EXPECT_EQ(a.store->GetHubTime(), Version(0, 33));
  EXPECT_EQ(StoredHubTime(a), Version(0, 33));
  EXPECT_EQ(hub.Entries(), written);
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());

  // Known now: the next cycle asks for neither.
  a.link.calls.clear();
  a.store->Synchronize();
  EXPECT_EQ(Count(a.link.calls, "GetSyncTime"), 0);
  EXPECT_EQ(Count(a.link.calls, "GetHubTime"), 0);
}

// A store opened without the hub (a client whose session reports the hub
// only after the store is open) and without a cache stage, which keeps every
// record of the hub, starts from the zero hub time and pulls the hub's whole
// history at its first cycle: the changes the hub took before that cycle,
// while the client already served what it had fetched, are not skipped by
// taking the hub's time of the moment.
TEST(ClientHubTime, AStoreOpenedWithoutTheHubPullsEveryChangeTheHubTookBeforeItsFirstCycle) {
  Hub hub;
  Client a(1, hub.store.get());
  a.Put({{"before", "1"}});
  a.store->Synchronize();

  Client b(2, hub.store.get(), nullptr, false);
  EXPECT_EQ(b.store->GetHubTime(), Version());
  // Changes of the hub between B's open and its first cycle, and one of
  // B's own meanwhile.
  a.Put({{"after open", "1"}});
  a.store->Synchronize();
  b.Put({{"from b", "1"}});
  a.Put({{"before the cycle", "1"}, {"before", "2"}});
  a.store->Synchronize();
  // The hub dropped history meanwhile: B has nothing that history would
  // have kept fresh, so no stale metadata is reported to it.
  hub.sync->reportedStart = Version(0, 2);

  const Version hubTime = hub.sync->hubTime;
  b.Connect(true);
  b.store->Synchronize();
  EXPECT_TRUE(b.staleReports.empty());
  // The pull reached the hub's time; B's push came after it.
  EXPECT_EQ(b.store->GetHubTime(), hubTime);
  a.store->Synchronize();
  const std::map<std::string, std::string> expected{
      ClientSyncTest::Entry("before", "2"), ClientSyncTest::Entry("after open", "1"),
      ClientSyncTest::Entry("before the cycle", "1"), ClientSyncTest::Entry("from b", "1")};
  EXPECT_EQ(hub.Entries(), expected);
  EXPECT_EQ(b.Entries(), expected);
  EXPECT_EQ(a.Entries(), expected);

  // Once B has a hub time, a later start beyond it is stale metadata again.
  hub.sync->reportedStart = hub.sync->hubTime + 5;
  b.store->Synchronize();
  EXPECT_EQ(b.staleReports, std::vector<std::string>{"Detected stale metadata during sync"});
}

TEST(ClientHubTime, TheSyncTimeComesFromTheHubAtEveryOpen) {
  Hub hub;
  Client a(1, hub.store.get());
  a.Put({{"x", "1"}});
  a.Put({{"y", "2"}});
  a.store->Synchronize();
  const Version pushed = a.store->GetModTime();
  EXPECT_EQ(hub.sync->nodeTimes[1], pushed);

  a.Restart();
  EXPECT_EQ(a.store->GetSyncTime(), pushed);
  // Nothing is pushed again after the restart.
  const int applies = hub.sync->applies;
  a.store->Synchronize();
  EXPECT_EQ(hub.sync->applies, applies);
  EXPECT_FALSE(a.sync->IsDirty(*a.Stored("x")));
}

std::vector<TupleRange> KeyRange(const std::string& key) {
  const Tuple tuple = MetaStoreCommonTest::T(key);
  return {TupleRange(tuple.GetRange(), tuple.GetRange())};
}

// The client's store sends "sent", then opens again without the hub, as a
// restarted daemon's does, and makes "new" there.
void RestartAfterOneSentChange(Client& a) {
  a.Put({{"sent", "1"}});
  a.store->Synchronize();
  a.Close();
  a.connected = false;
  a.Open();
  a.Put({{"new", "1"}});
}

// A daemon opens its store before its session hands it the hub, and its
// start asks what the former run left unsent (the changes made under locks
// it must drop) before the first cycle: the store asks the hub how far the
// node's changes got there, or a change the former run sent counts as
// unsent. Without an answer every change of the node counts as unsent, and
// the store says it does not know.
TEST(ClientHubTime, ARestartedStoreAsksTheHubWhatReachedItBeforeItAnswersWhatIsUnsent) {
  Hub hub;
  Client a(1, hub.store.get());
  RestartAfterOneSentChange(a);
  EXPECT_FALSE(a.store->KnowsSyncTime());
  EXPECT_TRUE(a.store->HoldsUnsentChanges(KeyRange("sent")));

  a.Connect(true);
  a.link.online = false;
  EXPECT_TRUE(a.store->HoldsUnsentChanges(KeyRange("sent")));
  EXPECT_FALSE(a.store->KnowsSyncTime());

  a.link.online = true;
  a.link.calls.clear();
  EXPECT_FALSE(a.store->HoldsUnsentChanges(KeyRange("sent")));
  EXPECT_TRUE(a.store->KnowsSyncTime());
  EXPECT_TRUE(a.store->HoldsUnsentChanges(KeyRange("new")));
  EXPECT_EQ(a.link.calls, std::vector<std::string>{"GetSyncTime"});

  // The cycle asks no more, and pushes what was not sent.
  a.store->Synchronize();
  EXPECT_EQ(Count(a.link.calls, "GetSyncTime"), 1);
  EXPECT_EQ(hub.Entries().size(), 2u);
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_FALSE(a.store->HoldsUnsentChanges(KeyRange("new")));
}

// A cycle that starts while the store's own question is on its way learns
// the node's time and pushes: the answer that comes after must not take the
// node's time back to before that push, or the push would count as unsent
// and go again.
TEST(ClientHubTime, AnAnswerOfTheNodesTimeThatComesAfterAPushLeavesThePushSent) {
  Hub hub;
  Client a(1, hub.store.get());
  RestartAfterOneSentChange(a);
  a.Connect(true);
  bool cycled = false;
  a.link.after = [&](const std::string& call) {
    if (call == "GetSyncTime" && !cycled) {
      cycled = true;
      a.store->Synchronize();
    }
  };
  EXPECT_FALSE(a.store->HoldsUnsentChanges(KeyRange("new")));
  EXPECT_TRUE(cycled);
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());
  a.link.after = nullptr;
  const int applies = hub.sync->applies;
  a.store->Synchronize();
  EXPECT_EQ(hub.sync->applies, applies);
}

TEST(ClientHubTime, AHubTimeThatGoesBackRewindsTheStoredHubTime) {
  Hub hub;
  Client other(2, hub.store.get());
  Client a(1, hub.store.get());
  other.Put({{"x", "1"}});
  other.Put({{"y", "1"}});
  other.store->Synchronize();
  a.store->Synchronize();
  const Version reached = a.store->GetHubTime();
  EXPECT_EQ(reached, Version(0, 3));

  LogCapture log("MetaStore.ClientSynchronizer");
  hub.sync->hubTime = Version(0, 2);
  a.store->Synchronize();
  EXPECT_EQ(log.Count("Updates reordering detected. Rewinding local sync time from 0:3 to 0:2"), 1) << log.Joined();
  EXPECT_EQ(a.sync->GetHubTime(), Version(0, 2));
  EXPECT_EQ(a.sync->GetHubTimeLocal(), Version(0, 2));
  EXPECT_EQ(a.store->GetHubTime(), Version(0, 2));
  EXPECT_EQ(StoredHubTime(a), Version(0, 2));
  a.Restart();
  EXPECT_EQ(a.store->GetHubTime(), Version(0, 2));
  // A hub time that moves on again is followed without a warning.
  hub.sync->hubTime = Version(0, 3);
  log.Clear();
  a.store->Synchronize();
  EXPECT_EQ(a.store->GetHubTime(), Version(0, 3));
  EXPECT_EQ(log.Count("Updates reordering detected"), 0);
}

struct StaleCase {
  const char* name;
  bool syncStaleMetadata;
  bool disabledBySetting;
  // Reports after: the first detection, a cycle at the same start time, a
  // later start time.
  std::vector<size_t> reports;
};

TEST(ClientStaleMetadata, DetectionsDuringSyncAreReportedOnceUnlessSuppressed) {
  const std::vector<StaleCase> cases = {
      {"reported", false, false, {1, 1, 2}},
      {"first detection after start-up tolerated", true, false, {0, 0, 1}},
      {"disabled by the local setting", false, true, {0, 0, 0}},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    auto settings = std::make_shared<BasicSettings>();
    if (c.disabledBySetting) {
      settings->Set("disableStaleMetadataError", true);
    }
    Client a(1, hub.store.get(), settings);
    a.options.syncStaleMetadata = c.syncStaleMetadata;
    a.Restart();
    ASSERT_TRUE(a.staleReports.empty());

    // The hub dropped history beyond what this client has seen.
    hub.sync->reportedStart = Version(0, 10);
    a.store->Synchronize();
    EXPECT_EQ(a.staleReports.size(), c.reports[0]);
    a.store->Synchronize();
    EXPECT_EQ(a.staleReports.size(), c.reports[1]);
    hub.sync->reportedStart = Version(0, 20);
    a.store->Synchronize();
    EXPECT_EQ(a.staleReports.size(), c.reports[2]);
    for (const std::string& report : a.staleReports) {
      EXPECT_EQ(report, "Detected stale metadata during sync");
    }
  }
}

TEST(ClientStaleMetadata, AStaleStoreIsReportedWhenItOpens) {
  Hub hub;
  Client a(1, hub.store.get());
  hub.sync->reportedStart = Version(0, 10);
  a.Restart();
  EXPECT_EQ(a.staleReports, std::vector<std::string>{"Detected stale metadata during startup"});
  // Without the hub there is nothing to compare with.
  a.connected = false;
  a.Restart();
  EXPECT_EQ(a.staleReports.size(), 1u);
}

class Listener final : public MetaStoreStaleNotifications {
 public:
  void OnStaleMetadata() override { ++stale; }
  void OnSynchronizationStarted() override {}
  int stale = 0;
};

TEST(ClientStaleMetadata, OneExternalListenerAtATimeHearsOfStaleMetadata) {
  Hub hub;
  Client a(1, hub.store.get());
  Listener first;
  Listener second;
  a.store->SetExternalMetaListener(&first);
  EXPECT_THROW(a.store->SetExternalMetaListener(&second), InvalidArgumentException);
  a.store->OnStaleMetadata();
  EXPECT_EQ(first.stale, 1);
  a.store->SetExternalMetaListener(nullptr);
  a.store->SetExternalMetaListener(nullptr);
  a.store->SetExternalMetaListener(&second);
  a.store->OnStaleMetadata();
  EXPECT_EQ(first.stale, 1);
  EXPECT_EQ(second.stale, 1);
  a.store->SetExternalMetaListener(nullptr);
}

}  // namespace
