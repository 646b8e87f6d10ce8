#include "ConfigManager/Client/ClientConfigManager.h"

#include <exception>
#include <utility>

#include "Actors/ActorRef.h"
#include "Actors/PeerDeregistration.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Client/FileLocalConfigProvider.h"
#include "ConfigManager/Client/KeyStoreLocalConfigProvider.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace Config {

namespace {

constexpr const char* kBootstrapTarget = "ConfigBootstrap";
constexpr const char* kCommonConfigKeyName = "commonConfigKey";
constexpr uint8_t kLegacyConfigMarker = 1;
// The initialisation vector that leads the user crypto configuration's
// stored form.
constexpr size_t kIvSize = 12;

TupleRange ToTupleRange(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// The keys of the legacy file-system configuration values of this kelsum:
// (1, kelsum identifier, any name).
MutableBufferPair LegacyConfigRange(const boost::uuids::uuid& kelsumUuid) {
  Tuple first;
  first.Append(TupleElement(kLegacyConfigMarker)).Append(TupleElement(kelsumUuid));
  Tuple last = first;
  first.Append(TupleElement::Min());
  last.Append(TupleElement::Max());
  return MutableBufferPair(std::move(first.GetBuffer()), std::move(last.GetBuffer()));
}

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

}  // namespace

ClientConfigManager::~ClientConfigManager() = default;

// -- Start and stop -------------------------------------------------------------------

void ClientConfigManager::OnStart() {
  ConfigManager::OnStart();
  CreateLocalConfigProvider();
  PinConfigMetadata();
  if (HasClientCrypto()) {
    WatchConfigRanges();
  }
  RegisterStaleMetadataObserver();
}

void ClientConfigManager::OnStop() {
  DeregisterFromPeer(logger_, "metadata store", [this] { UnregisterStaleMetadataObserver(); });
  ConfigManager::OnStop();
}

// -- Local settings --------------------------------------------------------------------

LocalConfigProviderBase& ClientConfigManager::Provider() const {
  if (provider_ == nullptr) {
    ORVIK_THROW(InvalidStateException("Local settings are not available before the start"));
  }
  return *provider_;
}

void ClientConfigManager::CreateLocalConfigProvider() {
  std::unique_ptr<LocalConfigProviderBase> provider;
  if (FileLocalConfigProvider::FileExists(localSettingsPath_)) {
    ORVIK_LOG_DEBUG(logger_, "Local settings will be read from file");
    provider = std::make_unique<FileLocalConfigProvider>(this, builder_.get(), localSettingsPath_);
  } else {
    ORVIK_LOG_DEBUG(logger_, "Local settings will be read from keystore");
    provider = std::make_unique<KeyStoreLocalConfigProvider>(this, nodeId_, metaStore_);
  }
  provider_ = std::move(provider);
}

void ClientConfigManager::EnsureMigratedLocalConfig() {
  FileLocalConfigProvider file(this, builder_.get(), localSettingsPath_);
  const bool fileExisted = FileLocalConfigProvider::FileExists(localSettingsPath_);
  // Whether the failure comes from finding settings in both places: then the
  // key store wins and the file goes. A file that was there before and is
  // not in conflict is never removed for a failure of this move (a key store
  // that cannot be read, for instance): it holds the client's settings.
  bool conflict = false;
  try {
    KeyStoreLocalConfigProvider keyStore(this, nodeId_, metaStore_);
    std::map<std::string, ExtendedSetting> settings;
    keyStore.GetSettings(&settings);
    if (FileLocalConfigProvider::FileExists(localSettingsPath_)) {
      if (settings.empty()) {
        return;
      }
      conflict = true;
      ORVIK_THROW(InvalidStateException("Local settings found in keystore"));
    }
    file.ClearFile();
    SettingList list;
    std::vector<std::string> names;
    list.reserve(settings.size());
    names.reserve(settings.size());
    for (const auto& [name, setting] : settings) {
      list.push_back(static_cast<const Setting&>(setting));
      names.push_back(name);
    }
    file.SetSettings(list);
    // Only once the file holds them: a failure before leaves the key store
    // as the one place of the settings.
    keyStore.DeleteSettings(names);
    ORVIK_LOG_INFO(logger_, "Successfully migrated local settings to file.");
  } catch (...) {
    ORVIK_LOG_WARNING(logger_, "Migrating local settings from keystore to file failed"
                                   << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    if (fileExisted && !conflict) {
      return;
    }
    if (!file.RemoveFile()) {
      throw;
    }
  }
}

ExtendedSettingList ClientConfigManager::GetLocalConfig() {
  std::map<std::string, ExtendedSetting> settings;
  Provider().GetSettings(&settings);
  ExtendedSettingList list;
  list.reserve(settings.size());
  for (auto& [name, setting] : settings) {
    list.push_back(std::move(setting));
  }
  return list;
}

bool ClientConfigManager::GetLocalSetting(Encryption kind, const std::string& target, const std::string& name,
                                          Setting* out) const {
  return Provider().GetSetting(kind, target, name, out);
}

void ClientConfigManager::StoreLocalSettings(const SettingList& settings) { Provider().SetSettings(settings); }

void ClientConfigManager::DeleteLocalSettings(const std::vector<std::string>& fullNames) {
  Provider().DeleteSettings(fullNames);
}

void ClientConfigManager::ReadLocalTargetSettings(const std::string& target,
                                                  std::map<std::string, Setting>* settings) const {
  Provider().GetTargetSettings(target, settings);
}

bool ClientConfigManager::ParseGlobalSettingKey(const ConstTuple& key, SettingDefinition* out) const {
  if (!ConfigManager::ParseGlobalSettingKey(key, out)) {
    return false;
  }
  return !Provider().HasSetting(*out);
}

// -- Stored settings -------------------------------------------------------------------

void ClientConfigManager::ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const {
  if (HasClientCrypto()) {
    ReadExtendedSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::NodeRange(Encryption::Client, node)), settings);
  }
  ConfigManager::ReadNodeSettings(node, settings);
}

void ClientConfigManager::ReadTargetSettings(NodeId node, const std::string& target,
                                             std::map<std::string, Setting>* settings) const {
  if (HasClientCrypto()) {
    ReadSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::TargetRange(Encryption::Client, node, target)),
        settings);
  }
  ConfigManager::ReadTargetSettings(node, target, settings);
}

bool ClientConfigManager::IsServerSide() const { return false; }

bool ClientConfigManager::HasClientCrypto() const { return userCrypto_ != nullptr; }

void ClientConfigManager::NotifyConfigChange(const std::string& target, const SettingList& settings) {
  ConfigManager::NotifyConfigChange(target, settings);
  ORVIK_LOG_NOTICE(logger_, "New config loaded: " << SettingsToLogText(settings));
}

// -- Common configuration key --------------------------------------------------------

void ClientConfigManager::OnRemoteConfigChange(const std::string& target, const SettingList& settings) {
  if (target != kBootstrapTarget) {
    return;
  }
  ExecuteSafe([&] {
    for (const Setting& setting : settings) {
      if (setting.name != kCommonConfigKeyName) {
        continue;
      }
      // Straight from the value's bytes into wiped memory: no plain copy of
      // the key is made on the way.
      const MemRange bytes = setting.GetValue().GetMemRange();
      const SecureString key(bytes.Data() == nullptr ? "" : bytes.Data(), bytes.Size());
      commonConfigKeyHelper_.SetCommonConfigKey(key);
      return;
    }
  });
}

void ClientConfigManager::CreateCommonConfigKey() {
  // Never a plain generation: the kelsum has one key, and a new one would
  // replace the stored key and leave every value encrypted under the old
  // one unreadable. The manager's creation loads a key another node stored
  // before it makes one, under the cross-node lock; a key already held
  // (loaded by Initialize, or from the bootstrap settings) needs neither.
  if (!commonConfigKeyHelper_.HasCommonConfigKey()) {
    ConfigManager::CreateCommonConfigKey();
  }
  if (commonConfigKeyHelper_.HasCommonConfigKey()) {
    ORVIK_LOG_NOTICE(logger_, "Created common config key");
  } else {
    ORVIK_LOG_ERROR(logger_, "Failed common config key");
  }
}

// -- Hand-over of the crypto configurations ------------------------------------------

void ClientConfigManager::Initialize(ActorRef lockService, std::shared_ptr<UserCryptoConfig> user,
                                     const std::shared_ptr<ServerCryptoConfig> server) {
  keyRangeLocking_ = std::move(lockService);
  userCrypto_ = std::move(user);
  serverCrypto_ = server;
  EnsureMigratedLocalConfig();
  CreateLocalConfigProvider();
  WatchConfigRanges();
}

void ClientConfigManager::Uninitialize() {
  // After a logout no secret of the kelsum stays in memory.
  commonConfigKeyHelper_.ForgetCommonConfigKey();
  keyRangeLocking_.reset();
  userCrypto_.reset();
  serverCrypto_.reset();
  UnregisterMetaStoreObservers();
}

void ClientConfigManager::WatchConfigRanges() {
  commonConfigKeyHelper_.LoadCommonConfigKey(GetSelf().lock());
  // Kelsums of the oldest key stack keep settings as legacy values too.
  if (!HasCachedMetaStore()) {
    ObserveKeyRange(LegacyConfigRange(kelsumUuid_));
  }
  for (Encryption kind : {Encryption::Client, Encryption::Common, Encryption::None}) {
    ObserveKeyRange(ConfigKeyValueHelper::EncryptionRange(kind));
  }
}

void ClientConfigManager::UnregisterMetaStoreObservers() {
  // The same as the manager's stop: one awaited deregistration after the
  // other, then the records go.
  std::vector<uint32_t> ids = std::move(observerIds_);
  observerIds_.clear();
  for (uint32_t id : ids) {
    Await(metaStore_, &MetaStoreObservable::DeregisterObserver, id);
  }
}

// -- Metadata-store cache and stale metadata ----------------------------------------

bool ClientConfigManager::HasCachedMetaStore() const { return kelsumVersion_ >= KelsumVersion::V4; }

void ClientConfigManager::PinConfigMetadata() {
  if (!HasCachedMetaStore() || metaStore_ == nullptr) {
    return;
  }
  RefreshConfigMetadata();
  const MutableBufferPair range = ConfigKeyValueHelper::AllSettingsRange();
  Await(metaStore_, &MetaStoreCacheControl::PinRanges, std::vector<TupleRange>{ToTupleRange(range)},
        MetaStorePinType::HardPin);
}

void ClientConfigManager::RefreshConfigMetadata() {
  if (!HasCachedMetaStore() || metaStore_ == nullptr) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "Refreshing configuration metadata.");
  const MutableBufferPair range = ConfigKeyValueHelper::AllSettingsRange();
  Await(metaStore_, &MetaStoreCacheControl::FetchRange, ToTupleRange(range));
}

void ClientConfigManager::RegisterStaleMetadataObserver() {
  if (!HasCachedMetaStore() || metaStore_ == nullptr) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "Registering ConfigManager as a stale metadata observer.");
  staleObserverId_ = Await(metaStore_, &StaleMetadata::RegisterStaleMetaObserver, ActorRef(GetSelf().lock()));
}

void ClientConfigManager::UnregisterStaleMetadataObserver() {
  if (!HasCachedMetaStore() || metaStore_ == nullptr || staleObserverId_ == 0) {
    return;
  }
  Await(metaStore_, &StaleMetadata::DeregisterStaleMetaObserver, staleObserverId_);
  staleObserverId_ = 0;
}

void ClientConfigManager::OnStaleMetadata() {}

void ClientConfigManager::OnStaleMetadataInvalidated() { RefreshConfigMetadata(); }

// -- Setting encryption ----------------------------------------------------------------

Tuple ClientConfigManager::EncryptValue(Encryption kind, const Tuple& value) {
  switch (kind) {
    case Encryption::Client:
      return ClientEncrypt(value);
    case Encryption::Hidden:
      return ServerEncrypt(value);
    default:
      return ConfigManager::EncryptValue(kind, value);
  }
}

Tuple ClientConfigManager::DecryptValue(Encryption kind, const Tuple& stored) const {
  if (kind == Encryption::Client) {
    return ClientDecrypt(stored);
  }
  return ConfigManager::DecryptValue(kind, stored);
}

Tuple ClientConfigManager::ClientEncrypt(const Tuple& value) const {
  const UserCryptoConfig* crypto = GetClientCrypto();
  // The user's crypto configuration gives the IV and the cipher text as one
  // text; the stored form keeps them as two, cipher text first.
  const std::string sealed = crypto->EncryptToStoredForm(Bytes(value));
  if (sealed.size() < kIvSize) {
    ORVIK_THROW(CryptoException("Unable to encrypt client setting"));
  }
  return MakeProtectedValue(sealed.substr(kIvSize), sealed.substr(0, kIvSize));
}

Tuple ClientConfigManager::ServerEncrypt(const Tuple& value) const {
  if (value.DataSize() == 0) {
    return Tuple();
  }
  if (serverCrypto_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The hub's crypto configuration is missing"));
  }
  return EncryptToTuple(serverCrypto_->GetRsaCrypto(), value);
}

Tuple ClientConfigManager::ClientDecrypt(const ConstTuple& stored) const {
  const TupleElement cipher = stored.Get(0);
  const TupleElement iv = stored.Get(1);
  if (cipher.GetType() != TupleElementType::String || iv.GetType() != TupleElementType::String) {
    ORVIK_THROW(CryptoException("Unable to decrypt client setting"));
  }
  const UserCryptoConfig* crypto = GetClientCrypto();
  const std::string bytes = crypto->DecryptStoredForm(iv.TextAsString() + cipher.TextAsString());
  Tuple plain{ConstTuple(bytes)};
  // A damaged or foreign value that the user's crypto does not refuse
  // decrypts to garbage, which must never be walked as a tuple. A sound one
  // may hold any number of elements (a long list).
  if (!plain.IsWellFormed()) {
    ORVIK_THROW(CryptoException("Unable to decrypt client setting"));
  }
  return plain;
}

}  // namespace Config
