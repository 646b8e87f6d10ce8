// The configuration manager under test: a concrete manager whose local
// settings live in a map, and a fixture that runs it with its in-memory
// collaborators on an actor system with real worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/FileSystemConfig.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "LogCapture.h"
#include "ConfigTestBasics.h"
#include "ConfigTestCollaborators.h"
#include "ConfigTestCrypto.h"
#include "TestDeadline.h"

namespace config_test {

// -- The manager under test ------------------------------------------------------------------

/// Operations of the manager that the tests reach directly.
class ManagerProbe {
 public:
  virtual ~ManagerProbe() = default;
  /// Registers the manager as observer of every setting key.
  virtual void ObserveAllSettings() = 0;
  /// Hands over the locking service (as the client does once it knows it).
  virtual void HandOverLocking(ActorRef locking) = 0;
  // Passes on what SettingsToLogText makes of `settings`, so a test can check the text without
  // capturing the log.
  virtual std::string LogText(const SettingList& settings) = 0;
  // Returns DecodeRemoteUpdate's own result and hands it `out` to fill. The shared pointer keeps
  // the update alive while the call holds it; it is dereferenced unchecked, so it must not be
  // null.
  virtual bool Decode(std::shared_ptr<MetaStoreRemoteUpdate> update, Setting* out) = 0;
  virtual void Announce(const SettingList& settings) = 0;
  virtual bool HoldsCommonKey() = 0;
  virtual bool IsChangedAt(NodeId node, const Setting& setting) = 0;
  virtual SettingList CurrentSettings(const std::vector<std::string>& names, bool checkLocality, NodeId node) = 0;
  virtual void Store(NodeId node, const SettingList& settings) = 0;
  // Runs `text` through encryption and decryption with the common key in one call; getting `text`
  // back shows that the two directions match.
  virtual std::string CommonKeyEncryptDecrypt(const std::string& text) = 0;
  // A copy of the manager's list, so the test thread can look through it while the manager goes on
  // changing its own.
  virtual std::vector<uint32_t> ObserverIds() = 0;
  /// Writes straight into this node's local settings store.
  virtual void StoreLocal(const SettingList& settings) = 0;
};

// What a test varies in the manager's surroundings. A crypto left null sends values of its kind to
// the base class's EncryptValue and DecryptValue.
struct ManagerOptions {
  bool serverSide = false;
  std::shared_ptr<TestUserCrypto> userCrypto;
  // Encrypting Hidden values needs just this object; decrypting them also needs HasPrivateKey() to
  // be true.
  std::shared_ptr<TestServerCrypto> serverCrypto;
};

/// A manager like the client's: this node's settings in a map, Client values
/// encrypted with the user's key as (cipher text, IV), Hidden values with the
/// server's RSA key.
class TestConfigManager : public CallableActor<Config::ConfigManager, ManagerProbe> {
 public:
  using ConfigManager::FindSettingText;

  TestConfigManager(Config::ConfigManagerParams params, ManagerOptions options, std::shared_ptr<EventLog> events)
      : CallableActor(std::move(params)), options_(std::move(options)), events_(std::move(events)) {}

  // The encryption kind plays no part in the lookup. The joined target and name must equal the
  // GetFullName() under which StoreLocalSettings filed the setting. When nothing is found, `out`
  // is left untouched.
  bool GetLocalSetting(Encryption, const std::string& target, const std::string& name, Setting* out) const override {
    const auto found = local_.find(Config::JoinTargetAndName(target, name));
    if (found == local_.end()) {
      return false;
    }
    *out = found->second;
    return true;
  }
  bool IsServerSide() const override { return options_.serverSide; }
  // Looks at the inherited crypto, not at options_. The two agree because MakeManager fills both
  // from the same option.
  bool HasClientCrypto() const override { return userCrypto_ != nullptr; }
  // Only records the change as a line in the event log, which the test can then compare; local_ is
  // not touched.
  void OnRemoteConfigChange(const std::string& target, const SettingList& settings) override {
    events_->Add("remote change " + target + " " + Text(settings));
  }
  // A setting already held under the same full name is replaced, and of duplicates within one list
  // the last wins.
  void StoreLocalSettings(const SettingList& settings) override {
    for (const Setting& setting : settings) {
      local_[setting.GetFullName()] = setting;
    }
  }
  void DeleteLocalSettings(const std::vector<std::string>& fullNames) override {
    for (const std::string& fullName : fullNames) {
      // The name goes through its definition first, so the entry is erased under the definition's
      // full name even if the caller's spelling differs from it. Erasing a name that is not held
      // does nothing.
      local_.erase(builder_->GetDefinition(fullName).GetFullName());
    }
  }
  void ReadLocalTargetSettings(const std::string& target, std::map<std::string, Setting>* settings) const override {
    for (const auto& [fullName, setting] : local_) {
      if (setting.target == target) {
        // emplace keeps an entry that the caller's map already has under this name, so a local
        // value does not overwrite one put there before.
        settings->emplace(fullName, setting);
      }
    }
  }
  Config::ExtendedSettingList GetLocalConfig() override {
    Config::ExtendedSettingList list;
    for (const auto& [fullName, setting] : local_) {
      list.emplace_back(setting, Config::ExtendedSetting::Scope::Local);
    }
    return list;
  }

  // Client and Hidden values are encrypted here when the matching crypto is set; everything else
  // falls through to the base class. DecryptValue has to mirror each branch, or stored values
  // cannot be read back.
  Tuple EncryptValue(Encryption kind, const Tuple& value) override {
    // The tuple's whole encoding is encrypted, not the text of its first element, so element types
    // and count survive the round trip.
    const std::string plain(value.Data(), value.DataSize());
    if (kind == Encryption::Client && options_.userCrypto != nullptr) {
      const auto [cipher, iv] = options_.userCrypto->EncryptToPair(plain);
      // The order matters: DecryptValue takes element 0 as the cipher text and element 1 as the
      // IV.
      return Config::ConfigKeyValueHelper::MakeStringListTuple({cipher, iv});
    }
    if (kind == Encryption::Hidden && options_.serverCrypto != nullptr) {
      return EncryptToTuple(options_.serverCrypto->GetRsaCrypto(), value);
    }
    return ConfigManager::EncryptValue(kind, value);
  }
  Tuple DecryptValue(Encryption kind, const Tuple& stored) const override {
    if (kind == Encryption::Client && options_.userCrypto != nullptr) {
      const std::string plain =
          options_.userCrypto->DecryptPair(stored.Get(0).TextAsString(), stored.Get(1).TextAsString());
      // The plain bytes are already an encoded tuple, the one EncryptValue took apart, so they are
      // read as such and not wrapped as a text element.
      return Tuple(ConstTuple(plain));
    }
    // A manager holding only the public key can still encrypt Hidden values, but reading them is
    // left to the base class.
    if (kind == Encryption::Hidden && options_.serverCrypto != nullptr && options_.serverCrypto->HasPrivateKey()) {
      return DecryptFromTuple(options_.serverCrypto->GetRsaCrypto(), stored);
    }
    return ConfigManager::DecryptValue(kind, stored);
  }

  // ManagerProbe
  void ObserveAllSettings() override { ObserveKeyRange(Config::ConfigKeyValueHelper::AllSettingsRange()); }
  void HandOverLocking(ActorRef locking) override { keyRangeLocking_ = std::move(locking); }
  std::string LogText(const SettingList& settings) override { return SettingsToLogText(settings); }
  bool Decode(std::shared_ptr<MetaStoreRemoteUpdate> update, Setting* out) override {
    return DecodeRemoteUpdate(*update, out);
  }
  void Announce(const SettingList& settings) override { NotifyConfigChanges(settings); }
  bool HoldsCommonKey() override { return commonConfigKeyHelper_.HasCommonConfigKey(); }
  bool IsChangedAt(NodeId node, const Setting& setting) override { return IsChanged(node, setting); }
  SettingList CurrentSettings(const std::vector<std::string>& names, bool checkLocality, NodeId node) override {
    return GetCurrentSettings(names, checkLocality, node);
  }
  void Store(NodeId node, const SettingList& settings) override { StoreSettings(node, settings); }
  std::string CommonKeyEncryptDecrypt(const std::string& text) override {
    // The text becomes element 0 of a tuple, which is why the decrypted result is read with
    // Get(0).
    Tuple value = MakeTuple(text);
    const Tuple stored = EncryptWithCommonKey(value);
    return DecryptWithCommonKey(stored).Get(0).TextAsString();
  }
  std::vector<uint32_t> ObserverIds() override { return observerIds_; }
  // Writes to the map without going through SetLocalConfig, so a test can prepare local settings
  // before it exercises that call.
  void StoreLocal(const SettingList& settings) override { StoreLocalSettings(settings); }

 private:
  ManagerOptions options_;
  std::shared_ptr<EventLog> events_;
  // Keyed by Setting::GetFullName().
  std::map<std::string, Setting> local_;  // owner actor only
};

/// An actor system, a metadata store, a locking service, a synchroniser and
/// a manager made on demand with the options a test asks for.
class ManagerFixture : public ::testing::Test {
 protected:
  // Starts the collaborators before any manager exists, because MakeManager passes their
  // references on. Each factory captures a shared pointer to its state, so the fixture and the
  // actor work on the same object.
  ManagerFixture()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)),
        log_(CapturedLog::Instance()) {
    // Lets debug lines through to the capture. Poco loggers are process-wide, so the level stays
    // set after this fixture is gone.
    Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
    metaStore_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore",
                                       [state = store_] { return new MemMetaStoreActor(state); });
    locking_ = system_.CreateActorOf(system_.GetDispatcher(), "KeyRangeLocking", [state = locks_, events = events_] {
      return new LockServiceActor(state, events);
    });
    synchronizer_ = system_.CreateActorOf(system_.GetDispatcher(), "Synchronizer",
                                          [events = events_] { return new SynchronizerActor(events); });
    // Comes last, so that lines logged while the collaborators were being created do not show up
    // in a test's ManagerLines().
    ResetLog();
  }

  // Stops the actors while every member is still alive, since a destructor's body runs before the
  // members are destroyed.
  ~ManagerFixture() override { system_.Stop(test_support::kDeadline); }

  // A test changes just the fields it cares about; the defaults give node 5 and version 7, with
  // the metadata store but no locking service.
  struct ManagerSetup {
    std::string name = "ClientConfigManager";
    NodeId nodeId = 5;
    KelsumVersion version{7};
    bool withMetaStore = true;
    // When false the manager starts with a null locking reference, and a test can supply one later
    // through HandOverLocking.
    bool withLocking = false;
    ManagerOptions options;
    Config::SettingDefinitionList definitions = TestDefinitions();
  };

  // Also remembers the new manager in manager_, so after a second call the helpers below address
  // the newer one.
  ActorRef MakeManager(ManagerSetup setup) {
    Config::ConfigManagerParams params;
    params.nodeId = setup.nodeId;
    params.kelsumUuid = TestKelsumUuid();
    params.kelsumVersion = setup.version;
    params.metaStore = setup.withMetaStore ? metaStore_ : nullptr;
    params.keyRangeLocking = setup.withLocking ? locking_ : nullptr;
    params.synchronizer = synchronizer_;
    // The same crypto objects go to the base class here and to TestConfigManager through
    // `options`, which keeps HasClientCrypto and EncryptValue consistent.
    params.userCrypto = setup.options.userCrypto;
    params.serverCrypto = setup.options.serverCrypto;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(setup.definitions);
    // The lambda's captures are const, but what a shared pointer points to is not, so the
    // parameters can still be moved out inside it; the lambda also stays copyable.
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    manager_ = system_.CreateActorOf(system_.GetDispatcher(), setup.name,
                                     [shared, options = setup.options, events = events_] {
                                       // Empties the shared parameters, so this factory can build
                                       // one manager only.
                                       return new TestConfigManager(std::move(*shared), options, events);
                                     });
    return manager_;
  }

  /// A manager of node 5 over the metadata store, for kelsum version 7.
  ActorRef MakeDefaultManager() { return MakeManager(ManagerSetup()); }

  // Pass a `state` to keep hold of it in the test; without one the actor gets a fresh state that
  // the test cannot reach.
  ActorRef MakeConfigurable(const std::string& name, std::shared_ptr<ComponentState> state = {}) {
    if (state == nullptr) {
      state = std::make_shared<ComponentState>();
    }
    return system_.CreateActorOf(system_.GetDispatcher(), name, [name, events = events_, state] {
      return new ConfigurableActor(name, events, state);
    });
  }

  ActorRef MakeObserver(const std::string& name, bool fail = false) {
    return system_.CreateActorOf(system_.GetDispatcher(), name,
                                 [name, events = events_, fail] { return new ObserverActor(name, events, fail); });
  }

  // Calls of the manager from the test thread.
  void SetGlobal(const SettingList& settings) {
    // manager_ is null until MakeManager has run, so a test makes its manager before using this or
    // the other calls below.
    CallExternal(0, manager_, &ConfigManagerBase::SetGlobalConfig, settings);
  }
  void SetLocal(const SettingList& settings) {
    CallExternal(0, manager_, &ConfigManagerBase::SetLocalConfig, settings);
  }
  void DeleteGlobal(const std::vector<std::string>& names) {
    CallExternal(0, manager_, &ConfigManagerBase::DeleteGlobalConfig, names);
  }
  void DeleteLocal(const std::vector<std::string>& names) {
    CallExternal(0, manager_, &ConfigManagerBase::DeleteLocalConfig, names);
  }
  std::optional<Setting> Get(const std::string& target, const std::string& name, Scope scope) {
    Setting setting;
    // The manager writes into a local variable of this thread, which relies on CallExternal
    // returning only once the answer is there.
    if (!CallExternal(0, manager_, &ConfigManagerBase::GetSetting, target, name, scope, &setting)) {
      return std::nullopt;
    }
    return setting;
  }
  /// The value text of the setting in `scope`, or "<none>".
  std::string ValueOf(const std::string& target, const std::string& name, Scope scope) {
    const std::optional<Setting> setting = Get(target, name, scope);
    return setting ? setting->GetValueString() : "<none>";
  }
  SettingList TargetSettings(const std::string& target) {
    return CallExternal(0, manager_, &ConfigManagerBase::GetTargetSettings, target);
  }

  /// The raw value stored under the key of a global setting, if any.
  std::optional<Tuple> StoredGlobal(Encryption kind, const std::string& target, const std::string& name) {
    // Reads the shared store state directly, past the manager and its decryption, so the value
    // comes back in its stored form. `kind` goes into the key and has to match the kind the
    // setting was stored with.
    return store_->Get(Config::ConfigKeyValueHelper::MakeSettingKey(kind, 0, target, name));
  }

  /// Forgets the lines captured so far, once every line queued before has
  /// arrived.
  void ResetLog() {
    // Flushing first matters: a line still queued when Clear runs would arrive afterwards and
    // count as the test's own.
    log_.Flush();
    log_.Clear();
  }

  /// The log lines of the manager's logger since the last ResetLog.
  std::vector<std::string> ManagerLines() {
    std::vector<std::string> lines;
    for (const CapturedLog::Line& line : log_.Flush()) {
      // Matches the logger's name, the one whose level the constructor sets, and not the actor's
      // name, which is "ClientConfigManager" by default.
      if (line.source == "ConfigManager") {
        lines.push_back(line.Text());
      }
    }
    return lines;
  }

  // The three states are declared ahead of system_, so they exist before the constructor's
  // factories capture them and are released by the fixture after the actor system is destroyed.
  std::shared_ptr<MemStoreState> store_ = std::make_shared<MemStoreState>();
  std::shared_ptr<LockState> locks_ = std::make_shared<LockState>();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  ActorSystem system_;
  // A reference to one shared instance, so lines from earlier tests may still be in it until
  // ResetLog runs.
  CapturedLog& log_;
  ActorRef metaStore_;
  ActorRef locking_;
  ActorRef synchronizer_;
  ActorRef manager_;
};

}  // namespace config_test
