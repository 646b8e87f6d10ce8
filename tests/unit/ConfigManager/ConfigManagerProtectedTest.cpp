// Protected setting values: the common configuration key and its creation,
// hidden values, and log text that never shows a protected value.
#include <gtest/gtest.h>

#include "ConfigManagerTestSupport.h"

namespace config_test {
namespace {

class ConfigManagerProtectedTest : public ManagerFixture {
 protected:
  ManagerSetup ClientSetup(const std::string& name = "ClientConfigManager", NodeId node = 5) {
    ManagerSetup setup;
    setup.name = name;
    setup.nodeId = node;
    setup.options.userCrypto = user_;
    setup.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
    return setup;
  }
  /// Every captured line of every logger, since the last ResetLog.
  std::vector<std::string> AllLines() {
    std::vector<std::string> lines;
    for (const CapturedLog::Line& line : log_.Flush()) {
      lines.push_back(line.line);
    }
    return lines;
  }

  std::shared_ptr<TestUserCrypto> user_ = std::make_shared<TestUserCrypto>();
  ScopedRootLevel rootLevel_{Poco::Message::PRIO_DEBUG};
};

TEST_F(ConfigManagerProtectedTest, TheFirstCommonValueCreatesAndStoresTheKeyUnderBothLocks) {
  ManagerSetup setup = ClientSetup();
  setup.withLocking = true;
  MakeManager(setup);
  ResetLog();
  SetGlobal({Setting("Net.Password", std::string("hunter2"))});

  EXPECT_TRUE(CallExternal(0, manager_, &ManagerProbe::HoldsCommonKey));
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "hunter2");
  // The key of the common lock, the synchronisation inside it, and no second
  // configuration lock for the key's own two settings.
  EXPECT_EQ(events_->Events(),
            (std::vector<std::string>{"lock granted", "lock granted", "sync", "unlock", "unlock"}));
  EXPECT_EQ(locks_->Held(), 0u);
  ASSERT_EQ(locks_->Requests().size(), 2u);
  ASSERT_EQ(locks_->Requests()[1].ranges.size(), 1u);
  EXPECT_EQ(ConstTuple::Compare(ConstTuple(locks_->Requests()[1].ranges[0].start.GetRange()),
                                MakeLegacyConfigKey(TestKelsumUuid(), "commonConfigKey"), true),
            0);

  const std::optional<Tuple> password = StoredGlobal(Encryption::Common, "Net", "Password");
  ASSERT_TRUE(password);
  ASSERT_EQ(password->Size(), 2u);
  EXPECT_EQ(password->Get(1).TextAsString().size(), 12u);
  const std::optional<Tuple> clientCopy = StoredGlobal(Encryption::Client, "ConfigBootstrap", "commonConfigKey");
  const std::optional<Tuple> serverCopy =
      StoredGlobal(Encryption::Hidden, "ConfigBootstrap", "serverCommonConfigKey");
  ASSERT_TRUE(clientCopy);
  ASSERT_TRUE(serverCopy);
  ASSERT_EQ(clientCopy->Size(), 2u);
  EXPECT_EQ(serverCopy->Get(0).GetType(), TupleElementType::MemRange);
  const Tuple clientKey(
      ConstTuple(user_->DecryptPair(clientCopy->Get(0).TextAsString(), clientCopy->Get(1).TextAsString())));
  const Tuple serverKey = DecryptFromTuple(*SharedRsaKey(), *serverCopy);
  EXPECT_EQ(clientKey.Get(0).TextAsString().size(), 32u);
  EXPECT_EQ(clientKey.Get(0).TextAsString(), serverKey.Get(0).TextAsString());

  const std::vector<std::string> lines = ManagerLines();
  EXPECT_EQ(Containing(lines, "Creating common config key...").size(), 1u);
  EXPECT_EQ(Containing(lines, "Created common config key").size(), 1u);
  EXPECT_EQ(Containing(lines, "New config stored (node=0):[Net.Password: <encrypted>]").size(), 1u);
}

TEST_F(ConfigManagerProtectedTest, NoLogLineAndNoStoredBytesCarryTheSecretInTheClear) {
  MakeManager(ClientSetup());
  ResetLog();
  SetGlobal({Setting("Net.Password", std::string("hunter2")), Setting("Net.UserSecret", std::string("sesame"))});
  DeleteGlobal({"Net.Password"});
  for (const std::string& line : AllLines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
  }
  for (const auto& [key, value] : store_->Snapshot()) {
    const std::string bytes(value.Data(), value.DataSize());
    EXPECT_EQ(bytes.find("sesame"), std::string::npos) << key;
  }
}

TEST_F(ConfigManagerProtectedTest, ASecondNodeUsesTheKeyTheFirstOneStored) {
  const ActorRef first = MakeManager(ClientSetup("First", 5));
  SetGlobal({Setting("Net.Password", std::string("from first"))});
  const ActorRef second = MakeManager(ClientSetup("Second", 6));
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "<none>") << "without a key the value cannot be read";
  ResetLog();
  SetGlobal({Setting("Net.Password", std::string("from second"))});
  const std::vector<std::string> lines = ManagerLines();
  EXPECT_EQ(Containing(lines, "Creating common config key...").size(), 1u);
  EXPECT_EQ(Containing(lines, "Common config key created by another node!").size(), 1u);
  EXPECT_TRUE(Containing(lines, "Created common config key").empty());
  manager_ = first;
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "from second");
  manager_ = second;
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "from second");
}

TEST_F(ConfigManagerProtectedTest, AStoredEmptyKeySwitchesEncryptionOff) {
  MakeManager(ClientSetup());
  SetGlobal({Setting("ConfigBootstrap.commonConfigKey", std::string())});
  SetGlobal({Setting("Net.Password", std::string("plain"))});
  const std::optional<Tuple> stored = StoredGlobal(Encryption::Common, "Net", "Password");
  ASSERT_TRUE(stored);
  const Tuple encoded = MakeTuple("plain");
  EXPECT_EQ(stored->Get(0).TextAsString(), std::string(encoded.Data(), encoded.DataSize()));
  EXPECT_EQ(stored->Get(1).TextAsString(), "");
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "plain");
  EXPECT_EQ(CallExternal(0, manager_, &ManagerProbe::CommonKeyEncryptDecrypt, std::string("x")), "x");
}

TEST_F(ConfigManagerProtectedTest, AStoredKeyThatIsNoTextIsRefused) {
  MakeManager(ClientSetup());
  Tuple number;
  number.Append(TupleElement(uint32_t{12345}));
  const auto [cipher, iv] = user_->EncryptToPair(std::string(number.Data(), number.DataSize()));
  store_->Put(
      Config::ConfigKeyValueHelper::MakeSettingKey(Encryption::Client, 0, "ConfigBootstrap", "commonConfigKey"),
      Config::ConfigKeyValueHelper::MakeStringListTuple({cipher, iv}));
  try {
    SetGlobal({Setting("Net.Password", std::string("p"))});
    ADD_FAILURE() << "no exception";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "The stored common config key is not a text");
  }
  EXPECT_FALSE(StoredGlobal(Encryption::Common, "Net", "Password"));
  EXPECT_FALSE(CallExternal(0, manager_, &ManagerProbe::HoldsCommonKey));
}

TEST_F(ConfigManagerProtectedTest, AValueTooLargeToProtectIsRefusedWhole) {
  MakeManager(ClientSetup());
  SetGlobal({Setting("Net.Password", std::string(1000, 'a'))});
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), std::string(1000, 'a'));
  try {
    SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("Net.Password", std::string(0xFFFF, 'b'))});
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Setting value too large to protect");
  }
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), std::string(1000, 'a'));
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "<none>");
}

TEST_F(ConfigManagerProtectedTest, EncryptingAndDecryptingWithTheKeyGivesTheValueBack) {
  MakeManager(ClientSetup());
  SetGlobal({Setting("Net.Password", std::string("p"))});
  const std::string text("any\0bytes", 9);
  EXPECT_EQ(CallExternal(0, manager_, &ManagerProbe::CommonKeyEncryptDecrypt, text), text);
}

TEST_F(ConfigManagerProtectedTest, PlainValuesNeverCreateTheKey) {
  MakeManager(ClientSetup());
  SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("Net.UserSecret", std::string("u"))});
  EXPECT_FALSE(CallExternal(0, manager_, &ManagerProbe::HoldsCommonKey));
  EXPECT_FALSE(StoredGlobal(Encryption::Client, "ConfigBootstrap", "commonConfigKey"));
  EXPECT_EQ(ValueOf("Net", "UserSecret", Scope::GlobalOnly), "u");
}

TEST_F(ConfigManagerProtectedTest, AFailedKeyCreationIsLoggedAndTheValueIsNotStored) {
  MakeManager(ClientSetup());
  ResetLog();
  store_->FailNextCommit();
  try {
    SetGlobal({Setting("DataCache.Size", uint32_t{5}), Setting("Net.Password", std::string("p"))});
    ADD_FAILURE() << "no exception";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Common config key is missing!");
  }
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_EQ(Containing(ManagerLines(), "Failed to create common config key: Commit failed").size(), 1u);
  SetGlobal({Setting("Net.Password", std::string("p"))});
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "p");
}

TEST_F(ConfigManagerProtectedTest, HiddenValuesAreShownOnlyOnTheHubSide) {
  MakeManager(ClientSetup());
  SetGlobal({Setting("Net.Token", std::string("token"))});
  const std::optional<Tuple> stored = StoredGlobal(Encryption::Hidden, "Net", "Token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Get(0).GetType(), TupleElementType::MemRange);
  EXPECT_EQ(ValueOf("Net", "Token", Scope::GlobalOnly), "<encrypted>");
  EXPECT_EQ(ValueOf("Net", "Token", Scope::Effective), "<encrypted>");
  bool listed = false;
  for (const Setting& setting : TargetSettings("Net")) {
    if (setting.name == "Token") {
      EXPECT_EQ(setting.GetStringValue(), "<encrypted>");
      listed = true;
    }
  }
  EXPECT_TRUE(listed);

  ManagerSetup hub;
  hub.name = "Hub";
  hub.nodeId = 0;
  hub.options.serverSide = true;
  hub.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), true);
  hub.options.userCrypto = user_;
  MakeManager(hub);
  EXPECT_EQ(ValueOf("Net", "Token", Scope::GlobalOnly), "token");
  for (const auto& setting : CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig)) {
    if (setting.name == "Token") {
      EXPECT_EQ(setting.GetStringValue(), "<encrypted>") << "listings always mask";
    }
  }
}

TEST_F(ConfigManagerProtectedTest, LogTextMasksEveryProtectedValue) {
  MakeManager(ClientSetup());
  auto text = [&](const SettingList& settings) {
    return CallExternal(0, manager_, &ManagerProbe::LogText, settings);
  };
  EXPECT_EQ(text({Setting("Net.Password", std::string("pw")), Setting("DataCache.Size", uint32_t{5}),
                  Setting("Net.Token", std::string("t")), Setting("Net.UserSecret", std::string("u")),
                  Setting("KelsumConfig.secretKey", std::string("k"))}),
            "[Net.Password: <encrypted>, DataCache.Size: 5, Net.Token: <encrypted>, "
            "Net.UserSecret: <encrypted>, KelsumConfig.secretKey: k]");
  EXPECT_EQ(text({Setting("DataCache.Size", uint32_t{5})}), "[DataCache.Size: 5]");
  EXPECT_EQ(text({}), "[]");
  EXPECT_THROW(text({Setting("No.Such", uint32_t{1})}), InvalidKeyException);

  ManagerSetup old = ClientSetup("Old");
  old.version = KelsumVersion(2);
  MakeManager(old);
  EXPECT_EQ(text({Setting("KelsumConfig.secretKey", std::string("k"))}), "[KelsumConfig.secretKey: <encrypted>]");
}

TEST_F(ConfigManagerProtectedTest, OldKelsumsProtectTheKeyCopiesWithTheLegacyHelper) {
  ManagerSetup old = ClientSetup();
  old.version = KelsumVersion(2);
  old.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), true);
  MakeManager(old);
  SetGlobal({Setting("Net.Password", std::string("p"))});
  const std::optional<Tuple> clientCopy = StoredGlobal(Encryption::None, "ConfigBootstrap", "commonConfigKey");
  const std::optional<Tuple> serverCopy = StoredGlobal(Encryption::None, "ConfigBootstrap", "serverCommonConfigKey");
  ASSERT_TRUE(clientCopy);
  ASSERT_TRUE(serverCopy);
  ASSERT_EQ(clientCopy->Size(), 1u);
  const std::string clientKey = user_->DecryptStoredForm(clientCopy->Get(0).TextAsString());
  const std::string serverKey = SharedRsaKey()->Decrypt(serverCopy->Get(0).TextAsString());
  EXPECT_EQ(clientKey.size(), 32u);
  EXPECT_EQ(clientKey, serverKey);
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "p");
  EXPECT_EQ(ValueOf("ConfigBootstrap", "commonConfigKey", Scope::GlobalOnly), clientKey);
}

}  // namespace
}  // namespace config_test
