// Stored settings in the metadata store: key checks, reading, deleting and
// writing, and the turning of stored values back into settings.
#include <sstream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"

namespace Config {

namespace {

void RequireMetaStore(const ActorRef& metaStore) {
  if (metaStore == nullptr) {
    ORVIK_THROW(InvalidStateException("The configuration manager has no metadata store"));
  }
}

std::string KeyText(const ConstTuple& key) {
  std::ostringstream text;
  text << key;
  return text.str();
}

}  // namespace

bool ConfigManager::CheckSettingEncryption(const SettingDefinition& definition, Encryption storedKind) const {
  const std::string fullName = JoinTargetAndName(definition.target, definition.name);
  if (definition.encryption != storedKind) {
    ORVIK_LOG_ERROR(logger_, "The configuration setting "
                                 << fullName
                                 << " has encryption restrictions. See setting help for more "
                                    "information.");
    return false;
  }
  if (IsEncryptionUsable(storedKind)) {
    return true;
  }
  ORVIK_LOG_ERROR(logger_, "Unsupported setting encryption for " << fullName);
  return false;
}

bool ConfigManager::ParseSettingKey(const ConstTuple& key, SettingDefinition* out) const {
  std::string failure;
  try {
    if (!key.IsValid()) {
      ORVIK_THROW(InvalidArgumentException("Malformed setting key"));
    }
    const std::string target = ConfigKeyValueHelper::GetTarget(key);
    const std::string name = ConfigKeyValueHelper::GetName(key);
    *out = builder_->GetDefinition(target, name);
    if (!CheckLocality(ConfigKeyValueHelper::GetNodeId(key), out->localityFlags)) {
      return false;
    }
    return CheckSettingEncryption(*out, ConfigKeyValueHelper::GetEncryption(key));
  } catch (const InvalidKeyException&) {
    ORVIK_LOG_DEBUG(logger_, "Unknown config: " << key);
    return false;
  } catch (const std::exception& e) {
    failure = GetOriginalExceptionMessage(e);
  }
  ORVIK_LOG_ERROR(logger_, "Invalid config: " << KeyText(key) << " " << failure);
  return false;
}

bool ConfigManager::ParseGlobalSettingKey(const ConstTuple& key, SettingDefinition* out) const {
  std::string failure;
  try {
    if (!key.IsValid()) {
      ORVIK_THROW(InvalidArgumentException("Malformed setting key"));
    }
    if (ConfigKeyValueHelper::GetNodeId(key) != 0) {
      return false;
    }
  } catch (const std::exception& e) {
    failure = GetOriginalExceptionMessage(e);
  }
  if (!failure.empty()) {
    ORVIK_LOG_ERROR(logger_, "Invalid config: " << KeyText(key) << " " << failure);
    return false;
  }
  return ParseSettingKey(key, out);
}

bool ConfigManager::DeserializeValue(const SettingDefinition& definition, const ConstTuple& stored,
                                     const DeserializeFunction& func, bool allowServerSide) const {
  std::string failure;
  try {
    if (MaskHiddenValue(definition, func, allowServerSide)) {
      return true;
    }
    // Stored values come from the replicated metadata store: they are walked
    // only once their bytes are known to form a tuple. A value may hold any
    // number of elements (a long list).
    const Tuple copy(stored);
    if (!copy.IsWellFormed()) {
      ORVIK_THROW(InvalidArgumentException("Malformed setting value"));
    }
    const Tuple plain = DecryptValue(definition.encryption, copy);
    if (!plain.IsWellFormed() || plain.Size() == 0) {
      ORVIK_THROW(InvalidArgumentException("Malformed setting value"));
    }
    func(definition, plain.Get(0));
    return true;
  } catch (const std::exception& e) {
    failure = GetOriginalExceptionMessage(e);
  }
  ORVIK_LOG_ERROR(logger_, "Invalid config: " << failure);
  return false;
}

bool ConfigManager::DeserializeSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                       Setting* out) const {
  return DeserializeValue(definition, stored, DeserializeSettingFunc(out), true);
}

bool ConfigManager::DeserializeExtendedSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                               ExtendedSetting::Scope scope, ExtendedSetting* out) const {
  return DeserializeValue(definition, stored, DeserializeExtendedSettingFunc(scope, out), false);
}

bool ConfigManager::DeserializeStoredSetting(const ConstTuple& key, const ConstTuple& value, Setting* out) const {
  SettingDefinition definition;
  if (!ParseSettingKey(key, &definition)) {
    return false;
  }
  return DeserializeSetting(definition, value, out);
}

bool ConfigManager::DeserializeStoredExtendedSetting(const ConstTuple& key, const ConstTuple& value,
                                                     ExtendedSetting* out) const {
  SettingDefinition definition;
  if (!ParseSettingKey(key, &definition)) {
    return false;
  }
  const ExtendedSetting::Scope scope =
      ConfigKeyValueHelper::GetNodeId(key) == 0 ? ExtendedSetting::Scope::Global : ExtendedSetting::Scope::Local;
  return DeserializeExtendedSetting(definition, value, scope, out);
}

void ConfigManager::ReadSettingsInRange(const KeyRangeQuery& query, std::map<std::string, Setting>* settings) const {
  if (metaStore_ == nullptr) {
    return;
  }
  std::unique_ptr<IteratorBase<ConstTuple>> iterator = Await(metaStore_, &TupleKeyStore::GetIterator, query);
  for (; iterator != nullptr && iterator->IsValid(); iterator->MoveNext()) {
    Setting setting;
    if (DeserializeStoredSetting(iterator->GetKey(), iterator->GetValue(), &setting)) {
      settings->emplace(setting.GetFullName(), std::move(setting));
    }
  }
}

void ConfigManager::ReadExtendedSettingsInRange(const KeyRangeQuery& query,
                                                std::map<std::string, ExtendedSetting>* settings) const {
  if (metaStore_ == nullptr) {
    return;
  }
  std::unique_ptr<IteratorBase<ConstTuple>> iterator = Await(metaStore_, &TupleKeyStore::GetIterator, query);
  for (; iterator != nullptr && iterator->IsValid(); iterator->MoveNext()) {
    ExtendedSetting setting;
    if (DeserializeStoredExtendedSetting(iterator->GetKey(), iterator->GetValue(), &setting)) {
      settings->emplace(setting.GetFullName(), std::move(setting));
    }
  }
}

void ConfigManager::ReadTargetSettings(NodeId node, const std::string& target,
                                       std::map<std::string, Setting>* settings) const {
  if (HasClientCrypto()) {
    ReadSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::TargetRange(Encryption::Common, node, target)),
        settings);
    ReadSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::TargetRange(Encryption::Hidden, node, target)),
        settings);
  }
  ReadSettingsInRange(
      ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::TargetRange(Encryption::None, node, target)), settings);
}

void ConfigManager::ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const {
  if (HasClientCrypto()) {
    ReadExtendedSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::NodeRange(Encryption::Common, node)), settings);
    ReadExtendedSettingsInRange(
        ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::NodeRange(Encryption::Hidden, node)), settings);
  }
  ReadExtendedSettingsInRange(
      ConfigKeyValueHelper::RangeQuery(ConfigKeyValueHelper::NodeRange(Encryption::None, node)), settings);
}

bool ConfigManager::GetStoredSetting(Encryption kind, NodeId node, const std::string& target,
                                     const std::string& name, Setting* out) const {
  if (metaStore_ == nullptr) {
    return false;
  }
  const Tuple key = ConfigKeyValueHelper::MakeSettingKey(kind, node, target, name);
  std::unique_ptr<IteratorBase<ConstTuple>> iterator =
      Await(metaStore_, &TupleKeyStore::GetIterator, ConfigKeyValueHelper::KeyQuery(key));
  if (iterator == nullptr || !iterator->IsValid()) {
    return false;
  }
  return DeserializeStoredSetting(iterator->GetKey(), iterator->GetValue(), out);
}

bool ConfigManager::HasStoredSetting(NodeId node, const SettingDefinition& definition) const {
  if (metaStore_ == nullptr) {
    return false;
  }
  const Tuple key =
      ConfigKeyValueHelper::MakeSettingKey(definition.encryption, node, definition.target, definition.name);
  std::unique_ptr<IteratorBase<ConstTuple>> iterator =
      Await(metaStore_, &TupleKeyStore::GetIterator, ConfigKeyValueHelper::KeyQuery(key));
  return iterator != nullptr && iterator->IsValid();
}

void ConfigManager::DeleteStoredSettings(NodeId node, const std::vector<std::string>& fullNames) {
  RequireMetaStore(metaStore_);
  // Every key first: an unknown name must delete nothing.
  std::vector<Tuple> keys;
  keys.reserve(fullNames.size());
  for (const std::string& fullName : fullNames) {
    const SettingDefinition& definition = builder_->GetDefinition(fullName);
    keys.push_back(
        ConfigKeyValueHelper::MakeSettingKey(definition.encryption, node, definition.target, definition.name));
  }
  std::shared_ptr<TupleWriteBatch> batch = Await(metaStore_, &TupleKeyStore::CreateWriteBatch);
  for (const Tuple& key : keys) {
    batch->Delete(key);
  }
  Await(metaStore_, &TupleKeyStore::Commit, batch);
}

void ConfigManager::WriteSettingToBatch(NodeId node, const Setting& setting, TupleWriteBatch* batch) {
  const SettingDefinition definition = builder_->GetDefinition(setting.GetFullName());
  const Tuple key = ConfigKeyValueHelper::MakeSettingKey(definition.encryption, node, setting.target, setting.name);
  const Tuple value = SerializeValue(definition.encryption, definition, setting);
  batch->Put(key, value);
}

void ConfigManager::StoreSettings(NodeId node, const SettingList& settings) {
  RequireMetaStore(metaStore_);
  std::shared_ptr<TupleWriteBatch> batch = Await(metaStore_, &TupleKeyStore::CreateWriteBatch);
  for (const Setting& setting : settings) {
    WriteSettingToBatch(node, setting, batch.get());
  }
  Await(metaStore_, &TupleKeyStore::Commit, batch);
}

}  // namespace Config
