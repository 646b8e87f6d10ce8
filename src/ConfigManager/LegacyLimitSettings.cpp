#include "ConfigManager/LegacyLimitSettings.h"

#include <string_view>

std::string LimitSettingConfigKey(const std::string& limitName) {
  static constexpr std::pair<std::string_view, const char*> kKeys[] = {
      {"MaxFsSize", "dataLimit"},
      {"MaxFsEntries", "entriesLimit"},
      {"MaxStorageSize", "storageLimit"},
  };
  for (const auto& [name, key] : kKeys) {
    if (limitName == name) {
      return key;
    }
  }
  return {};
}

std::pair<std::string, std::string> MakeLimitSettingAlias(const std::string& limitName) {
  return {"FileSystem." + limitName, "KelsumConfig." + LimitSettingConfigKey(limitName)};
}

const std::vector<std::pair<std::string, std::string>>& GetLimitSettingAliases() {
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      MakeLimitSettingAlias("MaxFsSize"),
      MakeLimitSettingAlias("MaxFsEntries"),
      MakeLimitSettingAlias("MaxStorageSize"),
  };
  return aliases;
}

std::optional<std::string> FindLimitSettingAlias(const std::string& fullName) {
  for (const auto& [limit, alias] : GetLimitSettingAliases()) {
    if (limit == fullName) {
      return alias;
    }
  }
  return std::nullopt;
}
