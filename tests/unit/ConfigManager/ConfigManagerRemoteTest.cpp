// Announcements of changes to the components of this node: the per-target
// announcement, remote updates of the metadata store, and the end of the
// manager's observer registrations when it stops.
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/Message.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "ConfigManagerTestSupport.h"
#include "ScopedDebugPoints.h"
#include "ThreadHold.h"

namespace config_test {
namespace {

using Config::ConfigKeyValueHelper;

class ConfigManagerRemoteTest : public ManagerFixture {
 protected:
  void Observe() { CallExternal(0, manager_, &ManagerProbe::ObserveAllSettings); }
  void Register(const std::string& name) { CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, name); }
  void RegisterObserver(const std::string& observer, const std::string& target) {
    CallExternal(0, manager_, &ConfigManagerBase::RegisterObserver, observer, target);
  }
  void Remote(MetaStoreObserver::MetaStoreTransaction transaction) {
    CallExternal(0, manager_, &MetaStoreObserver::OnRemoteUpdates, std::move(transaction));
  }
  void Announce(const SettingList& settings) { CallExternal(0, manager_, &ManagerProbe::Announce, settings); }

  // Stops the manager while the store holds a login's registration, which it
  // answers once the stop has come to its first wait.
  void StopOvertakingALogin() {
    static const std::shared_ptr<ThreadHold> hold = ThreadHold::Register("HoldConfigObserverRegistration");
    const std::shared_future<void> reached = hold->Begin();
    const ScopedAction release([] { hold->Release(); });
    ScopedDebugPoints points;
    points.Arm("MemMetaStore.RegisterObserver", hold->GetName(), 1);
    std::future<void> login = MakeExternalCall(0, manager_, &ManagerProbe::ObserveAllSettings);
    ASSERT_EQ(reached.wait_for(test_support::kDeadline), std::future_status::ready);
    manager_->Tell(std::make_unique<StopMessage>(0), nullptr);
    // Refused once the stop has run up to its first wait: whatever it asked
    // the held store queues behind the login's registration.
    EXPECT_THROW(CallExternal(0, manager_, &ManagerProbe::ObserverIds), ActorStoppedException);
    hold->Release();
    ASSERT_TRUE(system_.WaitForActorStopped(manager_, test_support::kDeadline));
    ASSERT_EQ(login.wait_for(test_support::kDeadline), std::future_status::ready);
    EXPECT_NO_THROW(login.get());
  }

  static std::shared_ptr<MetaStoreRemoteUpdate> Put(NodeId node, const Setting& setting) {
    auto update = std::make_shared<MetaStoreRemoteUpdate>();
    update->operation = UpdateOperation::Put;
    update->key = ConfigKeyValueHelper::MakeSettingKey(Encryption::None, node, setting.target, setting.name);
    update->value = setting.value;
    return update;
  }
  static std::shared_ptr<MetaStoreRemoteUpdate> Deleted(const std::string& target, const std::string& name) {
    auto update = std::make_shared<MetaStoreRemoteUpdate>();
    update->operation = UpdateOperation::Delete;
    update->key = ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, target, name);
    return update;
  }
};

TEST_F(ConfigManagerRemoteTest, RemoteChangesAreAnnouncedTargetByTargetInTransactionOrder) {
  MakeDefaultManager();
  Observe();
  MakeConfigurable("DataCache");
  MakeConfigurable("KelsumInit");
  Register("DataCache");
  Register("KelsumInit");
  Remote({Put(0, Setting("KelsumInit.kelsumVersion", uint32_t{9})), Put(0, Setting("DataCache.Size", uint32_t{5})),
          Put(0, Setting("DataCache.Mode", std::string("m"))), Put(0, Setting("DataCache.Size", uint32_t{6}))});
  EXPECT_EQ(
      events_->Events(),
      (std::vector<std::string>{"DataCache applies [DataCache.Size: 5, DataCache.Mode: m, DataCache.Size: 6]",
                                "remote change DataCache [DataCache.Size: 5, DataCache.Mode: m, DataCache.Size: 6]",
                                "KelsumInit applies [KelsumInit.kelsumVersion: 9]",
                                "remote change KelsumInit [KelsumInit.kelsumVersion: 9]"}));
}

TEST_F(ConfigManagerRemoteTest, UpdatesOfOtherKeysAndNodesAnnounceNothing) {
  MakeDefaultManager();
  Observe();
  MakeConfigurable("DataCache");
  Register("DataCache");
  auto foreign = std::make_shared<MetaStoreRemoteUpdate>();
  foreign->key = MakeTuple("not a setting key");
  foreign->value = MakeTuple("x");
  auto malformed = std::make_shared<MetaStoreRemoteUpdate>();
  malformed->key = Tuple(ConstTuple(std::string("\x02\x07\x63", 3)));
  auto unknown = Put(0, Setting("Gone.Away", uint32_t{1}));
  auto badKind = Put(0, Setting("DataCache.Size", uint32_t{1}));
  badKind->key.Set(1, TupleElement(uint8_t{9}));
  auto noValue = Put(0, Setting("DataCache.Size", uint32_t{1}));
  noValue->value.reset();
  ResetLog();
  Remote({foreign, malformed, Put(5, Setting("DataCache.Size", uint32_t{1})), unknown, badKind, noValue, nullptr});
  EXPECT_TRUE(events_->Events().empty());
  const std::vector<std::string> lines = ManagerLines();
  EXPECT_EQ(Containing(lines, "Unknown config: (7, 4, 0, \"Gone\", \"Away\")").size(), 1u);
  EXPECT_EQ(Containing(lines, "Invalid config: (7, 9, 0, \"DataCache\", \"Size\") Invalid config scope 9").size(),
            1u);
  Setting out;
  EXPECT_FALSE(
      CallExternal(0, manager_, &ManagerProbe::Decode, Put(5, Setting("DataCache.Size", uint32_t{1})), &out));
}

TEST_F(ConfigManagerRemoteTest, AValueEqualToTheCurrentOneIsStillAnnounced) {
  MakeDefaultManager();
  Observe();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  events_->Clear();
  Remote({Put(0, Setting("DataCache.Size", uint32_t{5}))});
  EXPECT_EQ(events_->Matching("DataCache"), std::vector<std::string>{"DataCache applies [DataCache.Size: 5]"});
}

TEST_F(ConfigManagerRemoteTest, ADeletedGlobalValueIsAnnouncedAsItsFallback) {
  MakeDefaultManager();
  Observe();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetLocal({Setting("DataCache.Mode", std::string("mine"))});
  events_->Clear();
  Remote({Deleted("DataCache", "Size"), Deleted("DataCache", "Mode")});
  EXPECT_EQ(events_->Matching("DataCache"),
            std::vector<std::string>{"DataCache applies [DataCache.Size: 100, DataCache.Mode: mine]"});
}

TEST_F(ConfigManagerRemoteTest, WithoutObserverRegistrationNothingIsAnnounced) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  Remote({Put(0, Setting("DataCache.Size", uint32_t{5}))});
  EXPECT_TRUE(events_->Events().empty());
  Setting out;
  EXPECT_TRUE(
      CallExternal(0, manager_, &ManagerProbe::Decode, Put(0, Setting("DataCache.Size", uint32_t{5})), &out));
  EXPECT_EQ(out.GetUInt32(), 5u);
}

TEST_F(ConfigManagerRemoteTest, ATargetWithoutActorIsSkippedSilently) {
  MakeDefaultManager();
  Observe();
  Register("DataCache");
  Remote({Put(0, Setting("DataCache.Size", uint32_t{5}))});
  EXPECT_EQ(events_->Events(), std::vector<std::string>{"remote change DataCache [DataCache.Size: 5]"});
}

TEST_F(ConfigManagerRemoteTest, LegacyParametersOfOldKelsumsAreAnnouncedToo) {
  ManagerSetup setup;
  setup.version = KelsumVersion(1);
  MakeManager(setup);
  Observe();
  MakeConfigurable("KelsumConfig");
  Register("KelsumConfig");
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->key = MakeLegacyConfigKey(TestKelsumUuid(), "dataLimit");
  update->value = BasicTypesKvHelper::Create(KelsumVersion(1))->EncodeUInt64(1000);
  Remote({update});
  EXPECT_EQ(events_->Matching("KelsumConfig"),
            std::vector<std::string>{"KelsumConfig applies [KelsumConfig.dataLimit: 1000]"});
}

TEST_F(ConfigManagerRemoteTest, StoppingEndsEveryObserverRegistration) {
  MakeDefaultManager();
  Observe();
  Observe();
  const std::vector<uint32_t> ids = CallExternal(0, manager_, &ManagerProbe::ObserverIds);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(store_->ObserverCount(), 2u);
  system_.StopActor(manager_, std::chrono::seconds(10));
  EXPECT_EQ(store_->Deregistered(), ids);
  EXPECT_EQ(store_->ObserverCount(), 0u);

  ManagerSetup quiet;
  quiet.name = "Quiet";
  MakeManager(quiet);
  system_.StopActor(manager_, std::chrono::seconds(10));
  EXPECT_EQ(store_->Deregistered(), ids);
}

// A login whose registration was under way when the stop came resumes in
// the stop's waits: its registration ends with the others, and the stop's
// walk of the ids never meets the login adding its own.
TEST_F(ConfigManagerRemoteTest, AStopTakesBackTheRegistrationOfALoginItOvertook) {
  MakeDefaultManager();
  Observe();
  Observe();
  StopOvertakingALogin();
  EXPECT_EQ(store_->Deregistered(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(store_->ObserverCount(), 0u);
}

// With nothing registered yet the stop has no wait of its own: it waits for
// the login's registration, which would otherwise be answered to a stopped
// manager and stay.
TEST_F(ConfigManagerRemoteTest, AStopWaitsForTheRegistrationOfALoginUnderWay) {
  MakeDefaultManager();
  StopOvertakingALogin();
  EXPECT_EQ(store_->Deregistered(), std::vector<uint32_t>{1});
  EXPECT_EQ(store_->ObserverCount(), 0u);
}

TEST_F(ConfigManagerRemoteTest, AManagerStopsEvenWhenTheMetaStoreIsGone) {
  MakeDefaultManager();
  Observe();
  system_.StopActor(metaStore_, std::chrono::seconds(10));
  ResetLog();
  system_.StopActor(manager_, std::chrono::seconds(10));
  EXPECT_EQ(Containing(ManagerLines(), "Failed to deregister config observer 1").size(), 1u);
}

TEST_F(ConfigManagerRemoteTest, TheObserverFilterAcceptsExactlyTheSettingKeys) {
  MakeDefaultManager();
  Observe();
  MetaStoreObservable::KeyFilter filter;
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    ASSERT_EQ(store_->observers.size(), 1u);
    filter = store_->observers.begin()->second;
  }
  EXPECT_TRUE(filter(ConfigKeyValueHelper::MakeSettingKey(Encryption::Client, 3, "T", "N")));
  EXPECT_TRUE(filter(ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "System", "N")));
  EXPECT_FALSE(filter(MakeLegacyConfigKey(TestKelsumUuid(), "commonConfigKey")));
  Tuple later;
  later.Append(TupleElement(uint8_t{8}));
  EXPECT_FALSE(filter(later));
}

// -- The per-target announcement ---------------------------------------------------------

TEST_F(ConfigManagerRemoteTest, ObserversHearOfTargetsNoComponentRegistered) {
  MakeDefaultManager();
  MakeObserver("Watcher");
  RegisterObserver("Watcher", "Lonely");
  Announce({Setting("Lonely.x", uint32_t{1})});
  EXPECT_EQ(events_->Events(), std::vector<std::string>{"Watcher observes [Lonely.x: 1]"});
}

TEST_F(ConfigManagerRemoteTest, SystemSettingsGoToEveryComponentUntilOneFails) {
  MakeDefaultManager();
  auto failing = std::make_shared<ComponentState>();
  failing->failApply = true;
  MakeConfigurable("A");
  MakeConfigurable("B", failing);
  MakeConfigurable("C");
  for (const char* name : {"C", "System", "A", "B"}) {
    Register(name);
  }
  ResetLog();
  Announce({Setting("System.LogLevel", std::string("debug"))});
  EXPECT_EQ(events_->Events(),
            (std::vector<std::string>{"A applies [System.LogLevel: debug]", "B applies [System.LogLevel: debug]"}));
  const std::vector<std::string> lines = ManagerLines();
  EXPECT_EQ(Containing(lines, "raised unexpected exception on reconfigure").size(), 1u);
  EXPECT_EQ(Containing(lines, "System raised unexpected exception on reconfigure: *** ").size(), 1u);
}

TEST_F(ConfigManagerRemoteTest, SystemSettingsReachNobodyUnlessSystemIsRegistered) {
  MakeDefaultManager();
  MakeConfigurable("A");
  Register("A");
  Announce({Setting("System.LogLevel", std::string("debug"))});
  EXPECT_TRUE(events_->Events().empty());
}

TEST_F(ConfigManagerRemoteTest, AFailingObserverDoesNotStopTheNext) {
  MakeDefaultManager();
  MakeObserver("First", true);
  MakeObserver("Second");
  RegisterObserver("First", "DataCache");
  RegisterObserver("Second", "DataCache");
  RegisterObserver("Second", "DataCache");
  ResetLog();
  Announce({Setting("DataCache.Size", uint32_t{5})});
  EXPECT_EQ(events_->Events(),
            (std::vector<std::string>{"First observes [DataCache.Size: 5]", "Second observes [DataCache.Size: 5]",
                                      "Second observes [DataCache.Size: 5]"}));
  const std::vector<std::string> warnings =
      Containing(ManagerLines(), "First observer raised unexpected exception on config changed: *** ");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(ConfigManagerRemoteTest, AMixedListIsAnnouncedTargetByTargetInByteOrder) {
  MakeDefaultManager();
  MakeObserver("ObsA");
  MakeObserver("Obsb");
  RegisterObserver("Obsb", "b");
  RegisterObserver("ObsA", "A");
  Announce({Setting("b.x", uint32_t{1}), Setting("A.y", uint32_t{2}), Setting("b.z", uint32_t{3})});
  EXPECT_EQ(events_->Events(),
            (std::vector<std::string>{"ObsA observes [A.y: 2]", "Obsb observes [b.x: 1, b.z: 3]"}));
}

TEST_F(ConfigManagerRemoteTest, TheConfigurableIsToldBeforeTheObservers) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  MakeObserver("Watcher");
  RegisterObserver("Watcher", "DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"DataCache applies [DataCache.Size: 5]",
                                                         "Watcher observes [DataCache.Size: 5]"}));
}

}  // namespace
}  // namespace config_test
