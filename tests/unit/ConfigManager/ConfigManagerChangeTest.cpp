// Registration of components, and setting and deleting settings: the checks,
// the change test, the configuration lock, the write and the announcement.
#include <gtest/gtest.h>

#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/Settings/SettingExceptions.h"
#include "ConfigManagerTestSupport.h"
#include "ThrownBy.h"

namespace config_test {
namespace {

class ConfigManagerChangeTest : public ManagerFixture {
 protected:
  /// A manager of node 5 that has been handed the locking service.
  void MakeLockedManager(ManagerSetup setup = ManagerSetup()) {
    setup.withLocking = true;
    MakeManager(setup);
  }
  void Register(const std::string& name) { CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, name); }
};

// -- Registration ------------------------------------------------------------------------------

TEST_F(ConfigManagerChangeTest, AComponentRegistersOnceAndHearsOfItsChanges) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  EXPECT_EQ(Text(CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, std::string("DataCache"))),
            "[DataCache.Mode: auto, DataCache.Size: 100, System.LogLevel: info]");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { Register("DataCache"); }),
            "Configurable actor or target already registered: DataCache");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { Register(""); }), "Empty actor/target name");
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  EXPECT_EQ(events_->Matching("DataCache"), std::vector<std::string>{"DataCache applies [DataCache.Size: 5]"});
}

TEST_F(ConfigManagerChangeTest, OneActorMayServeSeveralTargets) {
  MakeDefaultManager();
  MakeConfigurable("Front");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
              CallExternal(0, manager_, &ConfigManagerBase::RegisterActorForTargets, std::string(),
                           std::vector<std::string>{"DataCache"});
            }),
            "Empty actor name");
  const SettingList settings =
      CallExternal(0, manager_, &ConfigManagerBase::RegisterActorForTargets, std::string("Front"),
                   std::vector<std::string>{"DataCache", "KelsumInit"});
  EXPECT_EQ(Text(settings),
            "[DataCache.Mode: auto, DataCache.Size: 100, System.LogLevel: info, "
            "KelsumInit.encryptionMode: none, KelsumInit.kelsumVersion: 7, System.LogLevel: info]");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] {
              CallExternal(0, manager_, &ConfigManagerBase::RegisterActorForTargets, std::string("Other"),
                           std::vector<std::string>{"DataCache"});
            }),
            "Configurable actor or target already registered: DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  SetGlobal({Setting("KelsumInit.kelsumVersion", uint32_t{9})});
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"Front applies [DataCache.Size: 5]",
                                                         "Front applies [KelsumInit.kelsumVersion: 9]"}));
}

TEST_F(ConfigManagerChangeTest, AnObserverRegistersForATarget) {
  ManagerSetup setup;
  setup.definitions = {Definition("DataCache", "Size", TupleElement(uint32_t{1}), Encryption::None, kBoth)};
  MakeManager(setup);
  EXPECT_EQ(Text(CallExternal(0, manager_, &ConfigManagerBase::RegisterObserver, std::string("Watcher"),
                              std::string("DataCache"))),
            "[DataCache.Size: 1]");
  EXPECT_TRUE(
      CallExternal(0, manager_, &ConfigManagerBase::RegisterObserver, std::string("Watcher"), std::string("Empty"))
          .empty());
}

// -- Setting settings --------------------------------------------------------------------------

TEST_F(ConfigManagerChangeTest, AGlobalChangeIsStoredInOneBatchLoggedAndAnnounced) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  ResetLog();
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("auto"))});
  EXPECT_EQ(store_->Commits(), std::vector<size_t>{2});
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "5");
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::GlobalOnly), "auto");
  EXPECT_EQ(Containing(ManagerLines(), "New config stored"),
            std::vector<std::string>{"New config stored (node=0):[DataCache.Size: 5, DataCache.Mode: auto]"});
  EXPECT_EQ(events_->Events(), std::vector<std::string>{"DataCache applies [DataCache.Size: 5]"});
}

TEST_F(ConfigManagerChangeTest, ValuesEqualToTheStoredOnesChangeNothing) {
  MakeLockedManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  SetLocal({Setting("DataCache.Mode", std::string("x"))});
  events_->Clear();
  ResetLog();
  const size_t lockRequests = locks_->Requests().size();
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  SetLocal({Setting("DataCache.Mode", std::string("x"))});
  EXPECT_EQ(store_->Commits().size(), 1u);
  EXPECT_EQ(locks_->Requests().size(), lockRequests);
  EXPECT_TRUE(events_->Events().empty());
  EXPECT_TRUE(Containing(ManagerLines(), "New config stored").empty());
}

TEST_F(ConfigManagerChangeTest, ARefusedValueChangesNothing) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{7})});
  events_->Clear();
  const struct {
    Setting bad;
    const char* message;
    const char* key;
  } cases[] = {
      {Setting("DataCache.Size", uint32_t{5000}), "Invalid value! Setting validation failed.",
       "Setting.Validation.Generic"},
      {Setting("DataCache.Size", std::string("abc")), "Invalid value! Numeric conversion failed for 'abc'.",
       "Setting.Validation.NonNumericValue"},
      {Setting("DataCache.Size", std::string("-1")), "Invalid value! Negative values are not supported.",
       "Setting.Validation.NegativeValue"},
  };
  for (const auto& c : cases) {
    for (const bool global : {true, false}) {
      try {
        const SettingList list = {Setting("DataCache.Mode", std::string("fine")), c.bad};
        global ? SetGlobal(list) : SetLocal(list);
        ADD_FAILURE() << "no exception for " << c.bad;
      } catch (const SettingValidationFailedException& e) {
        EXPECT_STREQ(GetOriginalExceptionMessage(e), c.message);
        EXPECT_EQ(e.errorKey, c.key);
        EXPECT_EQ(e.target + "." + e.name, "DataCache.Size");
      }
    }
  }
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { SetGlobal({Setting("DataCache.Nope", uint32_t{1})}); }),
            "Invalid key DataCache.Nope");
  EXPECT_EQ(store_->Commits().size(), 1u);
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::Effective), "7");
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::Effective), "auto");
  EXPECT_TRUE(events_->Events().empty());
}

TEST_F(ConfigManagerChangeTest, TheSideAndTheLocalityOfEachSettingAreChecked) {
  MakeDefaultManager();
  const struct {
    bool global;
    Setting setting;
    const char* message;
  } cases[] = {
      {false, Setting("Net.Password", std::string("p")), "The setting Net.Password cannot be set locally."},
      {false, Setting("Net.Token", std::string("t")), "The setting Net.Token cannot be set locally."},
      {false, Setting("Net.HubLimit", uint64_t{1}), "Trying to set hub only setting from a client."},
      {true, Setting("Net.HubLimit", uint64_t{1}), "Trying to set hub only setting from a client."},
      {false, Setting("Net.GlobalOnly", uint32_t{1}),
       "Trying to set global only setting locally. Use --global option."},
      {true, Setting("Net.LocalOnly", uint32_t{1}),
       "Trying to set local only setting globally. Do not use --global option."},
  };
  for (const auto& c : cases) {
    const SettingList list = {Setting("DataCache.Size", uint32_t{9}), c.setting};
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { c.global ? SetGlobal(list) : SetLocal(list); }), c.message);
  }
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
              DeleteLocal({"DataCache.Size", "Net.HubLimit"});
            }),
            "Trying to delete hub only setting from a client.");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { DeleteGlobal({"Net.HubLimit"}); }),
            "Trying to delete hub only setting from a client.");
  EXPECT_EQ(store_->BatchesCreated(), 0);
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::LocalOnly), "<none>");
}

TEST_F(ConfigManagerChangeTest, TheHubSideMaySetHubOnlySettingsButNotClientOnes) {
  ManagerSetup setup;
  setup.options.serverSide = true;
  setup.nodeId = 0;
  MakeManager(setup);
  SetGlobal({Setting("Net.HubLimit", uint64_t{10})});
  EXPECT_EQ(ValueOf("Net", "HubLimit", Scope::GlobalOnly), "10");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { SetGlobal({Setting("Net.UserSecret", std::string("x"))}); }),
            "Unsupported setting encryption!");
  DeleteGlobal({"Net.HubLimit"});
  EXPECT_EQ(ValueOf("Net", "HubLimit", Scope::GlobalOnly), "<none>");
}

TEST_F(ConfigManagerChangeTest, ALocalChangeIsLoggedWithItsNodeAndTakesNoLock) {
  ManagerSetup setup;
  setup.nodeId = 7;
  MakeLockedManager(setup);
  ResetLog();
  SetLocal({Setting("DataCache.Size", uint32_t{9})});
  EXPECT_EQ(Containing(ManagerLines(), "New config stored"),
            std::vector<std::string>{"New config stored (node=7):[DataCache.Size: 9]"});
  EXPECT_TRUE(locks_->Requests().empty());
  EXPECT_EQ(store_->BatchesCreated(), 0);
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::LocalOnly), "9");
}

TEST_F(ConfigManagerChangeTest, AGlobalChangeHoldsTheConfigLockOfTheGlobalRanges) {
  MakeLockedManager();
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  const std::vector<KeyRangeLocking::LockParams> requests = locks_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].waitTime, 30);
  EXPECT_EQ(requests[0].timeout, 120);
  const Encryption kinds[] = {Encryption::Client, Encryption::Common, Encryption::None};
  ASSERT_EQ(requests[0].ranges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const KeyRangeLocking::LockRangeParams& range = requests[0].ranges[i];
    const MutableBufferPair expected = Config::ConfigKeyValueHelper::NodeRange(kinds[i], 0);
    EXPECT_EQ(range.owner, KeyRangeLocking::LockOwner::ForNode(5));
    EXPECT_EQ(range.lockType, KeyRangeLocking::LockType::Exclusive);
    EXPECT_EQ(range.retentionTime, 60u);
    EXPECT_EQ(ConstTuple::Compare(ConstTuple(range.start.GetRange()), ConstTuple(expected.first.GetRange()), true),
              0);
    EXPECT_EQ(ConstTuple::Compare(ConstTuple(range.end.GetRange()), ConstTuple(expected.second.GetRange()), true),
              0);
  }
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"lock granted", "unlock"}));
  EXPECT_EQ(locks_->Priorities(), (std::vector<MessagePriority>{5, 5}));
  EXPECT_EQ(locks_->Held(), 0u);
}

TEST_F(ConfigManagerChangeTest, ARefusedConfigLockStoresNothing) {
  MakeLockedManager();
  locks_->SetRefuse(true);
  EXPECT_EQ(MessageOf<LockingException>([&] { SetGlobal({Setting("DataCache.Size", uint32_t{5})}); }),
            "Failed to lock the config range!");
  EXPECT_EQ(MessageOf<LockingException>([&] { DeleteGlobal({"DataCache.Size"}); }),
            "Failed to lock the config range!");
  EXPECT_EQ(store_->BatchesCreated(), 0);
  EXPECT_EQ(events_->Matching("unlock").size(), 0u);
}

TEST_F(ConfigManagerChangeTest, AFailedCommitStoresNoneOfTheListAndReleasesTheLock) {
  MakeLockedManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  store_->FailNextCommit();
  EXPECT_EQ(MessageOf<IoException>([&] {
              SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("m"))});
            }),
            "Commit failed");
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_EQ(locks_->Held(), 0u);
  EXPECT_EQ(events_->Events(), (std::vector<std::string>{"lock granted", "unlock"}));
}

TEST_F(ConfigManagerChangeTest, AValueThatCannotBeProtectedAbortsTheWholeList) {
  MakeLockedManager();
  locks_->SetRefuseSingleRange(true);
  EXPECT_EQ(MessageOf<LockingException>([&] {
              SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("Net.Password", std::string("p"))});
            }),
            "Failed to lock the common config key!");
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(store_->Commits().empty());
  EXPECT_EQ(locks_->Held(), 0u);
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::Effective), "100");
}

TEST_F(ConfigManagerChangeTest, AFailingComponentKeepsTheChangeAndTheLockIsReleased) {
  MakeLockedManager();
  auto state = std::make_shared<ComponentState>();
  state->failApply = true;
  MakeConfigurable("DataCache", state);
  Register("DataCache");
  ResetLog();
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "5");
  EXPECT_EQ(locks_->Held(), 0u);
  const std::vector<std::string> lines = ManagerLines();
  EXPECT_EQ(Containing(lines, "DataCache raised unexpected exception on reconfigure: *** ").size(), 1u);
  // The detailed text of the failure follows on the lines after the first.
  EXPECT_FALSE(Containing(lines, "DataCache cannot apply").empty());
}

TEST_F(ConfigManagerChangeTest, TheWholeListIsStoredButOnlyChangedValuesAreAnnounced) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("x"))});
  events_->Clear();
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("y"))});
  EXPECT_EQ(store_->Commits(), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(events_->Events(), std::vector<std::string>{"DataCache applies [DataCache.Mode: y]"});

  events_->Clear();
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("y")),
             Setting("System.LogLevel", std::string("info"))});
  EXPECT_EQ(store_->Commits(), (std::vector<size_t>{2, 2, 3})) << "never stored counts as changed";
  EXPECT_TRUE(events_->Events().empty()) << "but its value in force did not change";
}

TEST_F(ConfigManagerChangeTest, EmptyListsChangeNothing) {
  MakeLockedManager();
  SetLocal({});
  SetGlobal({});
  DeleteLocal({});
  DeleteGlobal({});
  EXPECT_EQ(store_->BatchesCreated(), 0);
  EXPECT_TRUE(locks_->Requests().empty());
}

TEST_F(ConfigManagerChangeTest, ChangeTestLooksAtTheStoredValueOfTheNodeOnly) {
  MakeDefaultManager();
  auto changed = [&](NodeId node, const Setting& setting) {
    return CallExternal(0, manager_, &ManagerProbe::IsChangedAt, node, setting);
  };
  EXPECT_TRUE(changed(0, Setting("DataCache.Size", uint32_t{100}))) << "equal to the default";
  SetGlobal({Setting("DataCache.Size", uint32_t{5})});
  EXPECT_FALSE(changed(0, Setting("DataCache.Size", uint32_t{5})));
  EXPECT_TRUE(changed(0, Setting("DataCache.Size", uint64_t{5}))) << "another value type";
  EXPECT_TRUE(changed(5, Setting("DataCache.Size", uint32_t{5})));
  EXPECT_TRUE(changed(0, Setting("No.Such", uint32_t{5}))) << "failures count as changes";
}

TEST_F(ConfigManagerChangeTest, StoringThreeSettingsIsOneBatchOfThreePuts) {
  MakeDefaultManager();
  CallExternal(0, manager_, &ManagerProbe::Store, NodeId{0},
               SettingList{Setting("DataCache.Size", uint32_t{1}), Setting("DataCache.Mode", std::string("a")),
                           Setting("System.LogLevel", std::string("b"))});
  EXPECT_EQ(store_->BatchesCreated(), 1);
  EXPECT_EQ(store_->Commits(), std::vector<size_t>{3});
  EXPECT_EQ(Text(TargetSettings("DataCache")), "[DataCache.Mode: a, DataCache.Size: 1, System.LogLevel: b]");
}

// -- Deleting settings ------------------------------------------------------------------------

TEST_F(ConfigManagerChangeTest, DeletingGlobalValuesAnnouncesWhatTakesTheirPlace) {
  MakeLockedManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("DataCache.Mode", std::string("x"))});
  events_->Clear();
  ResetLog();
  DeleteGlobal({"DataCache.Size", "datacache.mode"});
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(Containing(ManagerLines(), "Config settings deleted"),
            std::vector<std::string>{"Config settings deleted: DataCache.Size, datacache.mode"});
  EXPECT_EQ(events_->Events(),
            (std::vector<std::string>{"lock granted",
                                      "DataCache applies [DataCache.Size: 100, DataCache.Mode: auto]", "unlock"}));
  EXPECT_EQ(store_->Commits().back(), 2u);
}

TEST_F(ConfigManagerChangeTest, DeletingAValueThatChangesNothingInForceAnnouncesNothing) {
  MakeDefaultManager();
  MakeConfigurable("DataCache");
  Register("DataCache");
  SetGlobal({Setting("DataCache.Size", uint32_t{100}), Setting("DataCache.Mode", std::string("g"))});
  SetLocal({Setting("DataCache.Mode", std::string("l"))});
  events_->Clear();
  DeleteGlobal({"DataCache.Size", "DataCache.Mode"});
  EXPECT_TRUE(events_->Events().empty());
  DeleteLocal({"DataCache.Mode"});
  EXPECT_EQ(events_->Events(), std::vector<std::string>{"DataCache applies [DataCache.Mode: auto]"});
}

TEST_F(ConfigManagerChangeTest, AFailedDeletionDeletesNothingAndReleasesTheLock) {
  MakeLockedManager();
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("Net.GlobalOnly", uint32_t{3})});
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] {
              DeleteGlobal({"DataCache.Size", "Unknown.name"});
            }),
            "Invalid key Unknown.name");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { DeleteLocal({"Net.GlobalOnly"}); }),
            "The setting Net.GlobalOnly has a mismatched locality");
  store_->FailNextCommit();
  EXPECT_EQ(MessageOf<IoException>([&] { DeleteGlobal({"DataCache.Size"}); }), "Commit failed");
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "5");
  EXPECT_EQ(ValueOf("Net", "GlobalOnly", Scope::GlobalOnly), "3");
  EXPECT_EQ(locks_->Held(), 0u);
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { DeleteGlobal({"Net.LocalOnly"}); }),
            "The setting Net.LocalOnly has a mismatched locality");
  EXPECT_EQ(locks_->Held(), 0u);
}

// -- Legacy settings -----------------------------------------------------------------------------

TEST_F(ConfigManagerChangeTest, LegacySettingsAreStoredAsParametersAndAnnouncedAsGiven) {
  ManagerSetup setup;
  setup.version = KelsumVersion(1);
  MakeLockedManager(setup);
  MakeConfigurable("KelsumConfig");
  Register("KelsumConfig");
  ResetLog();
  SetGlobal({Setting("KelsumConfig.storageClass", std::string("STANDARD"))});
  EXPECT_TRUE(store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), "storageClass")));
  EXPECT_EQ(events_->Events(),
            std::vector<std::string>{"KelsumConfig applies [KelsumConfig.storageClass: STANDARD]"});
  EXPECT_TRUE(locks_->Requests().empty());
  EXPECT_TRUE(Containing(ManagerLines(), "New config stored").empty());

  events_->Clear();
  DeleteGlobal({"KelsumConfig.storageClass"});
  EXPECT_FALSE(store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), "storageClass")));
  EXPECT_TRUE(events_->Events().empty()) << "the value in force is still the default";

  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { SetLocal({Setting("KelsumConfig.storageClass", std::string("X"))}); }),
            "Trying to set global only setting locally. Use --global option.");
  ManagerSetup later;
  later.name = "Later";
  MakeManager(later);
  SetGlobal({Setting("KelsumConfig.storageClass", std::string("COLD"))});
  EXPECT_TRUE(StoredGlobal(Encryption::None, "KelsumConfig", "storageClass"));
}

}  // namespace
}  // namespace config_test
