#include "ConfigManager/LegacySettingsHelper.h"

#include <array>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/LegacyCryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

namespace {

constexpr KelsumVersion kLegacyVersion{1};
constexpr uint8_t kLegacyKeyMarker = 1;
constexpr const char* kLegacyParseContext = "Parsing legacy setting";

enum class ParameterKind { Limit, PresenceFlag, Plain };

ParameterKind KindOf(const std::string& name) {
  if (name == "dataLimit" || name == "entriesLimit") {
    return ParameterKind::Limit;
  }
  if (name == "locationConstraint" || name == "virtualAddressing") {
    return ParameterKind::PresenceFlag;
  }
  return ParameterKind::Plain;
}

Tuple LegacyBound(const TupleElement& marker) {
  Tuple bound;
  bound.Reserve(TupleElement(kLegacyKeyMarker).GetSerializedSize() + marker.GetSerializedSize());
  bound.Append(TupleElement(kLegacyKeyMarker)).Append(marker);
  return bound;
}

}  // namespace

LegacySettingsHelper::LegacySettingsHelper(FileSystemConfig* fileSystemConfig,
                                           const LegacyCryptoHelper* legacyCrypto,
                                           const ConfigSettingsBuilder* builder, KelsumVersion kelsumVersion)
    : kelsumVersion_(kelsumVersion),
      fileSystemConfig_(fileSystemConfig),
      legacyCrypto_(legacyCrypto),
      builder_(builder),
      codec_(BasicTypesKvHelper::Create(kelsumVersion)) {}

LegacySettingsHelper::~LegacySettingsHelper() = default;

bool LegacySettingsHelper::IsFsConfigTarget(const std::string& target) {
  return target == "KelsumConfig" || target == "KelsumInit" || target == "ConfigBootstrap";
}

bool LegacySettingsHelper::IsFsConfigSetting(const std::string& target, const std::string& name) const {
  if (!IsFsConfigTarget(target)) {
    return false;
  }
  const std::string fullName = JoinTargetAndName(target, name);
  if (!builder_->HasDefinition(fullName)) {
    ORVIK_THROW(InvalidKeyException("Invalid key " + fullName));
  }
  return true;
}

bool LegacySettingsHelper::IsLegacyTarget(const std::string& target) const {
  return IsFsConfigTarget(target) && kelsumVersion_ == kLegacyVersion;
}

bool LegacySettingsHelper::IsLegacySetting(const std::string& target, const std::string& name) const {
  return IsFsConfigSetting(target, name) && kelsumVersion_ == kLegacyVersion;
}

bool LegacySettingsHelper::CheckFsConfigSettings(const std::vector<std::string>& fullNames) const {
  if (fullNames.empty()) {
    ORVIK_THROW(InvalidArgumentException());
  }
  size_t fsSettings = 0;
  for (const std::string& fullName : fullNames) {
    const auto [target, name] = SplitFullName(fullName);
    if (IsFsConfigSetting(target, name)) {
      ++fsSettings;
    }
  }
  if (fsSettings == fullNames.size()) {
    return true;
  }
  if (fsSettings == 0) {
    return false;
  }
  ORVIK_THROW(InvalidArgumentException(), "Mixing legacy/non-legacy settings!");
}

bool LegacySettingsHelper::CheckFsConfigSettings(const SettingList& settings) const {
  std::vector<std::string> fullNames;
  fullNames.reserve(settings.size());
  for (const Setting& setting : settings) {
    fullNames.push_back(setting.GetFullName());
  }
  return CheckFsConfigSettings(fullNames);
}

bool LegacySettingsHelper::SetLocalConfig(const SettingList& settings) const {
  if (settings.empty()) {
    return true;
  }
  if (CheckFsConfigSettings(settings)) {
    ORVIK_THROW(InvalidArgumentException(), "Legacy settings doesn't support local values!");
  }
  return false;
}

bool LegacySettingsHelper::DeleteLocalConfig(const std::vector<std::string>& fullNames) const {
  if (fullNames.empty()) {
    return true;
  }
  if (CheckFsConfigSettings(fullNames)) {
    ORVIK_THROW(InvalidArgumentException(), "Legacy settings doesn't support local values!");
  }
  return false;
}

bool LegacySettingsHelper::SetGlobalConfig(const SettingList& settings, const UserCryptoConfig* userCrypto,
                                           const ServerCryptoConfig* serverCrypto) {
  if (settings.empty()) {
    return true;
  }
  if (!CheckFsConfigSettings(settings) || kelsumVersion_ > kLegacyVersion) {
    return false;
  }
  std::map<std::string, uint64_t> numbers;
  std::map<std::string, std::string> texts;
  std::vector<std::string> deletions;
  for (const Setting& setting : settings) {
    const TupleElement value = setting.GetValue();
    switch (KindOf(setting.name)) {
      case ParameterKind::Limit:
        numbers.emplace(setting.name, value.ScalarAsUint64());
        break;
      case ParameterKind::PresenceFlag:
        if (value.ScalarAsUint64() != 0) {
          texts.emplace(setting.name, setting.GetValueString());
        } else {
          deletions.push_back(setting.name);
        }
        break;
      case ParameterKind::Plain: {
        const SettingDefinition& definition = builder_->GetDefinition(setting.target, setting.name);
        std::optional<std::string> cipher = legacyCrypto_->TryEncrypt(definition, value, userCrypto, serverCrypto);
        texts.emplace(setting.name, cipher ? std::move(*cipher) : setting.GetValueString());
        break;
      }
    }
  }
  fileSystemConfig_->SetValues(numbers, {});
  fileSystemConfig_->SetValues(texts, deletions);
  return true;
}

bool LegacySettingsHelper::DeleteGlobalConfig(const std::vector<std::string>& fullNames) {
  if (fullNames.empty()) {
    return true;
  }
  if (kelsumVersion_ > kLegacyVersion || !CheckFsConfigSettings(fullNames)) {
    return false;
  }
  std::vector<std::string> names;
  names.reserve(fullNames.size());
  for (const std::string& fullName : fullNames) {
    names.push_back(builder_->GetDefinition(fullName).name);
  }
  fileSystemConfig_->SetValues(std::map<std::string, std::string>(), names);
  return true;
}

std::string LegacySettingsHelper::DecryptWhereNeeded(const SettingDefinition& definition, const std::string& text,
                                                     const UserCryptoConfig* userCrypto,
                                                     const ServerCryptoConfig* serverCrypto) const {
  std::optional<std::string> plain =
      legacyCrypto_->TryDecrypt(definition, TupleElement(text), userCrypto, serverCrypto);
  return plain ? std::move(*plain) : text;
}

bool LegacySettingsHelper::ReadParameterText(const std::string& name, std::string* text) const {
  if (KindOf(name) == ParameterKind::Limit) {
    uint64_t number = 0;
    if (!fileSystemConfig_->GetValue(name, &number)) {
      return false;
    }
    *text = std::to_string(number);
    return true;
  }
  return fileSystemConfig_->GetValue(name, text);
}

bool LegacySettingsHelper::GetSetting(const SettingDefinition& definition, const UserCryptoConfig* userCrypto,
                                      const ServerCryptoConfig* serverCrypto, Setting* out, bool* found) const {
  if (!IsLegacySetting(definition.target, definition.name)) {
    return false;
  }
  std::string text;
  *found = ReadParameterText(definition.name, &text);
  if (KindOf(definition.name) == ParameterKind::PresenceFlag) {
    *out = definition.CreateSetting(*found ? 1u : 0u);
    *found = true;
  } else if (*found) {
    *out = definition.CreateSetting(DecryptWhereNeeded(definition, text, userCrypto, serverCrypto));
  }
  return true;
}

bool LegacySettingsHelper::GetTargetSettings(const std::string& target, const UserCryptoConfig* userCrypto,
                                             const ServerCryptoConfig* serverCrypto, SettingList* out) const {
  if (!IsLegacyTarget(target)) {
    return false;
  }
  for (const Setting& defaultSetting : builder_->GetDefaultSettings(target)) {
    const SettingDefinition& definition = builder_->GetDefinition(defaultSetting.GetFullName());
    std::string text;
    const bool stored = ReadParameterText(definition.name, &text);
    if (KindOf(definition.name) == ParameterKind::PresenceFlag) {
      out->push_back(definition.CreateSetting(stored ? 1u : 0u));
    } else if (stored) {
      out->push_back(definition.CreateSetting(DecryptWhereNeeded(definition, text, userCrypto, serverCrypto)));
    } else {
      out->push_back(defaultSetting);
    }
  }
  return true;
}

bool LegacySettingsHelper::ParseRemoteUpdate(const MetaStoreRemoteUpdate& update, const UserCryptoConfig* userCrypto,
                                             const ServerCryptoConfig* serverCrypto, Setting* out) const {
  const ConstTuple& key = update.key;
  // Keys of remote updates come from other nodes: walked only once their
  // bytes are known to form a tuple.
  if (!key.IsValid() || key.Size() < 3) {
    return false;
  }
  const TupleElement marker = key.Get(0);
  if (marker.GetType() != TupleElementType::UInt8 || marker.GetUInt8() != kLegacyKeyMarker) {
    return false;
  }
  const std::string name = key.Get(2).TextAsString();
  const SettingDefinition* definition = nullptr;
  for (const auto& [lowerName, candidate] : builder_->GetDefinitions()) {
    if (candidate.name == name) {
      definition = &candidate;
      break;
    }
  }
  if (definition == nullptr) {
    return false;
  }
  const ParameterKind kind = KindOf(name);
  if (update.operation == UpdateOperation::Delete) {
    // A deleted parameter is no longer in force: what takes its place is
    // "off" for a presence flag and the default for anything else, never the
    // value the parameter held before.
    *out = kind == ParameterKind::PresenceFlag ? definition->CreateSetting(0u) : MakeDefaultSetting(*definition);
    return true;
  }
  if (update.operation != UpdateOperation::Put || !update.value) {
    return false;
  }
  std::string text;
  if (kind == ParameterKind::Limit) {
    text = std::to_string(codec_->DecodeUInt64(*update.value));
  } else {
    text = DecryptWhereNeeded(*definition, codec_->DecodeString(*update.value), userCrypto, serverCrypto);
  }
  *out = definition->CreateSetting(definition->ParseInput(text, kLegacyParseContext));
  return true;
}

void LegacySettingsHelper::CollectRemoteUpdates(const MetaStoreObserver::MetaStoreTransaction& updates,
                                                const UserCryptoConfig* userCrypto,
                                                const ServerCryptoConfig* serverCrypto,
                                                std::map<std::string, SettingList>* settingsByTarget) const {
  if (kelsumVersion_ > kLegacyVersion) {
    return;
  }
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    Setting setting;
    if (update != nullptr && ParseRemoteUpdate(*update, userCrypto, serverCrypto, &setting)) {
      (*settingsByTarget)[setting.target].push_back(std::move(setting));
    }
  }
}

MutableBufferPair LegacySettingsHelper::GetLegacyKeyRange() const {
  if (kelsumVersion_ > kLegacyVersion) {
    return MutableBufferPair();
  }
  Tuple first = LegacyBound(TupleElement::Min());
  Tuple last = LegacyBound(TupleElement::Max());
  return MutableBufferPair(std::move(first.GetBuffer()), std::move(last.GetBuffer()));
}

}  // namespace Config
