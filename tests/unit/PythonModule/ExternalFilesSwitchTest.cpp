// The switch of external files as the data-stores manager reads it: from the
// actor "ClientConfigManager" of the client's actor system, the setting in
// force of "FileSystem"/"ExternalFilesEnabled" as the hub's side stores it
// (the kelsum's own definition: 0 unset, 1 enabled, 2 disabled again).
#include <gtest/gtest.h>

#include <cstdint>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManagerTestSupport.h"
#include "KelsumInit/KelsumSettings.h"
#include "Python/PythonDataStoresManager.h"
#include "ThrownBy.h"

namespace {

using PythonModule::PythonDataStoresManager;

class ExternalFilesSwitchTest : public config_test::ManagerFixture {};

TEST_F(ExternalFilesSwitchTest, OnlyTheValueOneSwitchesExternalFilesOn) {
  PythonDataStoresManager manager(&system_, 0, ActorRef());
  EXPECT_FALSE(manager.IsExternalFilesEnabled()) << "no configuration manager";

  ManagerSetup setup;
  setup.options.serverSide = true;
  setup.nodeId = 0;
  setup.definitions = Config::GetExternalFilesSettings();
  const ActorRef config = MakeManager(setup);
  EXPECT_FALSE(manager.IsExternalFilesEnabled()) << "unset: the default 0";
  for (const auto& [value, enabled] : {std::pair{1u, true}, std::pair{2u, false}, std::pair{0u, false}}) {
    SCOPED_TRACE(value);
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{value})});
    EXPECT_EQ(manager.IsExternalFilesEnabled(), enabled);
  }
}

TEST_F(ExternalFilesSwitchTest, WithoutALockingProxyTheLockIsRefusedBeforeAnythingIsSent) {
  const PythonDataStoresManager manager(&system_, 3, ActorRef());
  EXPECT_EQ(WrappedMessageOf<InitException>([&] { manager.LockDataStoresRange(); }), "Initialization error.");
  EXPECT_EQ(WrappedMessageOf<InitException>([&] {
              manager.UnlockDataStoresRange({3, 1});
            }),
            "Initialization error.");
  // The records are the global key store's, which this system lacks.
  EXPECT_EQ(WrappedMessageOf<InitException>([&] { manager.List(); }), "Initialization error.");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { manager.GetLinkedFilesById({}, 1); }),
            "GetLinkedFilesById is not supported on the client");
}

}  // namespace
