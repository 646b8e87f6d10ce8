#include "ConfigManager/LegacyLimitSettings.h"

#include <map>

std::optional<std::string> GetLegacyLimitSettingName(const std::string& fullName) {
  static const std::map<std::string, std::string> companions = {
      {"FileSystem.MaxFsSize", "KelsumConfig.dataLimit"},
      {"FileSystem.MaxFsEntries", "KelsumConfig.entriesLimit"},
      {"FileSystem.MaxStorageSize", "KelsumConfig.storageLimit"},
  };
  const auto found = companions.find(fullName);
  if (found == companions.end()) {
    return std::nullopt;
  }
  return found->second;
}
