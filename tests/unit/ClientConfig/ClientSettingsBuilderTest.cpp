#include "ConfigManager/Client/ClientSettingsBuilder.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ConfigManager/Client/ClientSettingGroups.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "unit/ClientConfig/ClientConfigTestSupport.h"

namespace Config {
namespace {

using Group = ClientSettingGroup;

// Stand-ins for the groups of other components: the target and the number of
// definitions of each, a few with the names the builder's users look for.
struct FakeGroupShape {
  std::string target;
  std::vector<std::string> names;
};

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    names.push_back(prefix + std::to_string(i));
  }
  return names;
}

FakeGroupShape ShapeOf(Group group) {
  switch (group) {
    case Group::KelsumInit:
      return {"KelsumInit", Numbered("Init", 8)};
    case Group::KelsumConfig:
      return {"KelsumConfig", Numbered("Config", 17)};
    case Group::RemoteRekey:
      return {"RemoteRekey", Numbered("Rekey", 4)};
    case Group::Compression:
      return {"Compressor", Numbered("Compress", 5)};
    case Group::CryptoStore:
      return {"CryptoStore", Numbered("Crypto", 4)};
    case Group::DataCache:
      return {"DataCache", Numbered("Cache", 11)};
    case Group::FileLockingGC:
      return {"FileLockingGC", Numbered("Gc", 1)};
    case Group::RemoteKeystore:
      return {"RemoteKeystore", Numbered("Remote", 1)};
    case Group::MetaStoreCache:
      return {"MetaStore", Numbered("Cache", 7)};
    case Group::MetaStoreSynchronizer:
      return {"MetaStore", Numbered("Sync", 2)};
    case Group::FileStore:
      return {"FileStore", Numbered("Memory", 2)};
    case Group::FileStoreStuckState:
      return {"FileStore", {"StuckStateInterval"}};
    case Group::ClientObjectStore:
      return {"ObjectScheduler", Numbered("Scheduler", 11)};
    case Group::SnapshotScheduler:
      return {"SnapshotScheduler", Numbered("Schedule", 1)};
    case Group::Audit:
      return {"Audit", {"FsEvents"}};
    case Group::ObjectStoreCredentialsV6:
      return {"KelsumConfig", Numbered("CredentialV6_", 4)};
    case Group::Sso:
      return {"Sso", {"Provider", "S2", "S3", "S4", "S5", "S6", "S7"}};
    case Group::PasswordComplexity:
      return {"PasswordComplexity", Numbered("Rule", 5)};
    case Group::ObjectStoreCredentials:
      return {"KelsumConfig", Numbered("Credential", 4)};
    case Group::WebService:
      return {"WebService", {"Url"}};
    case Group::Trevane:
      return {"Trevane", {"Location"}};
    case Group::ExternalFiles:
      return {"FileSystem", {"ExternalFilesEnabled"}};
  }
  return {};
}

template <Group group>
const SettingDefinitionList& FakeGroup() {
  static const SettingDefinitionList list = [] {
    FakeGroupShape shape = ShapeOf(group);
    SettingDefinitionList definitions;
    for (const std::string& name : shape.names) {
      definitions.emplace_back(shape.target, name, TupleElement(uint32_t{0}), SettingDefinition::Effect::Immediate,
                               SettingDefinition::Edit::Yes, 0, "fake", "fake");
    }
    return definitions;
  }();
  return list;
}

template <size_t... I>
void RegisterAllFakes(std::index_sequence<I...>) {
  (RegisterClientSettingGroup(static_cast<Group>(I), &FakeGroup<static_cast<Group>(I)>), ...);
}

size_t FakeCount(std::initializer_list<Group> groups) {
  size_t count = 0;
  for (Group group : groups) {
    count += ShapeOf(group).names.size();
  }
  return count;
}

const SettingDefinitionList& ThrowingGroup() { ORVIK_THROW(InvalidStateException("group failed")); }

class ClientSettingsBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAllFakes(std::make_index_sequence<kClientSettingGroupCount>()); }
  void TearDown() override { SetUp(); }
};

TEST_F(ClientSettingsBuilderTest, ConstructorAddsTheVersionIndependentGroups) {
  ClientSettingsBuilder builder;
  const size_t expected =
      FakeCount({Group::KelsumInit, Group::KelsumConfig, Group::RemoteRekey, Group::Compression, Group::CryptoStore,
                 Group::DataCache, Group::FileLockingGC, Group::RemoteKeystore, Group::MetaStoreCache,
                 Group::MetaStoreSynchronizer, Group::FileStore, Group::FileStoreStuckState,
                 Group::ClientObjectStore, Group::SnapshotScheduler, Group::Audit}) +
      1 /* Snapshots */ + 5 /* FsMigration */;
  EXPECT_EQ(builder.GetDefinitions().size(), expected);
  for (const std::string name :
       {"KelsumInit.Init8", "MetaStore.Cache7", "MetaStore.Sync2", "FileStore.StuckStateInterval", "Audit.FsEvents",
        "Snapshots.Enabled", "FsMigration.Snapshot"}) {
    EXPECT_TRUE(builder.HasDefinition(name)) << name;
  }
  // Nothing of any kelsum version yet.
  EXPECT_FALSE(builder.HasDefinition("FileSystem.RootPoint"));
  EXPECT_FALSE(builder.HasDefinition("External.UpdateNotification"));
}

TEST_F(ClientSettingsBuilderTest, UnregisteredGroupMakesNoBuilder) {
  RegisterClientSettingGroup(Group::DataCache, nullptr);
  const auto caught = ThrownBy<InvalidStateException>([] { ClientSettingsBuilder builder; });
  EXPECT_EQ(caught.message, "Setting group not registered");
  EXPECT_THAT(caught.extras, ::testing::ElementsAre("Config::GetDataCacheSettings"));
}

struct VersionCase {
  uint16_t version;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  size_t added;
};

TEST_F(ClientSettingsBuilderTest, RegistersTheGroupsOfAVersion) {
  const size_t v6 = FakeCount({Group::ObjectStoreCredentialsV6, Group::Sso, Group::PasswordComplexity}) + 22 + 6 + 1;
  const size_t v7 = FakeCount({Group::ObjectStoreCredentials, Group::WebService, Group::Trevane}) + 23 + 6;
  const std::vector<VersionCase> cases = {
      {0,
       {"FileSystem.ForcePathsNfdForm", "Sso.Provider", "External.UpdateNotification", "PasswordComplexity.Rule5",
        "KelsumConfig.CredentialV6_1", "FileSystem.MaxFsSize"},
       {"FileSystem.MountType", "WebService.Url", "Trevane.Location"},
       v6},
      {6,
       {"FileSystem.ForcePathsNfdForm", "Sso.Provider", "External.UpdateNotification"},
       {"FileSystem.MountType", "WebService.Url", "FileSystem.ValidateExtendedAttributes"},
       v6},
      {7,
       {"FileSystem.MountType", "FileSystem.ValidateExtendedAttributes", "WebService.Url", "Trevane.Location",
        "KelsumConfig.Credential4", "FileSystem.FileSystemAccessMode"},
       {"FileSystem.ExternalFilesEnabled", "FileSystem.ForcePathsNfdForm", "Sso.Provider",
        "External.UpdateNotification"},
       v7},
      {8, {"WebService.Url"}, {"FileSystem.ExternalFilesEnabled"}, v7},
      {9, {"FileSystem.ExternalFilesEnabled", "WebService.Url"}, {"Sso.Provider"}, v7 + 1},
      {65535, {"FileSystem.ExternalFilesEnabled", "FileSystem.MountType"}, {}, v7 + 1},
  };
  for (const VersionCase& testCase : cases) {
    SCOPED_TRACE(testCase.version);
    ClientSettingsBuilder builder;
    const size_t before = builder.GetDefinitions().size();
    builder.RegisterDefinitionsForVersion(KelsumVersion(testCase.version));
    EXPECT_EQ(builder.GetDefinitions().size() - before, testCase.added);
    for (const std::string& name : testCase.present) {
      EXPECT_TRUE(builder.HasDefinition(name)) << name;
    }
    for (const std::string& name : testCase.absent) {
      EXPECT_FALSE(builder.HasDefinition(name)) << name;
    }
  }
}

TEST_F(ClientSettingsBuilderTest, LaterVersionOverridesButRemovesNothing) {
  ClientSettingsBuilder builder;
  builder.RegisterDefinitionsForVersion(KelsumVersion::V6);
  EXPECT_EQ(builder.GetDefinition("FileSystem.RootPoint").effect, SettingDefinition::Effect::Immediate);
  EXPECT_EQ(builder.GetDefinition("FileSystem.MaxFsSize").edit, SettingDefinition::Edit::Admin);
  builder.RegisterDefinitionsForVersion(KelsumVersion::V7);
  EXPECT_TRUE(builder.HasDefinition("FileSystem.ForcePathsNfdForm"));
  EXPECT_TRUE(builder.HasDefinition("Sso.Provider"));
  EXPECT_TRUE(builder.HasDefinition("External.UpdateNotification"));
  // Every definition of the current list now carries its current properties.
  for (const SettingDefinition& current : GetFileSystemActorSettings()) {
    SCOPED_TRACE(current.name);
    const SettingDefinition& stored = builder.GetDefinition(current.GetFullName());
    EXPECT_EQ(stored.effect, current.effect);
    EXPECT_EQ(stored.edit, current.edit);
    EXPECT_EQ(stored.category, current.category);
    EXPECT_EQ(stored.encryption, current.encryption);
    EXPECT_EQ(stored.description, current.description);
    EXPECT_EQ(static_cast<bool>(stored.inputParser), static_cast<bool>(current.inputParser));
  }
  EXPECT_EQ(builder.GetDefinition("FileSystem.RootPoint").effect, SettingDefinition::Effect::AfterRestart);
  EXPECT_EQ(builder.GetDefinition("FileSystem.MaxFsSize").edit, SettingDefinition::Edit::No);
}

TEST_F(ClientSettingsBuilderTest, LookupsIgnoreLetterCase) {
  ClientSettingsBuilder builder;
  builder.RegisterDefinitionsForVersion(KelsumVersion::V7);
  const SettingDefinition& definition = builder.GetDefinition("filesystem.rootpoint");
  EXPECT_EQ(definition.target, "FileSystem");
  EXPECT_EQ(definition.name, "RootPoint");
  EXPECT_EQ(&builder.GetDefinition("FileSystem", "ROOTPOINT"), &definition);
  const auto caught = ThrownBy<InvalidKeyException>([&] { builder.GetDefinition("FileSystem.NoSuchSetting"); });
  EXPECT_EQ(caught.message, "Invalid key FileSystem.NoSuchSetting");
}

TEST_F(ClientSettingsBuilderTest, FailedGroupKeepsWhatWasAddedBefore) {
  RegisterClientSettingGroup(Group::WebService, &ThrowingGroup);
  ClientSettingsBuilder builder;
  EXPECT_THROW(builder.RegisterDefinitionsForVersion(KelsumVersion::V7), InvalidStateException);
  EXPECT_TRUE(builder.HasDefinition("FileSystem.MountType"));
  EXPECT_TRUE(builder.HasDefinition("FileSystem.MaxFsSize"));
  EXPECT_FALSE(builder.HasDefinition("Trevane.Location"));
}

TEST(UpdateNotificationSettingsTest, OneClientEncryptedOnOffSetting) {
  const SettingDefinitionList& list = GetUpdateNotificationSettings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(&list, &GetUpdateNotificationSettings());
  const SettingDefinition& definition = list[0];
  EXPECT_EQ(definition.GetFullName(), "External.UpdateNotification");
  EXPECT_EQ(definition.GetType(), TupleElementType::UInt32);
  EXPECT_EQ(definition.defaultValue.Get(0).GetUInt32(), 1u);
  EXPECT_EQ(definition.effect, SettingDefinition::Effect::Immediate);
  EXPECT_EQ(definition.edit, SettingDefinition::Edit::Yes);
  EXPECT_EQ(definition.category, 0);
  EXPECT_EQ(definition.encryption, SettingDefinition::Encryption::Client);
  EXPECT_EQ(definition.localityFlags, 3);
  EXPECT_EQ(definition.description, "Enable or disable notifications for new versions of Orvik.");
  EXPECT_EQ(definition.typeDescription, "0 = disabled, 1 = enabled.");
  EXPECT_FALSE(definition.validator(TupleElement(uint32_t{2})));
  EXPECT_TRUE(definition.validator(TupleElement(uint32_t{0})));
  EXPECT_FALSE(definition.inputParser);
  EXPECT_FALSE(definition.displayFormatter);
}

}  // namespace
}  // namespace Config
