#include "ConfigManager/FsSettingsAccessor.h"

#include <utility>

#include <boost/numeric/conversion/cast.hpp>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"

namespace {

constexpr KelsumVersion kVersionWhenUnset{3};
constexpr uint64_t kBytesPerKiB = 1024;

}  // namespace

FsSettingsAccessor::FsSettingsAccessor(ActorRef configManager) : configManager_(std::move(configManager)) {}

bool FsSettingsAccessor::TryGet(const std::string& target, const std::string& name, Config::Setting* out) const {
  return SyncCall(0, configManager_, &ConfigManagerBase::GetSetting, target, name,
                  ConfigManagerBase::GetSettingScope::GlobalOnly, out);
}

Config::Setting FsSettingsAccessor::GetRequired(const std::string& target, const std::string& name) const {
  Config::Setting setting;
  if (!TryGet(target, name, &setting)) {
    ORVIK_THROW(InvalidKeyException("Invalid key " + Config::JoinTargetAndName(target, name)));
  }
  return setting;
}

KelsumVersion FsSettingsAccessor::GetKelsumVersion() const {
  Config::Setting setting;
  if (!TryGet("KelsumInit", "kelsumVersion", &setting)) {
    return kVersionWhenUnset;
  }
  return KelsumVersion(boost::numeric_cast<uint16_t>(setting.GetValue().ScalarAsUint64()));
}

std::string FsSettingsAccessor::GetEncryptionMode() const {
  Config::Setting setting;
  if (!TryGet("KelsumInit", "encryptionMode", &setting)) {
    return "encrypted";
  }
  return setting.GetStringValue();
}

uint64_t FsSettingsAccessor::GetBlockSize() const {
  const Config::Setting setting = SyncCall(0, configManager_, &ConfigManagerBase::GetTargetSetting,
                                           std::string("KelsumConfig"), std::string("blockSize"));
  return uint64_t{setting.GetUInt32()} * kBytesPerKiB;
}

std::string FsSettingsAccessor::GetStorageClass() const {
  const Config::Setting setting = SyncCall(0, configManager_, &ConfigManagerBase::GetTargetSetting,
                                           std::string("KelsumConfig"), std::string("storageClass"));
  return setting.GetStringValue();
}

void FsSettingsAccessor::SetGlobalSetting(const Config::Setting& setting) const {
  SyncCall(0, configManager_, &ConfigManagerBase::SetGlobalConfig, Config::SettingList{setting});
}
