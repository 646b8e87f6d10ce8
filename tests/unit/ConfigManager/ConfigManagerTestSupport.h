// Pieces shared by the tests of the configuration manager: an actor system
// on real worker threads, a metadata store held in memory (ordered tuple
// keys, atomic commits, observer registrations), a key-range locking
// service and a synchroniser that record what they are asked, configurable
// and observer components that record what they are told, crypto
// configurations over real AES and RSA keys, and a concrete manager whose
// local settings live in a map.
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
#include "ConfigManager/CryptoConfigs.h"
#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/KeyRangeLockingBase.h"
#include "KeyStore/Common/MetaStoreObserver.h"
#include "ConfigManager/SynchronizerControl.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "unit/Common/CapturedLog.h"

namespace config_test {

using Config::Setting;
using Config::SettingDefinition;
using Config::SettingList;
using Encryption = SettingDefinition::Encryption;
using Edit = SettingDefinition::Edit;
using Scope = ConfigManagerBase::GetSettingScope;

/// What the test actors did, in order; written from actor threads.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  /// The events that start with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const std::string& event : Events()) {
      if (event.starts_with(prefix)) {
        matching.push_back(event);
      }
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

inline std::string Text(const SettingList& settings) {
  std::ostringstream text;
  text << settings;
  return text.str();
}

// -- Metadata store ------------------------------------------------------------

struct TupleLess {
  bool operator()(const Tuple& first, const Tuple& second) const {
    return ConstTuple::Compare(first, second, true) < 0;
  }
};

/// The state of the in-memory metadata store, shared by its actor and the
/// test thread: the real in-memory tuple store and what it was asked.
struct MemStoreState {
  std::mutex mutex;
  TupleMemKeyStore store;                         // guarded by mutex
  int batchesCreated = 0;                         // guarded by mutex
  std::vector<size_t> commits;                    // operations per commit; guarded by mutex
  bool failNextCommit = false;                    // guarded by mutex
  std::map<uint32_t, MetaStoreObservable::KeyFilter> observers;  // guarded by mutex
  std::vector<uint32_t> deregistered;             // guarded by mutex
  uint32_t nextObserverId = 1;                    // guarded by mutex

  void Put(const ConstTuple& key, const ConstTuple& value) {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(key, value);
    store.Commit(batch);
  }
  std::optional<Tuple> Get(const ConstTuple& key) {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<IteratorBase<ConstTuple>> found =
        store.GetIterator(Config::ConfigKeyValueHelper::KeyQuery(key));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return Tuple(found->GetValue());
  }
  size_t Size() { return Snapshot().size(); }
  std::vector<size_t> Commits() {
    std::lock_guard<std::mutex> lock(mutex);
    return commits;
  }
  int BatchesCreated() {
    std::lock_guard<std::mutex> lock(mutex);
    return batchesCreated;
  }
  void FailNextCommit() {
    std::lock_guard<std::mutex> lock(mutex);
    failNextCommit = true;
  }
  std::vector<uint32_t> Deregistered() {
    std::lock_guard<std::mutex> lock(mutex);
    return deregistered;
  }
  size_t ObserverCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
  }
  std::map<Tuple, Tuple, TupleLess> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<Tuple, Tuple, TupleLess> entries;
    for (auto entry = store.GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId));
         entry->IsValid(); entry->MoveNext()) {
      entries.emplace(Tuple(entry->GetKey()), Tuple(entry->GetValue()));
    }
    return entries;
  }
};

class MemMetaStoreActor : public CallableActor<TupleKeyStore, MetaStoreObservable> {
 public:
  explicit MemMetaStoreActor(std::shared_ptr<MemStoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->batchesCreated;
    return state_->store.CreateWriteBatch();
  }

  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failNextCommit) {
      state_->failNextCommit = false;
      ORVIK_THROW(IoException("Commit failed"));
    }
    state_->store.Commit(batch);
    state_->commits.push_back(batch->GetSize());
  }

  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->store.GetIterator(query);
  }

  void Flush() override {}

  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef, Scope) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const uint32_t id = state_->nextObserverId++;
    state_->observers[id] = filter;
    return id;
  }

  void DeregisterObserver(uint32_t id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observers.erase(id);
    state_->deregistered.push_back(id);
  }

 private:
  std::shared_ptr<MemStoreState> state_;
};

// -- Locking service and synchroniser -----------------------------------------------

struct LockState {
  std::mutex mutex;
  bool refuse = false;                            // guarded by mutex
  bool refuseSingleRange = false;  // refuses the common-key lock only; guarded by mutex
  std::vector<KeyRangeLocking::LockParams> requests;  // guarded by mutex
  std::vector<MessagePriority> priorities;        // guarded by mutex
  std::vector<KeyRangeLocking::LockRangeParams> held;  // guarded by mutex

  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  void SetRefuse(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    refuse = value;
  }
  void SetRefuseSingleRange(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    refuseSingleRange = value;
  }
  std::vector<KeyRangeLocking::LockParams> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  std::vector<MessagePriority> Priorities() {
    std::lock_guard<std::mutex> lock(mutex);
    return priorities;
  }
};

/// Grants a request only when none of its ranges overlaps a held range,
/// whoever holds it: a second lock of the same ranges is refused.
class LockServiceActor : public CallableActor<KeyRangeLocking::KeyRangeLockingBase> {
 public:
  LockServiceActor(std::shared_ptr<LockState> state, std::shared_ptr<EventLog> events)
      : state_(std::move(state)), events_(std::move(events)) {}

  KeyRangeLocking::LockResult Lock(const KeyRangeLocking::LockParams& params) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.push_back(params);
    state_->priorities.push_back(GetCurrentPriority());
    bool granted = !state_->refuse && !(state_->refuseSingleRange && params.ranges.size() == 1);
    for (const auto& range : params.ranges) {
      for (const auto& held : state_->held) {
        if (Overlap(range.start, range.end, held.start, held.end)) {
          granted = false;
        }
      }
    }
    events_->Add(granted ? "lock granted" : "lock refused");
    if (granted) {
      state_->held.insert(state_->held.end(), params.ranges.begin(), params.ranges.end());
    }
    return KeyRangeLocking::LockResult{granted};
  }

  void UnlockRanges(const std::vector<KeyRangeLocking::UnlockRangeParams>& ranges) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->priorities.push_back(GetCurrentPriority());
    events_->Add("unlock");
    for (const auto& range : ranges) {
      std::erase_if(state_->held, [&](const KeyRangeLocking::LockRangeParams& held) {
        return held.owner == range.owner && Same(held.start, range.start) &&
               Same(held.end, range.end);
      });
    }
  }

 private:
  static ConstTuple View(const MutableBuffer& key) { return ConstTuple(key.GetRange()); }
  static bool Same(const MutableBuffer& a, const MutableBuffer& b) {
    return ConstTuple::Compare(View(a), View(b), true) == 0;
  }
  static bool Overlap(const MutableBuffer& start, const MutableBuffer& end,
                      const MutableBuffer& heldStart, const MutableBuffer& heldEnd) {
    return ConstTuple::Compare(View(start), View(heldEnd), true) <= 0 &&
           ConstTuple::Compare(View(heldStart), View(end), true) <= 0;
  }

  std::shared_ptr<LockState> state_;
  std::shared_ptr<EventLog> events_;
};

class SynchronizerActor : public CallableActor<SynchronizerControl> {
 public:
  explicit SynchronizerActor(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
  void Synchronize() override { events_->Add("sync"); }
  void SuspendSync() override { events_->Add("suspend"); }
  void ResumeSync() override { events_->Add("resume"); }

 private:
  std::shared_ptr<EventLog> events_;
};

// -- Components ------------------------------------------------------------------------

/// What a test component reports and whether it fails.
struct ComponentState {
  std::atomic<bool> failApply{false};
  Config::EffectiveConfigMap reported;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> statuses;
  std::atomic<int> statusCalls{0};
};

class ConfigurableActor : public CallableActor<Config::Configurable> {
 public:
  ConfigurableActor(std::string name, std::shared_ptr<EventLog> events,
                    std::shared_ptr<ComponentState> state)
      : name_(std::move(name)), events_(std::move(events)), state_(std::move(state)) {}

  void ApplySettings(const SettingList& settings) override {
    events_->Add(name_ + " applies " + Text(settings));
    if (state_->failApply) {
      ORVIK_THROW(InvalidStateException(name_ + " cannot apply"));
    }
  }
  Config::EffectiveConfigMap GetSettings() override { return state_->reported; }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override {
    ++state_->statusCalls;
    return state_->statuses;
  }

 private:
  std::string name_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<ComponentState> state_;
};

class ObserverActor : public CallableActor<Config::ConfigObserver> {
 public:
  ObserverActor(std::string name, std::shared_ptr<EventLog> events, bool fail)
      : name_(std::move(name)), events_(std::move(events)), fail_(fail) {}

  void OnConfigChanged(const SettingList& settings) override {
    events_->Add(name_ + " observes " + Text(settings));
    if (fail_) {
      ORVIK_THROW(InvalidStateException(name_ + " cannot observe"));
    }
  }

 private:
  std::string name_;
  std::shared_ptr<EventLog> events_;
  bool fail_;
};

// -- Crypto configurations -----------------------------------------------------------------

/// The user's key over real AES-GCM, with the two stored forms a client uses:
/// one text (IV then cipher text) and a pair (cipher text, IV).
class TestUserCrypto : public UserCryptoConfig {
 public:
  TestUserCrypto() : key_(aes_.GenerateKey()) {}
  std::string EncryptToStoredForm(const std::string& plain) const override {
    return JoinIvAndCiphertext(aes_.Encrypt(plain, AESCryptoParams{key_, ""}));
  }
  std::string DecryptStoredForm(const std::string& stored) const override {
    const AESEncryptedData data = SplitIvAndCiphertext(stored);
    return aes_.Decrypt(data.data.GetRange(), AESCryptoParams{key_, data.iv});
  }
  std::pair<std::string, std::string> EncryptToPair(const std::string& plain) const {
    const AESEncryptedData data = aes_.Encrypt(plain, AESCryptoParams{key_, ""});
    return {std::string(data.data.Data(), data.data.Size()), data.iv};
  }
  std::string DecryptPair(const std::string& cipher, const std::string& iv) const {
    return aes_.Decrypt(MemRange(cipher.data(), cipher.size()), AESCryptoParams{key_, iv});
  }

 private:
  AESCrypto aes_;
  SecureString key_;
};

class TestServerCrypto : public ServerCryptoConfig {
 public:
  TestServerCrypto(std::shared_ptr<RSACryptoHelper> rsa, bool hasPrivate)
      : rsa_(std::move(rsa)), hasPrivate_(hasPrivate) {}
  const RSACryptoBase& GetRsaCrypto() const override { return *rsa_; }
  bool HasPrivateKey() const override { return hasPrivate_; }

 private:
  std::shared_ptr<RSACryptoHelper> rsa_;
  bool hasPrivate_;
};

/// One RSA key pair for the whole test program: generating one is slow.
inline std::shared_ptr<RSACryptoHelper> SharedRsaKey() {
  static std::shared_ptr<RSACryptoHelper> key = CreateRSACryptoHelperWithNewKey(KelsumVersion(3));
  return key;
}

// -- The manager under test ------------------------------------------------------------------

/// Operations of the manager that the tests reach directly.
class ManagerProbe {
 public:
  virtual ~ManagerProbe() = default;
  /// Registers the manager as observer of every setting key.
  virtual void ObserveAllSettings() = 0;
  /// Hands over the locking service (as the client does once it knows it).
  virtual void HandOverLocking(ActorRef locking) = 0;
  virtual std::string LogText(const SettingList& settings) = 0;
  virtual bool Decode(std::shared_ptr<MetaStoreRemoteUpdate> update, Setting* out) = 0;
  virtual void Announce(const SettingList& settings) = 0;
  virtual bool HoldsCommonKey() = 0;
  virtual bool IsChangedAt(NodeId node, const Setting& setting) = 0;
  virtual SettingList CurrentSettings(const std::vector<std::string>& names, bool checkLocality,
                                      NodeId node) = 0;
  virtual void Store(NodeId node, const SettingList& settings) = 0;
  virtual std::string CommonKeyEncryptDecrypt(const std::string& text) = 0;
  virtual std::vector<uint32_t> ObserverIds() = 0;
  /// Writes straight into this node's local settings store.
  virtual void StoreLocal(const SettingList& settings) = 0;
};

struct ManagerOptions {
  bool serverSide = false;
  std::shared_ptr<TestUserCrypto> userCrypto;
  std::shared_ptr<TestServerCrypto> serverCrypto;
};

/// A manager like the client's: this node's settings in a map, Client values
/// encrypted with the user's key as (cipher text, IV), Hidden values with the
/// server's RSA key.
class TestConfigManager : public CallableActor<Config::ConfigManager, ManagerProbe> {
 public:
  using ConfigManager::FindSettingText;

  TestConfigManager(Config::ConfigManagerParams params, ManagerOptions options,
                    std::shared_ptr<EventLog> events)
      : CallableActor(std::move(params)),
        options_(std::move(options)),
        events_(std::move(events)) {}

  bool GetLocalSetting(Encryption, const std::string& target, const std::string& name,
                       Setting* out) const override {
    const auto found = local_.find(Config::JoinTargetAndName(target, name));
    if (found == local_.end()) {
      return false;
    }
    *out = found->second;
    return true;
  }
  bool IsServerSide() const override { return options_.serverSide; }
  bool HasClientCrypto() const override { return userCrypto != nullptr; }
  void OnRemoteConfigChange(const std::string& target, const SettingList& settings) override {
    events_->Add("remote change " + target + " " + Text(settings));
  }
  void StoreLocalSettings(const SettingList& settings) override {
    for (const Setting& setting : settings) {
      local_[setting.GetFullName()] = setting;
    }
  }
  void DeleteLocalSettings(const std::vector<std::string>& fullNames) override {
    for (const std::string& fullName : fullNames) {
      local_.erase(builder->GetDefinition(fullName).GetFullName());
    }
  }
  void ReadLocalTargetSettings(const std::string& target,
                               std::map<std::string, Setting>* settings) const override {
    for (const auto& [fullName, setting] : local_) {
      if (setting.target == target) {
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

  Tuple EncryptValue(Encryption kind, const Tuple& value) override {
    const std::string plain(value.Data(), value.DataSize());
    if (kind == Encryption::Client && options_.userCrypto != nullptr) {
      const auto [cipher, iv] = options_.userCrypto->EncryptToPair(plain);
      return Config::ConfigKeyValueHelper::MakeStringListTuple({cipher, iv});
    }
    if (kind == Encryption::Hidden && options_.serverCrypto != nullptr) {
      return EncryptToTuple(options_.serverCrypto->GetRsaCrypto(), value);
    }
    return ConfigManager::EncryptValue(kind, value);
  }
  Tuple DecryptValue(Encryption kind, const Tuple& stored) const override {
    if (kind == Encryption::Client && options_.userCrypto != nullptr) {
      const std::string plain = options_.userCrypto->DecryptPair(stored.Get(0).TextAsString(),
                                                                  stored.Get(1).TextAsString());
      return Tuple(ConstTuple(plain));
    }
    if (kind == Encryption::Hidden && options_.serverCrypto != nullptr &&
        options_.serverCrypto->HasPrivateKey()) {
      return DecryptFromTuple(options_.serverCrypto->GetRsaCrypto(), stored);
    }
    return ConfigManager::DecryptValue(kind, stored);
  }

  // ManagerProbe
  void ObserveAllSettings() override {
    ObserveKeyRange(Config::ConfigKeyValueHelper::AllSettingsRange());
  }
  void HandOverLocking(ActorRef locking) override { keyRangeLocking = std::move(locking); }
  std::string LogText(const SettingList& settings) override { return SettingsToLogText(settings); }
  bool Decode(std::shared_ptr<MetaStoreRemoteUpdate> update, Setting* out) override {
    return DecodeRemoteUpdate(*update, out);
  }
  void Announce(const SettingList& settings) override { NotifyConfigChanges(settings); }
  bool HoldsCommonKey() override { return commonConfigKeyHelper.HasCommonConfigKey(); }
  bool IsChangedAt(NodeId node, const Setting& setting) override {
    return IsChanged(node, setting);
  }
  SettingList CurrentSettings(const std::vector<std::string>& names, bool checkLocality,
                              NodeId node) override {
    return GetCurrentSettings(names, checkLocality, node);
  }
  void Store(NodeId node, const SettingList& settings) override { StoreSettings(node, settings); }
  std::string CommonKeyEncryptDecrypt(const std::string& text) override {
    Tuple value = MakeTuple(text);
    const Tuple stored = EncryptWithCommonKey(value);
    return DecryptWithCommonKey(stored).Get(0).TextAsString();
  }
  std::vector<uint32_t> ObserverIds() override { return observerIds; }
  void StoreLocal(const SettingList& settings) override { StoreLocalSettings(settings); }

 private:
  ManagerOptions options_;
  std::shared_ptr<EventLog> events_;
  std::map<std::string, Setting> local_;  // owner actor only
};

// -- Definitions -------------------------------------------------------------------------------

inline SettingDefinition Definition(const std::string& target, const std::string& name,
                                    const TupleElement& defaultValue, Encryption encryption,
                                    uint8_t localityFlags, Edit edit = Edit::Yes,
                                    Config::SettingValidator validator = {}) {
  return SettingDefinition(target, name, defaultValue, SettingDefinition::Effect::Immediate, edit,
                           0, encryption, localityFlags, "Help of " + name, "Values of " + name,
                           std::move(validator), {}, {});
}

constexpr uint8_t kBoth = SettingDefinition::kLocal | SettingDefinition::kGlobal;

/// The settings the manager tests work with.
inline Config::SettingDefinitionList TestDefinitions() {
  return {
      Definition("DataCache", "Size", TupleElement(uint32_t{100}), Encryption::None, kBoth,
                 Edit::Yes,
                 [](const TupleElement& value) { return value.GetUInt32() <= 1000; }),
      Definition("DataCache", "Mode", TupleElement(std::string("auto")), Encryption::None, kBoth),
      Definition("System", "LogLevel", TupleElement(std::string("info")), Encryption::None, kBoth),
      Definition("Net", "Password", TupleElement(std::string()), Encryption::Common, kBoth),
      Definition("Net", "Token", TupleElement(std::string()), Encryption::Hidden,
                 SettingDefinition::kGlobal),
      Definition("Net", "UserSecret", TupleElement(std::string()), Encryption::Client, kBoth),
      Definition("Net", "HubLimit", TupleElement(uint64_t{0}), Encryption::None, kBoth,
                 Edit::HubOnly),
      Definition("Net", "LocalOnly", TupleElement(uint32_t{1}), Encryption::None,
                 SettingDefinition::kLocal),
      Definition("Net", "GlobalOnly", TupleElement(uint32_t{2}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("Net", "Fixed", TupleElement(std::string("f")), Encryption::None, kBoth, Edit::No),
      Definition("KelsumConfig", "dataLimit", TupleElement(uint64_t{0}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "virtualAddressing", TupleElement(uint32_t{0}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "secretKey", TupleElement(std::string()), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumConfig", "storageClass", TupleElement(std::string("STANDARD")),
                 Encryption::None, SettingDefinition::kGlobal),
      Definition("KelsumConfig", "blockSize", TupleElement(uint32_t{64}), Encryption::None,
                 SettingDefinition::kGlobal),
      Definition("KelsumInit", "kelsumVersion", TupleElement(uint32_t{7}), Encryption::None,
                 kBoth),
      Definition("KelsumInit", "encryptionMode", TupleElement(std::string("none")),
                 Encryption::None, kBoth),
  };
}

inline boost::uuids::uuid TestKelsumUuid() {
  boost::uuids::uuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) {
    uuid.data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return uuid;
}

/// An actor system, a metadata store, a locking service, a synchroniser and
/// a manager made on demand with the options a test asks for.
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture()
      : system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)),
        log(CapturedLog::Instance()) {
    Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
    metaStore = system.CreateActorOf(system.GetDispatcher(), "MetaStore",
                                     [state = store] { return new MemMetaStoreActor(state); });
    locking = system.CreateActorOf(system.GetDispatcher(), "KeyRangeLocking",
                                   [state = locks, events = events] {
                                     return new LockServiceActor(state, events);
                                   });
    synchronizer = system.CreateActorOf(system.GetDispatcher(), "Synchronizer",
                                        [events = events] { return new SynchronizerActor(events); });
    ResetLog();
  }

  ~ManagerFixture() override { system.Stop(std::chrono::seconds(30)); }

  struct ManagerSetup {
    std::string name = "ClientConfigManager";
    NodeId nodeId = 5;
    KelsumVersion version{7};
    bool withMetaStore = true;
    bool withLocking = false;
    ManagerOptions options;
    Config::SettingDefinitionList definitions = TestDefinitions();
  };

  ActorRef MakeManager(ManagerSetup setup) {
    Config::ConfigManagerParams params;
    params.nodeId = setup.nodeId;
    params.kelsumUuid = TestKelsumUuid();
    params.kelsumVersion = setup.version;
    params.metaStore = setup.withMetaStore ? metaStore : nullptr;
    params.keyRangeLocking = setup.withLocking ? locking : nullptr;
    params.synchronizer = synchronizer;
    params.userCrypto = setup.options.userCrypto;
    params.serverCrypto = setup.options.serverCrypto;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(setup.definitions);
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    manager = system.CreateActorOf(system.GetDispatcher(), setup.name,
                                   [shared, options = setup.options, events = events] {
                                     return new TestConfigManager(std::move(*shared), options,
                                                                  events);
                                   });
    return manager;
  }

  /// A manager of node 5 over the metadata store, for kelsum version 7.
  ActorRef MakeDefaultManager() { return MakeManager(ManagerSetup()); }

  ActorRef MakeConfigurable(const std::string& name, std::shared_ptr<ComponentState> state = {}) {
    if (state == nullptr) {
      state = std::make_shared<ComponentState>();
    }
    return system.CreateActorOf(system.GetDispatcher(), name, [name, events = events, state] {
      return new ConfigurableActor(name, events, state);
    });
  }

  ActorRef MakeObserver(const std::string& name, bool fail = false) {
    return system.CreateActorOf(system.GetDispatcher(), name, [name, events = events, fail] {
      return new ObserverActor(name, events, fail);
    });
  }

  // Calls of the manager from the test thread.
  void SetGlobal(const SettingList& settings) {
    CallExternal(0, manager, &ConfigManagerBase::SetGlobalConfig, settings);
  }
  void SetLocal(const SettingList& settings) {
    CallExternal(0, manager, &ConfigManagerBase::SetLocalConfig, settings);
  }
  void DeleteGlobal(const std::vector<std::string>& names) {
    CallExternal(0, manager, &ConfigManagerBase::DeleteGlobalConfig, names);
  }
  void DeleteLocal(const std::vector<std::string>& names) {
    CallExternal(0, manager, &ConfigManagerBase::DeleteLocalConfig, names);
  }
  std::optional<Setting> Get(const std::string& target, const std::string& name, Scope scope) {
    Setting setting;
    if (!CallExternal(0, manager, &ConfigManagerBase::GetSetting, target, name, scope,
                      &setting)) {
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
    return CallExternal(0, manager, &ConfigManagerBase::GetTargetSettings, target);
  }

  /// The raw value stored under the key of a global setting, if any.
  std::optional<Tuple> StoredGlobal(Encryption kind, const std::string& target,
                                    const std::string& name) {
    return store->Get(Config::ConfigKeyValueHelper::MakeSettingKey(kind, 0, target, name));
  }

  /// Forgets the lines captured so far, once every line queued before has
  /// arrived.
  void ResetLog() {
    log.Flush();
    log.Clear();
  }

  /// The log lines of the manager's logger since the last ResetLog.
  std::vector<std::string> ManagerLines() {
    std::vector<std::string> lines;
    for (const CapturedLog::Line& line : log.Flush()) {
      if (line.source == "ConfigManager") {
        lines.push_back(line.Text());
      }
    }
    return lines;
  }

  std::shared_ptr<MemStoreState> store = std::make_shared<MemStoreState>();
  std::shared_ptr<LockState> locks = std::make_shared<LockState>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  ActorSystem system;
  CapturedLog& log;
  ActorRef metaStore;
  ActorRef locking;
  ActorRef synchronizer;
  ActorRef manager;
};

/// Lines of `lines` that contain `part`.
inline std::vector<std::string> Containing(const std::vector<std::string>& lines,
                                           const std::string& part) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  return found;
}

}  // namespace config_test
