#include "ConfigManager/Client/ClientSettingGroups.h"

#include <array>
#include <atomic>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Auth/V6/PasswordComplexity.h"
#include "ConfigManager/Client/WebServiceSettings.h"
#include "FileSystem/Auth/V6/SsoSettings.h"

namespace Config {

namespace {

using SlotArray = std::array<std::atomic<SettingGroupFunction>, kClientSettingGroupCount>;

// The groups of components below this one are known here and filled from the
// start; the others are registered by their components.
SlotArray& Slots() {
  static SlotArray slots{};
  static const bool filled = [] {
    slots[static_cast<size_t>(ClientSettingGroup::Sso)].store(&GetSsoSettings);
    slots[static_cast<size_t>(ClientSettingGroup::PasswordComplexity)].store(&GetPasswordComplexitySettings);
    slots[static_cast<size_t>(ClientSettingGroup::WebService)].store(&GetWebServiceSettings);
    return true;
  }();
  static_cast<void>(filled);
  return slots;
}

size_t IndexOf(ClientSettingGroup group) {
  const auto index = static_cast<size_t>(group);
  if (index >= kClientSettingGroupCount) {
    ORVIK_THROW(InvalidArgumentException("Invalid setting group"), static_cast<uint32_t>(index));
  }
  return index;
}

}  // namespace

void RegisterClientSettingGroup(ClientSettingGroup group, SettingGroupFunction function) {
  Slots()[IndexOf(group)].store(function, std::memory_order_release);
}

const SettingDefinitionList& GetClientSettingGroup(ClientSettingGroup group) {
  SettingGroupFunction function = Slots()[IndexOf(group)].load(std::memory_order_acquire);
  if (function == nullptr) {
    ORVIK_THROW(InvalidStateException("Setting group not registered"), GetClientSettingGroupFunctionName(group));
  }
  return function();
}

std::string GetClientSettingGroupFunctionName(ClientSettingGroup group) {
  static constexpr std::array<const char*, kClientSettingGroupCount> kNames = {
      "Config::GetKelsumInitSettings",
      "Config::GetKelsumConfigSettings",
      "Config::GetRemoteRekeySettings",
      "Config::GetCompressionSettings",
      "Config::GetCryptoStoreSettings",
      "Config::GetDataCacheSettings",
      "Config::GetFileLockingGCSettings",
      "DefineRemoteKeystoreSettings",
      "Config::GetMetaStoreCacheSettings",
      "DefineMetaStoreSynchronizerSettings",
      "Config::GetFileStoreSettings",
      "Config::GetFileStoreStuckStateSettings",
      "Config::GetClientObjectStoreSettings",
      "Config::GetSnapshotSchedulerSettings",
      "Config::GetAuditSettings",
      "Config::V6::GetObjectStoreCredentialSettingsV6",
      "Config::GetSsoSettings",
      "Config::GetPasswordComplexitySettings",
      "Config::GetObjectStoreCredentialSettings",
      "Config::GetWebServiceSettings",
      "Config::GetTrevaneSettings",
      "Config::GetExternalFilesSettings",
  };
  return kNames[IndexOf(group)];
}

}  // namespace Config
