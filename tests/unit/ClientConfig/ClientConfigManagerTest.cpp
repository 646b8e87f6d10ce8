/*
 * Tests ClientConfigManager as a running actor, with an in-memory metadata store, a temporary
 * directory for the local settings file and test crypto configurations. The manager first starts
 * and chooses between file and key store for local settings; a later Initialize brings the crypto,
 * moves key-store settings into the file and begins observing, and Uninitialize undoes the crypto
 * and observing part. A store actor records the cache and stale-metadata calls, and a probe
 * interface opens the manager's inner steps to the tests. The last group checks how setting values
 * are encrypted and which stored forms are refused.
 */
#include "ConfigManager/Client/ClientConfigManager.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MetaStore/Interface/StaleMetadata.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "unit/ClientConfig/ClientConfigTestSupport.h"
#include "ConfigManagerTestSupport.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ClientConfigTest::ReadWholeFile;
using ClientConfigTest::TempDir;
using ClientConfigTest::WriteWholeFile;
using Config::ConfigKeyValueHelper;
using Config::ExtendedSetting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Must be the same in the manager's parameters, in the keys the tests write and in the store's
// simulated read failure, or the settings would belong to another node.
constexpr NodeId kNode = 5;
// The store hands this out at registration, and CurrentKeyStackPinsRefreshesAndRegisters expects
// to see it again in the deregistration.
constexpr uint32_t kStaleObserverId = 7;

/// The client's metadata-store actor: the in-memory store plus the
/// stale-metadata registry and the cache control, which record their calls.
class ClientMetaStoreActor : public CallableActor<MemMetaStoreActor, StaleMetadata, MetaStoreCacheControl> {
 public:
  // Works on the state object the fixture also holds, so tests can put values, inspect them and
  // inject failures without going through the actor.
  ClientMetaStoreActor(std::shared_ptr<MemStoreState> state, std::shared_ptr<EventLog> events,
                       std::shared_ptr<std::atomic<bool>> failReads)
      : CallableActor(std::move(state)), events_(std::move(events)), failReads_(std::move(failReads)) {}

  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    // Reads of this node's settings fail while asked to; the global ones
    // (the common key, for instance) still work.
    const ConstTuple first(query.start.GetRange());
    // The node id is the third element of a setting key. Size and type are checked before it is
    // read, because a query may start with a shorter or differently built key. Global settings use
    // node 0 and so never match kNode.
    if (*failReads_ && first.Size() > 2 && first.Get(2).GetType() == TupleElementType::UInt32 &&
        first.Get(2).GetUInt32() == kNode) {
      ORVIK_THROW(IoException("Metadata store unavailable"));
    }
    return MemMetaStoreActor::GetIterator(query);
  }
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override {
    events_->Add(observer != nullptr ? "stale register" : "stale register without observer");
    return kStaleObserverId;
  }
  void DeregisterStaleMetaObserver(uint32_t id) override { events_->Add("stale deregister " + std::to_string(id)); }
  // Writes the number of ranges, the numeric pin type and the first range, for example "pin 1 1
  // {(7, __min__), (7, __max__)}". An empty list makes at(0) throw, so pinning nothing fails the
  // caller.
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override {
    events_->Add("pin " + std::to_string(ranges.size()) + " " + std::to_string(static_cast<int>(type)) + " " +
                 ranges.at(0).ToString());
  }
  void FetchRange(const TupleRange& range) override { events_->Add("refresh " + range.ToString()); }
  // The rest of the cache control is not the configuration's to use: a
  // call fails the caller.
  void RegisterRequestBuilder(RequestBuilder /*builder*/) override { ORVIK_THROW(NotImplementedException()); }
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> /*prefetcher*/) override {
    ORVIK_THROW(NotImplementedException());
  }
  void SetOfflineMode(bool /*offline*/) override { ORVIK_THROW(NotImplementedException()); }
  void SetEvictionEnabled(bool /*enabled*/) override { ORVIK_THROW(NotImplementedException()); }
  void DropCache() override { ORVIK_THROW(NotImplementedException()); }
  void UnpinRanges(const std::vector<TupleRange>& /*ranges*/) override { ORVIK_THROW(NotImplementedException()); }
  uint64_t GetCacheSize() const override { ORVIK_THROW(NotImplementedException()); }

 private:
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<std::atomic<bool>> failReads_;
};

/// What the tests reach inside the client manager.
class ClientProbe {
 public:
  // An interface of its own, because CallExternal takes member function pointers: the tests' calls
  // then run through the actor like the manager's ordinary calls.
  virtual ~ClientProbe() = default;
  virtual void RemoteChange(const std::string& target, const SettingList& settings) = 0;
  virtual bool HoldsCommonKey() = 0;
  /// (cipher text, IV) of `plain` under the held common key.
  virtual std::pair<std::string, std::string> CommonKeyEncrypt(const std::string& plain) = 0;
  // Tells whether the manager accepts the key as a change of a global setting; the test on hidden
  // changes shows that a local value turns this to false.
  virtual bool ParseGlobalKey(const Tuple& key) = 0;
  virtual Tuple Encrypt(Encryption kind, const Tuple& value) = 0;
  virtual Tuple Decrypt(Encryption kind, const Tuple& stored) = 0;
  virtual size_t ObserverCount() = 0;
};

// Derives from the real manager, so the probe methods can forward to members that outside callers
// cannot reach. They add no logic, which keeps the tests on the manager's own behaviour.
class ProbedClientManager : public CallableActor<Config::ClientConfigManager, ClientProbe> {
 public:
  using CallableActor::CallableActor;

  void RemoteChange(const std::string& target, const SettingList& settings) override {
    OnRemoteConfigChange(target, settings);
  }
  bool HoldsCommonKey() override { return commonConfigKeyHelper_.HasCommonConfigKey(); }
  std::pair<std::string, std::string> CommonKeyEncrypt(const std::string& plain) override {
    std::string iv;
    // The helper returns the cipher text and writes the vector through the pointer; both are
    // needed to decrypt elsewhere.
    std::string cipher = commonConfigKeyHelper_.Encrypt(plain, &iv);
    return {cipher, iv};
  }
  bool ParseGlobalKey(const Tuple& key) override {
    SettingDefinition definition;
    // The parsed definition is thrown away, since the tests need just the yes or no.
    return ParseGlobalSettingKey(key, &definition);
  }
  Tuple Encrypt(Encryption kind, const Tuple& value) override { return EncryptValue(kind, value); }
  Tuple Decrypt(Encryption kind, const Tuple& stored) override { return DecryptValue(kind, stored); }
  size_t ObserverCount() override { return observerIds_.size(); }
};

Tuple Value(const std::string& text) { return MakeTuple(text); }

// Adds the client's own store actor, settings directory and crypto to the shared manager fixture.
// Tests prepare the file and the key store first and then call MakeClient, because the manager
// decides at its start where local settings are read.
class ClientConfigManagerTest : public ManagerFixture {
 protected:
  // Stops the manager before the members below are destroyed, in particular the temporary
  // directory and the store reference it works with.
  ~ClientConfigManagerTest() override { StopManager(); }

  ClientConfigManagerTest() {
    // The members declared further down already have their values here, since default member
    // initializers run before the constructor body.
    clientStore_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientMetaStore",
                                         [state = store_, events = events_, fail = failReads_] {
                                           return new ClientMetaStoreActor(state, events, fail);
                                         });
  }

  // The defaults describe the usual client: a metadata store is present and the crypto arrives
  // later through Initialize. Tests name just the field they change.
  struct ClientSetup {
    KelsumVersion version{7};
    bool withMetaStore = true;
    bool cryptoAtConstruction = false;
  };

  ActorRef MakeClient() { return MakeClient(ClientSetup()); }
  ActorRef MakeClient(ClientSetup setup) {
    Config::ConfigManagerParams params;
    params.nodeId = kNode;
    params.kelsumUuid = TestKelsumUuid();
    params.kelsumVersion = setup.version;
    params.metaStore = setup.withMetaStore ? clientStore_ : nullptr;
    params.synchronizer = synchronizer_;
    // With crypto given here the manager observes from its start; without it, observing waits for
    // Initialize.
    if (setup.cryptoAtConstruction) {
      params.userCrypto = userCrypto_;
      params.serverCrypto = serverCrypto_;
    }
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(TestDefinitions());
    params.localSettingsPath = dir_.Path().string();
    // The parameters hold a unique_ptr and cannot be copied. Putting them behind a shared_ptr
    // keeps the factory lambda copyable; as it moves the contents out, it can build one manager
    // only.
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    manager_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                                     [shared] { return new ProbedClientManager(std::move(*shared)); });
    // Calls wait until the start has ended: afterwards its lines are logged.
    CallExternal(0, manager_, &ClientProbe::HoldsCommonKey);
    return manager_;
  }

  /// Stops the manager while the metadata store still answers its stop.
  void StopManager() {
    // Tests may stop the manager themselves to look at the events of its end; the reset below
    // makes the destructor's second call do nothing.
    if (manager_ != nullptr) {
      system_.StopActor(manager_, test_support::kDeadline);
      manager_ = nullptr;
    }
  }

  void Initialize() {
    // Runs as a call to the actor, so an exception thrown by Initialize reaches the test.
    CallExternal(0, manager_, &ClientConfigManagerBase::Initialize, ActorRef(), userCrypto_,
                 std::shared_ptr<ServerCryptoConfig>(serverCrypto_));
  }
  void Uninitialize() { CallExternal(0, manager_, &ClientConfigManagerBase::Uninitialize); }

  /// A local setting of this node kept in the metadata store, as older
  /// clients kept it.
  void PutKeyStoreLocal(const std::string& target, const std::string& name, const std::string& text) {
    store_->Put(ConfigKeyValueHelper::MakeSettingKey(Encryption::None, kNode, target, name), Value(text));
  }
  void PutKeyStoreLocalSecret(const std::string& target, const std::string& name, const std::string& text) {
    const Tuple value = Value(text);
    // Encrypts the encoded tuple and not the bare text, then stores cipher text and vector as two
    // strings. This is the form in which the manager reads client values back, so the move can
    // decrypt it.
    const auto [cipher, iv] = userCrypto_->EncryptToPair(std::string(value.Data(), value.DataSize()));
    store_->Put(ConfigKeyValueHelper::MakeSettingKey(Encryption::Client, kNode, target, name),
                ConfigKeyValueHelper::MakeStringListTuple({cipher, iv}));
  }
  size_t KeyStoreLocalCount() {
    size_t count = 0;
    for (const auto& [key, value] : store_->Snapshot()) {
      // The marker is tested first because the store may hold other kinds of keys, and a node id
      // is meaningful only in a setting key.
      if (key.Get(0).GetUInt8() == ConfigKeyValueHelper::kConfigKeyMarker &&
          ConfigKeyValueHelper::GetNodeId(key) == kNode) {
        ++count;
      }
    }
    return count;
  }

  boost::filesystem::path FilePath() const { return dir_.Path() / "localSettings.json"; }
  bool FileExists() const { return boost::filesystem::exists(FilePath()); }
  // Takes the JSON object of settings and adds the version wrapper around it.
  void WriteFile(const std::string& settings) {
    WriteWholeFile(FilePath(), "{\"_settingsVer\" : 1, \"settings\" : " + settings + "}");
  }
  // Reads through the manager, so the values come from whichever place it currently uses and are
  // already decrypted. With operator[] a missing setting reads as an empty text, while at()
  // throws.
  std::map<std::string, std::string> LocalValues() {
    std::map<std::string, std::string> values;
    for (const ExtendedSetting& setting : CallExternal(0, manager_, &ConfigManagerBase::GetLocalConfig)) {
      values[setting.GetFullName()] = setting.GetValueString();
    }
    return values;
  }
  std::vector<std::string> StoreEvents() {
    std::vector<std::string> found;
    for (const std::string& event : events_->Events()) {
      if (event.starts_with("pin") || event.starts_with("refresh") || event.starts_with("stale")) {
        // Keeps the first two words: "refresh {(7, __min__), ..." becomes "refresh {(7," and "pin
        // 1 1 ..." becomes "pin 1". With a single blank, as in "stale register", the second search
        // finds nothing and substr returns the whole text.
        found.push_back(event.substr(0, event.find(' ', event.find(' ') + 1)));
      }
    }
    return found;
  }
  size_t Observations() {
    // The manager's thread adds and removes observers, so the count is taken under the store's own
    // mutex.
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->observers.size();
  }
  /// Forgets the lines captured so far.
  void ResetLog() {
    log_.Flush();
    log_.Clear();
  }

  /// Every captured line of every logger, one text.
  std::string AllLogText() {
    std::string text;
    for (const CapturedLog::Line& line : log_.Flush()) {
      text += line.line + "\n";
    }
    return text;
  }

  TempDir dir_;
  // Atomic because the test's thread sets it while the store actor reads it.
  std::shared_ptr<std::atomic<bool>> failReads_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TestUserCrypto> userCrypto_ = std::make_shared<TestUserCrypto>();
  // Built on the shared RSA key, so a test can open with that same key what the manager sealed for
  // the hub.
  std::shared_ptr<TestServerCrypto> serverCrypto_ = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
  ActorRef clientStore_;
};

// -- Where local settings live ------------------------------------------------------------

TEST_F(ClientConfigManagerTest, WithoutTheFileLocalSettingsComeFromTheKeyStore) {
  PutKeyStoreLocal("DataCache", "Mode", "from-keystore");
  MakeClient();
  EXPECT_THAT(ManagerLines(), ::testing::Contains("Local settings will be read from keystore"));
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "from-keystore");
  // Starting and reading must not create the file; that is left to Initialize, whose success marks
  // the move as done.
  EXPECT_FALSE(FileExists());
}

TEST_F(ClientConfigManagerTest, WithTheFileLocalSettingsComeFromIt) {
  // Both places hold a value, and before Initialize the presence of the file alone decides.
  // SettingsInBothPlacesLetTheKeyStoreWin covers what Initialize makes of the same situation.
  PutKeyStoreLocal("DataCache", "Mode", "from-keystore");
  WriteFile(R"({"DataCache.Mode" : "from-file"})");
  MakeClient();
  EXPECT_THAT(ManagerLines(), ::testing::Contains("Local settings will be read from file"));
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "from-file");
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::LocalOnly), "from-file");
}

TEST_F(ClientConfigManagerTest, FirstInitializeCreatesAnEmptyFile) {
  MakeClient();
  ResetLog();
  Initialize();
  EXPECT_THAT(ManagerLines(), ::testing::Contains("Successfully migrated local settings to file."));
  ASSERT_TRUE(FileExists());
  // With nothing to move, the file is still written with an empty settings object, since its
  // existence is what sends later writes there.
  EXPECT_THAT(ReadWholeFile(FilePath()), HasSubstr("\"settings\" : {}"));
  // From now on local settings go to the file.
  SetLocal({Setting("DataCache.Mode", std::string("manual"))});
  EXPECT_THAT(ReadWholeFile(FilePath()), HasSubstr("\"DataCache.Mode\" : \"manual\""));
  EXPECT_EQ(KeyStoreLocalCount(), 0u);
}

TEST_F(ClientConfigManagerTest, InitializeMovesKeyStoreSettingsIntoTheFile) {
  PutKeyStoreLocal("DataCache", "Mode", "moved");
  PutKeyStoreLocalSecret("Net", "UserSecret", "Moved-Secret-42");
  MakeClient();
  Initialize();
  EXPECT_EQ(KeyStoreLocalCount(), 0u);
  const std::string file = ReadWholeFile(FilePath());
  EXPECT_THAT(file, HasSubstr("\"DataCache.Mode\" : \"moved\""));
  EXPECT_THAT(file, HasSubstr("\"Net.UserSecret\" : \""));
  // The secret has to be decrypted from the key store and encrypted again on its way; the name may
  // appear in the file, its text may not.
  EXPECT_THAT(file, Not(HasSubstr("Moved-Secret-42")));
  const auto values = LocalValues();
  EXPECT_EQ(values.at("DataCache.Mode"), "moved");
  EXPECT_EQ(values.at("Net.UserSecret"), "Moved-Secret-42");
  // A second Initialize finds the file and nothing to move.
  ResetLog();
  Initialize();
  // The stem "migrat" catches the success line and the failure line alike, so a second attempt of
  // either outcome would be noticed.
  EXPECT_THAT(Containing(ManagerLines(), "migrat"), IsEmpty());
  EXPECT_EQ(LocalValues().at("DataCache.Mode"), "moved");
}

TEST_F(ClientConfigManagerTest, SettingsInBothPlacesLetTheKeyStoreWin) {
  WriteFile(R"({"DataCache.Mode" : "from-file"})");
  PutKeyStoreLocal("DataCache", "Mode", "from-keystore");
  MakeClient();
  ResetLog();
  Initialize();
  // The manager does not merge the two places. The first Initialize logs the conflict, removes the
  // file and goes on with the key store, so the call itself does not throw.
  const auto lines = Containing(ManagerLines(), "Migrating local settings from keystore to file failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(AllLogText(), HasSubstr("Local settings found in keystore"));
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "from-keystore");
  // The next Initialize moves them.
  Initialize();
  EXPECT_TRUE(FileExists());
  EXPECT_EQ(KeyStoreLocalCount(), 0u);
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "from-keystore");
}

TEST_F(ClientConfigManagerTest, FailedMoveRemovesTheFileItMadeOnly) {
  PutKeyStoreLocal("DataCache", "Mode", "kept");
  MakeClient();
  // Deleting the moved settings from the key store fails after the file
  // was written: the file goes, the key store keeps the settings.
  {
    // The flag belongs to the shared state and is set under its mutex. It strikes the next commit,
    // which here is the one that deletes the moved settings.
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->failNextCommit = true;
  }
  Initialize();
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(KeyStoreLocalCount(), 1u);
  // The value is still readable, which shows that the manager went back to the key store after
  // removing its file.
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "kept");

  // A file that was there before is not removed because the key store
  // cannot be read.
  WriteFile(R"({"DataCache.Mode" : "from-file"})");
  // The key store still holds "kept" from the first half, which would count as a conflict if it
  // could be read. As the read fails, Initialize cannot know that, and it must leave the existing
  // file alone.
  failReads_->store(true);
  Initialize();
  // Turned off again before the checks, so they run against a store that answers.
  failReads_->store(false);
  EXPECT_TRUE(FileExists());
  EXPECT_EQ(LocalValues()["DataCache.Mode"], "from-file");
}

TEST_F(ClientConfigManagerTest, InitializeFailsWhenTheFileCannotBeRemoved) {
  // The file's place holds a directory that cannot be deleted.
  boost::filesystem::create_directories(FilePath() / "inner");
  PutKeyStoreLocal("DataCache", "Mode", "ks");
  MakeClient();
  const size_t observations = Observations();
  // A setting in the key store and something at the file's path form the conflict, so the manager
  // has to clear that path. The directory contains "inner" and is not empty, so the removal fails
  // and Initialize gives up.
  EXPECT_THROW(Initialize(), InvalidStateException);
  // The failed Initialize must not leave observers behind, so the count is compared with the one
  // before it.
  EXPECT_EQ(Observations(), observations);
}

// -- Key stack, cache and stale metadata ---------------------------------------------

TEST_F(ClientConfigManagerTest, CurrentKeyStackPinsRefreshesAndRegisters) {
  MakeClient();
  // These calls belong to the start, before any Initialize, and their order is part of the
  // expectation: refresh the range, pin it, then register for stale metadata.
  EXPECT_THAT(StoreEvents(), ElementsAre("refresh {(7,", "pin 1", "stale register"));
  EXPECT_THAT(events_->Matching("pin"), ElementsAre(HasSubstr("pin 1 1 {(7, __min__), (7, __max__)}")));
  EXPECT_EQ(Observations(), 0u);
  Initialize();
  // One observer for each of the three configuration scopes. They come with Initialize and go with
  // Uninitialize, while the stale-metadata registration lasts until the manager stops.
  EXPECT_EQ(Observations(), 3u);
  Uninitialize();
  EXPECT_EQ(Observations(), 0u);
  StopManager();
  EXPECT_THAT(events_->Matching("stale deregister"), ElementsAre("stale deregister 7"));
}

TEST_F(ClientConfigManagerTest, OldestKeyStackNeitherPinsNorRegisters) {
  MakeClient({.version = KelsumVersion(3)});
  Initialize();
  // The legacy values are observed besides the three configuration scopes.
  EXPECT_EQ(Observations(), 4u);
  // Called to show that the notice causes no refresh with this key stack. The manager must also
  // stop without deregistering, as it never registered.
  CallExternal(0, manager_, &StaleMetadataObserver::OnStaleMetadataInvalidated);
  StopManager();
  EXPECT_THAT(StoreEvents(), IsEmpty());
}

TEST_F(ClientConfigManagerTest, CryptoAtConstructionObservesAtStart) {
  MakeClient({.cryptoAtConstruction = true});
  // Nothing is stored in this test, so the effective value is what the manager has without any
  // local or global setting.
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::Effective), "auto");
  EXPECT_EQ(Observations(), 3u);
}

TEST_F(ClientConfigManagerTest, StaleMetadataNotices) {
  MakeClient();
  // Removes the refresh of the start, which would otherwise look like an answer to the notices
  // below.
  events_->Clear();
  ResetLog();
  CallExternal(0, manager_, &StaleMetadataObserver::OnStaleMetadata);
  // The first kind of notice causes no store call; the invalidation after it does, with one
  // refresh and no new pin or registration.
  EXPECT_THAT(StoreEvents(), IsEmpty());
  CallExternal(0, manager_, &StaleMetadataObserver::OnStaleMetadataInvalidated);
  EXPECT_THAT(StoreEvents(), ElementsAre("refresh {(7,"));
  EXPECT_THAT(ManagerLines(), ::testing::Contains("Refreshing configuration metadata."));
}

TEST_F(ClientConfigManagerTest, WithoutMetaStoreNothingIsCalled) {
  MakeClient({.withMetaStore = false});
  // Stopping is part of the test: without a store there is nothing to deregister from either.
  StopManager();
  EXPECT_THAT(StoreEvents(), IsEmpty());
}

// -- Settings --------------------------------------------------------------------------

TEST_F(ClientConfigManagerTest, LocalValueHidesChangesOfTheGlobalOne) {
  MakeClient();
  Initialize();
  // Node 0 marks the key as global. The same key is accepted before the local value exists and
  // rejected afterwards, since the change no longer affects this node.
  const Tuple key = ConfigKeyValueHelper::MakeSettingKey(Encryption::None, 0, "DataCache", "Mode");
  EXPECT_TRUE(CallExternal(0, manager_, &ClientProbe::ParseGlobalKey, key));
  SetLocal({Setting("DataCache.Mode", std::string("mine"))});
  EXPECT_FALSE(CallExternal(0, manager_, &ClientProbe::ParseGlobalKey, key));
}

TEST_F(ClientConfigManagerTest, HubOnlySettingsAreRefusedOnAClient) {
  MakeClient();
  Initialize();
  EXPECT_THROW(SetGlobal({Setting("Net.HubLimit", uint64_t{5})}), std::exception);
  // The refusal must come before the store is written, so nothing may be found in the global
  // scope.
  EXPECT_EQ(ValueOf("Net", "HubLimit", Scope::GlobalOnly), "<none>");
}

TEST_F(ClientConfigManagerTest, ClientValuesAreReadOnlyWithTheUsersCrypto) {
  MakeClient();
  Initialize();
  SetGlobal({Setting("Net.UserSecret", std::string("Global-Secret-7"))});
  // Reads the raw tuple past the manager, to check what is really stored and not what the manager
  // decrypts.
  const std::optional<Tuple> stored = StoredGlobal(Encryption::Client, "Net", "UserSecret");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(std::string(stored->Data(), stored->DataSize()), Not(HasSubstr("Global-Secret-7")));
  auto global = [&] {
    std::map<std::string, std::string> values;
    for (const ExtendedSetting& setting : CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig)) {
      values[setting.GetFullName()] = setting.GetValueString();
    }
    return values;
  };
  EXPECT_EQ(global()["Net.UserSecret"], "Global-Secret-7");
  Uninitialize();
  // Without the user's crypto the setting is left out of the list; reading the global settings
  // does not fail because of it.
  EXPECT_EQ(global().count("Net.UserSecret"), 0u);
}

TEST_F(ClientConfigManagerTest, SecretsNeverReachTheFileOrTheLogInTheClear) {
  // Raises the named logger and the root to trace before the manager starts, so that its most
  // detailed lines are captured and searched too.
  for (const char* name : {"ConfigManager", ""}) {
    Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
  }
  MakeClient();
  Initialize();
  const std::string secret = "Top-Secret-Value-123";
  SetLocal({Setting("Net.UserSecret", secret), Setting("DataCache.Mode", std::string("m"))});
  SetGlobal({Setting("Net.Password", std::string("Common-Secret-456"))});
  EXPECT_EQ(LocalValues().at("Net.UserSecret"), secret);
  EXPECT_EQ(ValueOf("Net", "Password", Scope::Effective), "Common-Secret-456");

  const std::string file = ReadWholeFile(FilePath());
  EXPECT_THAT(file, HasSubstr("\"Net.UserSecret\" : \""));
  EXPECT_THAT(file, Not(HasSubstr(secret)));
  const std::string logText = AllLogText();
  // Proves that the line listing the configuration was written and masked. Without it, the missing
  // secrets below could simply mean that nothing was logged.
  EXPECT_THAT(logText, HasSubstr("New config loaded: "));
  EXPECT_THAT(logText, HasSubstr("<encrypted>"));
  EXPECT_THAT(logText, Not(HasSubstr(secret)));
  EXPECT_THAT(logText, Not(HasSubstr("Common-Secret-456")));
  // Poco loggers live as long as the process, so the root level is lowered again for the tests
  // that follow.
  Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION);
}

// -- Common configuration key ------------------------------------------------------------

TEST_F(ClientConfigManagerTest, BootstrapSettingsHandOverTheCommonKey) {
  MakeClient();
  const std::string key1(32, 'a');
  const std::string key2(32, 'b');
  auto remote = [&](const std::string& target, const SettingList& settings) {
    CallExternal(0, manager_, &ClientProbe::RemoteChange, target, settings);
  };
  // Two near misses come first: the right setting under a target in lower case, then the right
  // target with another setting. Neither may install a key, so both names have to match.
  remote("configbootstrap", {Setting("ConfigBootstrap.commonConfigKey", key1)});
  remote("ConfigBootstrap", {Setting("ConfigBootstrap.other", key1)});
  EXPECT_FALSE(CallExternal(0, manager_, &ClientProbe::HoldsCommonKey));
  remote("ConfigBootstrap", {Setting("ConfigBootstrap.commonConfigKey", key1)});
  EXPECT_TRUE(CallExternal(0, manager_, &ClientProbe::HoldsCommonKey));
  // A different key is refused; the refusal is only logged and the held key
  // stays.
  log_.Flush();
  remote("ConfigBootstrap", {Setting("ConfigBootstrap.commonConfigKey", key2)});
  const std::string logText = AllLogText();
  EXPECT_THAT(logText, Not(HasSubstr(key1)));
  EXPECT_THAT(logText, Not(HasSubstr(key2)));
  // The held key is identified by use: text encrypted by the manager must be readable with a
  // separate helper that was given key1. Had key2 replaced it, the decryption could not return the
  // probe text.
  const auto [cipher, iv] = CallExternal(0, manager_, &ClientProbe::CommonKeyEncrypt, std::string("probe text"));
  Config::CommonConfigKeyHelper reference;
  reference.SetCommonConfigKey(SecureString(key1));
  EXPECT_EQ(reference.Decrypt(cipher, iv), "probe text");
}

TEST_F(ClientConfigManagerTest, CreateCommonConfigKeyNeverReplacesAHeldKey) {
  MakeClient();
  Initialize();
  ResetLog();
  CallExternal(0, manager_, &ClientConfigManagerBase::CreateCommonConfigKey);
  EXPECT_THAT(ManagerLines(), ::testing::Contains("Created common config key"));
  // The common key is itself stored as a client-encrypted setting, which is why Initialize has to
  // come first.
  const std::optional<Tuple> first = StoredGlobal(Encryption::Client, "ConfigBootstrap", "commonConfigKey");
  ASSERT_TRUE(first.has_value());
  CallExternal(0, manager_, &ClientConfigManagerBase::CreateCommonConfigKey);
  const std::optional<Tuple> second = StoredGlobal(Encryption::Client, "ConfigBootstrap", "commonConfigKey");
  ASSERT_TRUE(second.has_value());
  // Client encryption takes a new vector each time, so even writing the same key again would
  // change the stored bytes. Equal tuples therefore prove that the second call wrote nothing.
  EXPECT_EQ(ConstTuple::Compare(*first, *second, true), 0);
}

// -- Setting encryption -----------------------------------------------------------------

class ClientSettingEncryptionTest : public ClientConfigManagerTest {
 protected:
  // Both helpers act on the running manager, so a test has to call MakeClient first, and
  // Initialize if the kind needs crypto.
  Tuple Encrypt(Encryption kind, const Tuple& value) {
    return CallExternal(0, manager_, &ClientProbe::Encrypt, kind, value);
  }
  Tuple Decrypt(Encryption kind, const Tuple& stored) {
    return CallExternal(0, manager_, &ClientProbe::Decrypt, kind, stored);
  }
};

TEST_F(ClientSettingEncryptionTest, ClientValuesGetAFreshVectorEachTime) {
  MakeClient();
  Initialize();
  const Tuple value = Value("client value");
  const Tuple first = Encrypt(Encryption::Client, value);
  const Tuple second = Encrypt(Encryption::Client, value);
  ASSERT_EQ(first.Size(), 2u);
  EXPECT_EQ(first.Get(0).GetType(), TupleElementType::String);
  EXPECT_EQ(first.Get(1).GetType(), TupleElementType::String);
  // Equal input must not give equal output, neither in the cipher text nor in the vector;
  // otherwise stored values would reveal that two settings are the same.
  EXPECT_NE(first.Get(0).TextAsString(), second.Get(0).TextAsString());
  EXPECT_NE(first.Get(1).TextAsString(), second.Get(1).TextAsString());
  EXPECT_EQ(ConstTuple::Compare(Decrypt(Encryption::Client, first), value, true), 0);
  EXPECT_EQ(ConstTuple::Compare(Decrypt(Encryption::Client, second), value, true), 0);
}

TEST_F(ClientSettingEncryptionTest, MalformedClientValuesAreRefused) {
  MakeClient();
  Initialize();
  // One tuple has a number where the cipher text belongs, the other where the vector belongs, so
  // the type check of both elements is exercised.
  Tuple numberFirst;
  numberFirst.Append(TupleElement(uint32_t{1})).Append(TupleElement(std::string("iv")));
  Tuple numberSecond;
  numberSecond.Append(TupleElement(std::string("c"))).Append(TupleElement(uint32_t{1}));
  for (const Tuple& stored : {numberFirst, numberSecond}) {
    const auto caught = ThrownBy<CryptoException>([&] { Decrypt(Encryption::Client, stored); });
    EXPECT_EQ(caught.message, "Unable to decrypt client setting");
  }
  // A tuple with one element fails on the access to the missing second one, hence a different
  // exception type than for wrong element types.
  EXPECT_THROW(Decrypt(Encryption::Client, Value("only one")), std::out_of_range);
  // Bytes that are no tuple, sealed under the client's own key, are refused.
  const Tuple value = Value("x");
  // Dropping the last byte leaves an encoding that is no longer a valid tuple. The assertion below
  // confirms this first, so the refusal comes from the decrypted content and not from the cipher.
  const std::string cut(value.Data(), value.DataSize() - 1);
  ASSERT_FALSE(ConstTuple(cut).IsValid());
  const auto [ownCipher, ownIv] = userCrypto_->EncryptToPair(cut);
  EXPECT_THROW(Decrypt(Encryption::Client, ConfigKeyValueHelper::MakeStringListTuple({ownCipher, ownIv})),
               CryptoException);
  // A value sealed under another key decrypts to garbage (the stored form
  // carries no authentication tag), which is refused unless it happens to be
  // a valid tuple, about once in a thousand keys; it never reads back as the
  // value.
  TestUserCrypto other;
  const auto [cipher, iv] = other.EncryptToPair(std::string(value.Data(), value.DataSize()));
  try {
    // Two outcomes pass: a tuple that differs from the value, or a CryptoException. Another
    // exception type would escape the handler and fail the test.
    const Tuple read = Decrypt(Encryption::Client, ConfigKeyValueHelper::MakeStringListTuple({cipher, iv}));
    EXPECT_NE(ConstTuple::Compare(read, value, true), 0);
  } catch (const CryptoException&) {
  }
}

// A string element holds 65535 bytes; the cipher text of a client value is as
// long as the value's encoding (four bytes more than its text). A longer one
// would be cut short, stored as success and read back as nothing.
TEST_F(ClientSettingEncryptionTest, AClientValueTooLargeToProtectIsRefusedAndTheStoredOneKept) {
  MakeClient();
  Initialize();
  // The limit from both sides: 65531 characters plus 4 make 65535 bytes, which just fit, and 65532
  // plus 4 make 65536, one too many.
  const std::string largest(0xFFFF - 4, 'l');
  const std::string tooLarge(0xFFFF - 3, 't');
  struct Case {
    const char* where;
    Scope scope;
    std::function<void(const SettingList&)> set;
  };
  const std::vector<Case> cases = {
      {"local", Scope::LocalOnly, [this](const SettingList& settings) { SetLocal(settings); }},
      {"global", Scope::GlobalOnly, [this](const SettingList& settings) { SetGlobal(settings); }},
  };
  // Sizes only in the messages: the values are too long to print.
  auto storedIsLargest = [&](Scope scope) {
    const std::string value = ValueOf("Net", "UserSecret", scope);
    // The bool starts the result and the size is attached as its message, so a failure prints a
    // number and not 65531 characters.
    return ::testing::AssertionResult(value == largest) << "read back " << value.size() << " bytes";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    c.set({Setting("Net.UserSecret", largest)});
    EXPECT_TRUE(storedIsLargest(c.scope));
    const auto caught = ThrownBy<InvalidArgumentException>([&] {
      // The harmless setting stands before the oversized one, so a manager that stored settings
      // one by one would already have changed it when the refusal came.
      c.set({Setting("DataCache.Mode", std::string("changed")), Setting("Net.UserSecret", tooLarge)});
    });
    EXPECT_EQ(caught.message, "Setting value too large to protect");
    // The refused call must also leave the earlier value in place, neither cut short nor deleted.
    EXPECT_TRUE(storedIsLargest(c.scope));
    EXPECT_NE(ValueOf("DataCache", "Mode", c.scope), "changed") << "refused whole";
  }
}

TEST_F(ClientSettingEncryptionTest, HiddenValuesAreForTheHub) {
  MakeClient();
  Initialize();
  // An empty value stays empty and is not sealed, so it can still be recognised as empty in the
  // store.
  EXPECT_EQ(Encrypt(Encryption::Hidden, Tuple()).DataSize(), 0u);
  const Tuple value = Value(std::string(600, 'h'));
  const Tuple sealed = Encrypt(Encryption::Hidden, value);
  // The 600 characters are sealed in several pieces, one per tuple element; the longer value makes
  // sure that joining them again is tested.
  EXPECT_GT(sealed.Size(), 1u);
  // Only the hub's private key reads it back.
  const Tuple opened = DecryptFromTuple(*SharedRsaKey(), sealed);
  EXPECT_EQ(ConstTuple::Compare(opened, value, true), 0);
  // Other kinds are the manager's: None stays as it is.
  const Tuple plain = Value("plain");
  EXPECT_EQ(ConstTuple::Compare(Encrypt(Encryption::None, plain), plain, true), 0);
  EXPECT_EQ(ConstTuple::Compare(Decrypt(Encryption::None, plain), plain, true), 0);
}

TEST_F(ClientSettingEncryptionTest, WithoutCryptoConfigurationsNothingIsEncrypted) {
  MakeClient();
  Initialize();
  // Encrypted while the crypto is still there, so the later Decrypt gets well-formed input and can
  // fail only because the crypto is gone.
  const Tuple stored = Encrypt(Encryption::Client, Value("v"));
  Uninitialize();
  // Client values fail an assertion in both directions, whereas the hidden kind below reports an
  // invalid state, as it depends on the hub's crypto and not on the user's.
  for (auto work : std::vector<std::function<void()>>{[&] { Encrypt(Encryption::Client, Value("v")); },
                                                      [&] { Decrypt(Encryption::Client, stored); }}) {
    const auto caught = ThrownBy<AssertionFailedException>(work);
    EXPECT_EQ(caught.message, "Assertion failed.");
  }
  EXPECT_THROW(Encrypt(Encryption::Hidden, Value("v")), InvalidStateException);
  // The empty value returns before any crypto is needed, so it works even after Uninitialize.
  EXPECT_EQ(Encrypt(Encryption::Hidden, Tuple()).DataSize(), 0u);
}

}  // namespace
}  // namespace config_test
