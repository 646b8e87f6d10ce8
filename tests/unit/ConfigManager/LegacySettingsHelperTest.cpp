#include "ConfigManager/LegacySettingsHelper.h"

#include <string>

#include <gtest/gtest.h>

#include "ConfigManager/BasicTypesKvHelper.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/LegacyCryptoHelper.h"
#include "ConfigManagerTestSupport.h"

namespace config_test {
namespace {

using Config::LegacySettingsHelper;

/// A helper of kelsum version `version` over the in-memory metadata store.
struct LegacyRig {
  LegacyRig(const ActorRef& metaStore, uint16_t version)
      : fileSystemConfig(TestKelsumUuid(), metaStore, MakeKeyStackVersion(KelsumVersion(version))),
        crypto(KelsumVersion(version)),
        helper(&fileSystemConfig, &crypto, &builder, KelsumVersion(version)) {}

  Config::ConfigSettingsBuilder builder{TestDefinitions()};
  FileSystemConfig fileSystemConfig;
  Config::LegacyCryptoHelper crypto;
  LegacySettingsHelper helper;
};

class LegacySettingsHelperTest : public ManagerFixture {
 protected:
  SettingDefinition Def(const std::string& fullName) { return v1_.builder.GetDefinition(fullName); }
  std::optional<Tuple> Parameter(const std::string& name) {
    return store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), name));
  }
  std::shared_ptr<MetaStoreRemoteUpdate> Update(UpdateOperation operation, Tuple key, std::optional<Tuple> value) {
    auto update = std::make_shared<MetaStoreRemoteUpdate>();
    update->operation = operation;
    update->key = std::move(key);
    update->value = std::move(value);
    return update;
  }

  LegacyRig v1_{metaStore_, 1};
  LegacyRig v2_{metaStore_, 2};
  std::shared_ptr<TestUserCrypto> user_ = std::make_shared<TestUserCrypto>();
};

TEST_F(LegacySettingsHelperTest, OnlyTheThreeFileSystemTargetsAreFileSystemSettings) {
  EXPECT_TRUE(LegacySettingsHelper::IsFsConfigTarget("KelsumConfig"));
  EXPECT_TRUE(LegacySettingsHelper::IsFsConfigTarget("KelsumInit"));
  EXPECT_TRUE(LegacySettingsHelper::IsFsConfigTarget("ConfigBootstrap"));
  EXPECT_FALSE(LegacySettingsHelper::IsFsConfigTarget("kelsumconfig"));
  EXPECT_FALSE(v1_.helper.IsFsConfigSetting("DataCache", "Size"));
  EXPECT_TRUE(v1_.helper.IsFsConfigSetting("KelsumConfig", "dataLimit"));
  EXPECT_TRUE(v1_.helper.IsLegacySetting("KelsumConfig", "dataLimit"));
  EXPECT_FALSE(v2_.helper.IsLegacySetting("KelsumConfig", "dataLimit"));
  try {
    v1_.helper.IsFsConfigSetting("KelsumConfig", "unknown");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidKeyException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid key KelsumConfig.unknown");
  }
}

TEST_F(LegacySettingsHelperTest, PresenceFlagsExistWhileOnAndReadAsZeroWhenAbsent) {
  const SettingDefinition flag = Def("KelsumConfig.virtualAddressing");
  ASSERT_TRUE(v1_.helper.SetGlobalConfig({flag.CreateSetting(1u)}, nullptr, nullptr));
  EXPECT_TRUE(Parameter("virtualAddressing"));
  Setting out;
  bool found = false;
  ASSERT_TRUE(v1_.helper.GetSetting(flag, nullptr, nullptr, &out, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(out.GetUInt32(), 1u);

  ASSERT_TRUE(v1_.helper.SetGlobalConfig({flag.CreateSetting(0u)}, nullptr, nullptr));
  EXPECT_FALSE(Parameter("virtualAddressing"));
  found = false;
  ASSERT_TRUE(v1_.helper.GetSetting(flag, nullptr, nullptr, &out, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(out.GetUInt32(), 0u);
}

TEST_F(LegacySettingsHelperTest, LimitsAreStoredAsNumbersAndReadBackThroughTheirDecimalText) {
  const SettingDefinition limit = Def("KelsumConfig.dataLimit");
  ASSERT_TRUE(v1_.helper.SetGlobalConfig(
      {limit.CreateSetting(std::string("1000")), limit.CreateSetting(std::string("5"))}, nullptr, nullptr));
  const std::optional<Tuple> stored = Parameter("dataLimit");
  ASSERT_TRUE(stored);
  EXPECT_EQ(BasicTypesKvHelper::Create(KelsumVersion(1))->DecodeUInt64(*stored), 1000u)
      << "the first setting of a name wins";
  Setting out;
  bool found = false;
  ASSERT_TRUE(v1_.helper.GetSetting(limit, nullptr, nullptr, &out, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(out.GetType(), TupleElementType::UInt64);
  EXPECT_EQ(out.GetValueString(), "1000");
  EXPECT_EQ(store_->Commits(), (std::vector<size_t>{1, 0})) << "numbers, then texts";
}

TEST_F(LegacySettingsHelperTest, LegacyProtectedTextIsStoredEncryptedAndReadInTheClear) {
  const SettingDefinition secret = Def("KelsumConfig.secretKey");
  ASSERT_TRUE(v1_.helper.SetGlobalConfig({secret.CreateSetting(std::string("s3cr3t"))}, user_.get(), nullptr));
  const std::optional<Tuple> stored = Parameter("secretKey");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->Data(), stored->DataSize()).find("s3cr3t"), std::string::npos);
  Setting out;
  bool found = false;
  ASSERT_TRUE(v1_.helper.GetSetting(secret, user_.get(), nullptr, &out, &found));
  EXPECT_EQ(out.GetStringValue(), "s3cr3t");
  EXPECT_THROW(v1_.helper.SetGlobalConfig({secret.CreateSetting(std::string("x"))}, nullptr, nullptr),
               AssertionFailedException);
}

TEST_F(LegacySettingsHelperTest, TargetSettingsMixStoredValuesAndDefaults) {
  ASSERT_TRUE(v1_.helper.SetGlobalConfig({Def("KelsumConfig.storageClass").CreateSetting(std::string("COLD")),
                                          Def("KelsumConfig.dataLimit").CreateSetting(std::string("77"))},
                                         nullptr, nullptr));
  SettingList out;
  ASSERT_TRUE(v1_.helper.GetTargetSettings("KelsumConfig", nullptr, nullptr, &out));
  EXPECT_EQ(Text(out),
            "[KelsumConfig.blockSize: 64, KelsumConfig.dataLimit: 77, KelsumConfig.secretKey: , "
            "KelsumConfig.storageClass: COLD, KelsumConfig.virtualAddressing: 0]");
  SettingList none;
  EXPECT_FALSE(v1_.helper.GetTargetSettings("DataCache", nullptr, nullptr, &none));
  EXPECT_TRUE(none.empty());
}

TEST_F(LegacySettingsHelperTest, LaterVersionsHandleNothingAndTouchNoStore) {
  const SettingDefinition limit = Def("KelsumConfig.dataLimit");
  Setting out;
  bool found = false;
  EXPECT_FALSE(v2_.helper.GetSetting(limit, nullptr, nullptr, &out, &found));
  SettingList list;
  EXPECT_FALSE(v2_.helper.GetTargetSettings("KelsumConfig", nullptr, nullptr, &list));
  EXPECT_FALSE(v2_.helper.DeleteGlobalConfig({"KelsumConfig.unknownName", "Other.x"}));
  EXPECT_FALSE(v2_.helper.SetGlobalConfig({limit.CreateSetting(std::string("1"))}, nullptr, nullptr));
  EXPECT_THROW(
      v2_.helper.SetGlobalConfig({limit.CreateSetting(std::string("1")), Setting("DataCache.Size", uint32_t{1})},
                                 nullptr, nullptr),
      InvalidArgumentException);
  std::map<std::string, SettingList> byTarget;
  v2_.helper.CollectRemoteUpdates({Update(UpdateOperation::Put, MakeLegacyConfigKey(TestKelsumUuid(), "dataLimit"),
                                          BasicTypesKvHelper::Create(KelsumVersion(2))->EncodeUInt64(9))},
                                  nullptr, nullptr, &byTarget);
  EXPECT_TRUE(byTarget.empty());
  const MutableBufferPair range = v2_.helper.GetLegacyKeyRange();
  EXPECT_EQ(range.first.Size(), 0u);
  EXPECT_EQ(range.second.Size(), 0u);
  EXPECT_EQ(store_->BatchesCreated(), 0);
}

TEST_F(LegacySettingsHelperTest, MixedListsAndLocalValuesAreRefused) {
  const SettingList mixed = {Def("KelsumConfig.dataLimit").CreateSetting(std::string("1")),
                             Setting("DataCache.Size", uint32_t{1})};
  const std::vector<std::string> mixedNames = {"KelsumConfig.dataLimit", "DataCache.Size"};
  for (LegacyRig* rig : {&v1_, &v2_}) {
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { rig->helper.SetGlobalConfig(mixed, nullptr, nullptr); },
             [&] { rig->helper.SetLocalConfig(mixed); }, [&] { rig->helper.DeleteLocalConfig(mixedNames); }}) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const InvalidArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("Mixing legacy/non-legacy settings!"), std::string::npos);
      }
    }
    try {
      rig->helper.SetLocalConfig({Def("KelsumConfig.dataLimit").CreateSetting(std::string("1"))});
      ADD_FAILURE() << "no exception";
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid argument");
      EXPECT_NE(std::string(e.what()).find("Legacy settings doesn't support local values!"), std::string::npos);
    }
    EXPECT_TRUE(rig->helper.SetLocalConfig({}));
    EXPECT_TRUE(rig->helper.DeleteLocalConfig({}));
    EXPECT_FALSE(rig->helper.SetLocalConfig({Setting("DataCache.Size", uint32_t{1})}));
  }
  EXPECT_THROW(v1_.helper.DeleteGlobalConfig(mixedNames), InvalidArgumentException);
  EXPECT_THROW(v1_.helper.CheckFsConfigSettings(std::vector<std::string>{}), InvalidArgumentException);
}

TEST_F(LegacySettingsHelperTest, DeletingRemovesTheParametersInOneWrite) {
  ASSERT_TRUE(v1_.helper.SetGlobalConfig({Def("KelsumConfig.storageClass").CreateSetting(std::string("COLD")),
                                          Def("KelsumConfig.dataLimit").CreateSetting(std::string("77"))},
                                         nullptr, nullptr));
  const size_t commitsBefore = store_->Commits().size();
  EXPECT_TRUE(v1_.helper.DeleteGlobalConfig({"KelsumConfig.storageClass", "KelsumConfig.dataLimit"}));
  EXPECT_EQ(store_->Commits().size(), commitsBefore + 1);
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(v1_.helper.DeleteGlobalConfig({}));
  EXPECT_THROW(v1_.helper.DeleteGlobalConfig({"KelsumConfig.unknown"}), InvalidKeyException);
}

TEST_F(LegacySettingsHelperTest, RemoteUpdatesOfParametersBecomeSettingsOfTheirTargets) {
  const auto codec = BasicTypesKvHelper::Create(KelsumVersion(1));
  Tuple foreignKey;
  foreignKey.Append(TupleElement(uint8_t{2})).Append(TupleElement(TestKelsumUuid()));
  foreignKey.Append(TupleElement(std::string("dataLimit")));
  MetaStoreObserver::MetaStoreTransaction updates = {
      Update(UpdateOperation::Put, MakeLegacyConfigKey(TestKelsumUuid(), "dataLimit"), codec->EncodeUInt64(1000)),
      Update(UpdateOperation::Put, std::move(foreignKey), codec->EncodeUInt64(1)),
      Update(UpdateOperation::Put, MakeLegacyConfigKey(TestKelsumUuid(), "noSuchName"), codec->EncodeString("x")),
      Update(UpdateOperation::Put, MakeLegacyConfigKey(TestKelsumUuid(), "storageClass"),
             codec->EncodeString("COLD")),
      Update(UpdateOperation::Put, MakeLegacyConfigKey(TestKelsumUuid(), "storageClass"), std::nullopt),
      Update(UpdateOperation::Delete, MakeLegacyConfigKey(TestKelsumUuid(), "virtualAddressing"), std::nullopt),
      Update(UpdateOperation::Delete, MakeLegacyConfigKey(TestKelsumUuid(), "storageClass"), std::nullopt),
  };
  std::map<std::string, SettingList> byTarget;
  v1_.helper.CollectRemoteUpdates(updates, nullptr, nullptr, &byTarget);
  ASSERT_EQ(byTarget.size(), 1u);
  EXPECT_EQ(Text(byTarget["KelsumConfig"]),
            "[KelsumConfig.dataLimit: 1000, KelsumConfig.storageClass: COLD, "
            "KelsumConfig.virtualAddressing: 0, KelsumConfig.storageClass: STANDARD]");
}

TEST_F(LegacySettingsHelperTest, TheLegacyKeyRangeHoldsEveryParameterKey) {
  const MutableBufferPair range = v1_.helper.GetLegacyKeyRange();
  const ConstTuple first(range.first.GetRange());
  const ConstTuple last(range.second.GetRange());
  const Tuple key = MakeLegacyConfigKey(TestKelsumUuid(), "any");
  EXPECT_LE(ConstTuple::Compare(first, key, true), 0);
  EXPECT_LE(ConstTuple::Compare(key, last, true), 0);
  const Tuple setting = Config::ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "T", "N");
  EXPECT_GT(ConstTuple::Compare(setting, last, true), 0);
}

}  // namespace
}  // namespace config_test
