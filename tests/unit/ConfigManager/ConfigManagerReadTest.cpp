// Start of the configuration manager, its definitions, and the reads of
// single settings, of a target's settings and of the whole configuration.
#include <gtest/gtest.h>

#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManagerTestSupport.h"

namespace config_test {
namespace {

class ConfigManagerReadTest : public ManagerFixture {
 protected:
  SettingDefinition DefinitionOf(const std::string& fullName) {
    return CallExternal(
        0, manager_,
        static_cast<SettingDefinition (ConfigManagerBase::*)(const std::string&)>(&ConfigManagerBase::GetDefinition),
        fullName);
  }
  void PutRaw(Encryption kind, NodeId node, const std::string& target, const std::string& name, const Tuple& value) {
    store_->Put(Config::ConfigKeyValueHelper::MakeSettingKey(kind, node, target, name), value);
  }
};

TEST_F(ConfigManagerReadTest, TheBootstrapDefinitionsFollowTheKelsumVersion) {
  const struct {
    uint16_t version;
    Encryption client;
    Encryption server;
  } cases[] = {{1, Encryption::None, Encryption::None},
               {2, Encryption::None, Encryption::None},
               {3, Encryption::Client, Encryption::Hidden},
               {9, Encryption::Client, Encryption::Hidden}};
  for (const auto& c : cases) {
    ManagerSetup setup;
    setup.name = "Manager" + std::to_string(c.version);
    setup.version = KelsumVersion(c.version);
    MakeManager(setup);
    EXPECT_EQ(DefinitionOf("ConfigBootstrap.commonConfigKey").encryption, c.client) << c.version;
    EXPECT_EQ(DefinitionOf("ConfigBootstrap.serverCommonConfigKey").encryption, c.server);
  }
}

TEST_F(ConfigManagerReadTest, AManagerWithoutMetaStoreReadsDefaultsOnly) {
  ManagerSetup setup;
  setup.withMetaStore = false;
  MakeManager(setup);
  EXPECT_EQ(DefinitionOf("configbootstrap.COMMONCONFIGKEY").GetFullName(), "ConfigBootstrap.commonConfigKey");
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::Effective), "100");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(Text(TargetSettings("DataCache")), "[DataCache.Mode: auto, DataCache.Size: 100, System.LogLevel: info]");
  EXPECT_EQ(store_->Size(), 0u);
}

TEST_F(ConfigManagerReadTest, OnlyDefinitionsOfUsableKindsAreRegistered) {
  for (const bool serverSide : {false, true}) {
    ManagerSetup setup;
    setup.name = serverSide ? "Hub" : "Client";
    setup.options.serverSide = serverSide;
    setup.definitions = {};
    MakeManager(setup);
    Config::SettingDefinitionList offered;
    for (const uint8_t kind : {0, 1, 2, 3, 4, 5, 6}) {
      offered.push_back(Definition("Kinds", "k" + std::to_string(kind), TupleElement(std::string()),
                                   static_cast<Encryption>(kind), kBoth));
    }
    CallExternal(0, manager_, &ConfigManagerBase::RegisterDefinitions, offered);
    std::vector<std::string> registered;
    for (const SettingDefinition& definition : CallExternal(0, manager_, &ConfigManagerBase::GetConfigList)) {
      if (definition.target == "Kinds") {
        registered.push_back(definition.name);
      }
    }
    EXPECT_EQ(registered, serverSide ? (std::vector<std::string>{"k2", "k3", "k4", "k5"})
                                     : (std::vector<std::string>{"k1", "k2", "k4", "k5"}));
  }
}

TEST_F(ConfigManagerReadTest, UnknownNamesAndVersionTablesFailLikeTheBuilder) {
  MakeDefaultManager();
  try {
    DefinitionOf("DataCache.Unknown");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidKeyException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid key DataCache.Unknown");
  }
  EXPECT_THROW(Get("No", "Such", Scope::Effective), InvalidKeyException);
  try {
    CallExternal(0, manager_, &ConfigManagerBase::RegisterDefinitionsForVersion, KelsumVersion(7));
    ADD_FAILURE() << "no exception";
  } catch (const NotImplementedException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e),
                 "Version specific definitions must be registered per server and client");
  }
  EXPECT_EQ(
      CallExternal(0, manager_,
                   static_cast<SettingDefinition (ConfigManagerBase::*)(const std::string&, const std::string&)>(
                       &ConfigManagerBase::GetDefinition),
                   std::string("DataCache"), std::string("Size"))
          .description,
      "Help of Size");
}

TEST_F(ConfigManagerReadTest, EachScopeReadsItsOwnSource) {
  MakeDefaultManager();
  struct Row {
    Scope scope;
    const char* expected;
  };
  auto check = [&](const char* stage, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
      EXPECT_EQ(ValueOf("DataCache", "Size", row.scope), row.expected) << stage << " scope " << int(row.scope);
    }
  };
  check("nothing stored", {{Scope::Effective, "100"},
                           {Scope::DefaultOnly, "100"},
                           {Scope::LocalOnly, "<none>"},
                           {Scope::GlobalOnly, "<none>"}});
  SetGlobal({Setting("DataCache.Size", uint32_t{200})});
  check("global stored", {{Scope::Effective, "200"},
                          {Scope::DefaultOnly, "100"},
                          {Scope::LocalOnly, "<none>"},
                          {Scope::GlobalOnly, "200"}});
  SetLocal({Setting("DataCache.Size", uint32_t{300})});
  check("both stored", {{Scope::Effective, "300"},
                        {Scope::DefaultOnly, "100"},
                        {Scope::LocalOnly, "300"},
                        {Scope::GlobalOnly, "200"}});
  EXPECT_FALSE(Get("DataCache", "Size", static_cast<Scope>(4)));
  EXPECT_EQ(
      CallExternal(0, manager_, &ConfigManagerBase::GetTargetSetting, std::string("DataCache"), std::string("Size"))
          .GetUInt32(),
      300u);
}

TEST_F(ConfigManagerReadTest, TheLegacyHelperAnswersForLegacySettings) {
  ManagerSetup setup;
  setup.version = KelsumVersion(1);
  MakeManager(setup);
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::Effective), "STANDARD");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::DefaultOnly), "<none>");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::LocalOnly), "<none>");
  SetGlobal({Setting("KelsumConfig.storageClass", std::string("COLD"))});
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::GlobalOnly), "COLD");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::Effective), "COLD");
  EXPECT_EQ(ValueOf("KelsumConfig", "storageClass", Scope::DefaultOnly), "<none>");
  EXPECT_TRUE(store_->Get(MakeLegacyConfigKey(TestKelsumUuid(), "storageClass")));
  EXPECT_FALSE(StoredGlobal(Encryption::None, "KelsumConfig", "storageClass"));
}

TEST_F(ConfigManagerReadTest, TargetSettingsTakeLocalThenGlobalThenDefaultValues) {
  MakeDefaultManager();
  EXPECT_EQ(Text(TargetSettings("DataCache")), "[DataCache.Mode: auto, DataCache.Size: 100, System.LogLevel: info]");
  SetGlobal({Setting("DataCache.Size", uint32_t{200}), Setting("System.LogLevel", std::string("debug"))});
  SetLocal({Setting("DataCache.Size", uint32_t{300})});
  EXPECT_EQ(Text(TargetSettings("DataCache")),
            "[DataCache.Mode: auto, DataCache.Size: 300, System.LogLevel: debug]");
  EXPECT_EQ(Text(TargetSettings("Nothing")), "[System.LogLevel: debug]");

  ManagerSetup hub;
  hub.name = "Hub";
  hub.nodeId = 0;
  MakeManager(hub);
  EXPECT_EQ(Text(TargetSettings("DataCache")),
            "[DataCache.Mode: auto, DataCache.Size: 200, System.LogLevel: debug]");
}

TEST_F(ConfigManagerReadTest, CurrentSettingsCheckTheLocalityOfTheNode) {
  MakeDefaultManager();
  auto current = [&](const std::vector<std::string>& names, bool check, NodeId node) {
    return CallExternal(0, manager_, &ManagerProbe::CurrentSettings, names, check, node);
  };
  EXPECT_EQ(Text(current({"Net.LocalOnly", "DataCache.Size"}, true, 5)), "[Net.LocalOnly: 1, DataCache.Size: 100]");
  EXPECT_EQ(Text(current({"Net.LocalOnly"}, false, 0)), "[Net.LocalOnly: 1]");
  try {
    current({"DataCache.Size", "Net.LocalOnly"}, true, 0);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "The setting Net.LocalOnly has a mismatched locality");
  }
  EXPECT_THROW(current({"Net.GlobalOnly"}, true, 5), InvalidArgumentException);
}

TEST_F(ConfigManagerReadTest, StoredValuesThatNoLongerFitTheirDefinitionAreSkipped) {
  MakeDefaultManager();
  // Written as None while the definition now says Common.
  PutRaw(Encryption::None, 0, "Net", "Password", MakeTuple("old"));
  // A global value of a setting that only allows local values.
  Tuple two;
  two.Append(TupleElement(uint32_t{9}));
  PutRaw(Encryption::None, 0, "Net", "LocalOnly", two);
  // A setting nobody defines.
  PutRaw(Encryption::None, 0, "Gone", "Away", MakeTuple("x"));
  // A key without its name element.
  Tuple badKey = Config::ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "DataCache", "Mode");
  badKey.ResizeElements(4);
  store_->Put(badKey, MakeTuple("x"));
  ResetLog();

  EXPECT_EQ(ValueOf("Net", "LocalOnly", Scope::GlobalOnly), "<none>");
  EXPECT_EQ(ValueOf("Net", "Password", Scope::Effective), "");
  EXPECT_TRUE(CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig).empty());
  const std::vector<std::string> lines = ManagerLines();
  EXPECT_FALSE(Containing(lines,
                          "The configuration setting Net.Password has encryption "
                          "restrictions. See setting help for more information.")
                   .empty());
  EXPECT_FALSE(Containing(lines, "Unknown config: (7, 4, 0, \"Gone\", \"Away\")").empty());
  EXPECT_FALSE(Containing(lines, "Invalid config: (7, 4, 0, \"DataCache\") ").empty());
  EXPECT_TRUE(Containing(lines, "LocalOnly").empty());
}

TEST_F(ConfigManagerReadTest, UnknownKeysAreLoggedOnlyAtDebugLevel) {
  MakeDefaultManager();
  PutRaw(Encryption::None, 0, "Gone", "Away", MakeTuple("x"));
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_INFORMATION);
  ResetLog();
  EXPECT_TRUE(CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig).empty());
  EXPECT_TRUE(Containing(ManagerLines(), "Unknown config").empty());
}

TEST_F(ConfigManagerReadTest, ADamagedProtectedValueCountsAsAbsent) {
  ManagerSetup setup;
  setup.options.userCrypto = std::make_shared<TestUserCrypto>();
  setup.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), true);
  MakeManager(setup);
  SetGlobal({Setting("Net.Password", std::string("secret"))});
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "secret");
  PutRaw(Encryption::Common, 0, "Net", "Password", MakeTuple("only one element"));
  ResetLog();
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "<none>");
  EXPECT_FALSE(Containing(ManagerLines(), "Invalid config: ").empty());
}

TEST_F(ConfigManagerReadTest, WithoutTheUsersCryptoProtectedValuesAreNotListed) {
  ManagerSetup writer;
  writer.name = "Writer";
  writer.options.userCrypto = std::make_shared<TestUserCrypto>();
  writer.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
  MakeManager(writer);
  SetGlobal({Setting("Net.Password", std::string("secret")), Setting("Net.Token", std::string("t")),
             Setting("DataCache.Mode", std::string("fast"))});
  std::vector<std::string> listed;
  for (const auto& setting : CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig)) {
    listed.push_back(setting.GetFullName() + "=" + setting.GetValueString());
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"DataCache.Mode=fast", "Net.Password=secret", "Net.Token=<encrypted>"}));

  ManagerSetup reader;
  reader.name = "Reader";
  MakeManager(reader);
  listed.clear();
  for (const auto& setting : CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig)) {
    listed.push_back(setting.GetFullName() + "=" + setting.GetValueString());
  }
  EXPECT_EQ(listed, std::vector<std::string>{"DataCache.Mode=fast"});
}

TEST_F(ConfigManagerReadTest, GlobalListingOmitsSettingsThatAreNotEditable) {
  MakeDefaultManager();
  SetGlobal({Setting("Net.Fixed", std::string("g")), Setting("DataCache.Mode", std::string("x"))});
  const Config::ExtendedSettingList listed = CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].GetFullName(), "DataCache.Mode");
  EXPECT_EQ(listed[0].scope, Config::ExtendedSetting::Scope::Global);
  EXPECT_EQ(ValueOf("Net", "Fixed", Scope::GlobalOnly), "g");
}

TEST_F(ConfigManagerReadTest, EffectiveConfigPutsWhatComponentsReportFirst) {
  MakeDefaultManager();
  auto state = std::make_shared<ComponentState>();
  Config::AddSettingEntry(state->reported, "DataCache", "Size", TupleElement(uint32_t{555}),
                          std::string("evaluated"));
  MakeConfigurable("DataCache", state);
  CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, std::string("DataCache"));
  CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, std::string("Net"));

  const Config::EffectiveConfigMap effective = CallExternal(0, manager_, &ConfigManagerBase::GetEffectiveConfig);
  ASSERT_TRUE(effective.contains("DataCache.Size"));
  EXPECT_EQ(effective.at("DataCache.Size").effective->GetUInt32(), 555u);
  EXPECT_EQ(effective.at("DataCache.Size").evalDefault, "evaluated");
  ASSERT_TRUE(effective.contains("DataCache.Mode"));
  EXPECT_FALSE(effective.at("DataCache.Mode").evalDefault);
  EXPECT_EQ(effective.at("DataCache.Mode").effective->GetStringValue(), "auto");
  ASSERT_TRUE(effective.contains("Net.LocalOnly")) << "a name without an actor is listed too";
  EXPECT_FALSE(effective.at("Net.LocalOnly").evalDefault);
  EXPECT_TRUE(effective.contains("System.LogLevel"));
}

TEST_F(ConfigManagerReadTest, ConfigStatusAsksAnActorOfSeveralTargetsOnce) {
  MakeDefaultManager();
  auto state = std::make_shared<ComponentState>();
  state->statuses = {{"A.x", Config::ConfigApplyStatus{true, "bad", "Setting.Validation.Generic", false}}};
  MakeConfigurable("Multi", state);
  CallExternal(0, manager_, &ConfigManagerBase::RegisterActorForTargets, std::string("Multi"),
               std::vector<std::string>{"T1", "T2", "T3"});
  CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, std::string("Absent"));
  const auto statuses = CallExternal(0, manager_, &ConfigManagerBase::GetConfigStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "A.x");
  EXPECT_EQ(statuses[0].second.errorMessage, "bad");
  EXPECT_EQ(state->statusCalls, 1);
}

TEST(FindSettingTextTest, TheFirstSettingOfTheShortNameGivesItsText) {
  const SettingList settings = {Setting("A.Mode", std::string("first")), Setting("B.Mode", std::string("second"))};
  std::string text = "untouched";
  EXPECT_FALSE(TestConfigManager::FindSettingText(settings, "A.Mode", &text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(TestConfigManager::FindSettingText(settings, "Mode", &text));
  EXPECT_EQ(text, "first");
}

TEST(SettingEntryTest, TheFirstEntryOfANameStays) {
  Config::EffectiveConfigMap map;
  Config::AddSettingEntry(map, "T", "a", TupleElement(uint32_t{1}), std::nullopt);
  Config::EffectiveConfig& kept =
      Config::AddSettingEntry(map, "T", "a", TupleElement(uint32_t{2}), std::string("x"));
  EXPECT_EQ(kept.effective->GetUInt32(), 1u);
  EXPECT_FALSE(kept.evalDefault);

  Config::EffectiveConfig& empty =
      Config::AddSettingEntry(map, "T", "b", TupleElement::Empty(), std::string("computed"));
  EXPECT_FALSE(empty.effective);
  EXPECT_EQ(empty.evalDefault, "computed");

  Config::EffectiveConfig& fresh = Config::GetSettingEntry(map, "T", "c");
  EXPECT_FALSE(fresh.effective);
  EXPECT_FALSE(fresh.evalDefault);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(&Config::GetSettingEntry(map, "T", "a"), &kept);
}

}  // namespace
}  // namespace config_test
