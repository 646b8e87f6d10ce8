// Local settings kept in the JSON local settings file of the kelsum's local
// directory. Nothing is cached: every operation reads the file as it is on
// disk, and every change rewrites it once, atomically.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ConfigManager/Client/JsonLocalConfig.h"
#include "ConfigManager/Client/LocalConfigProviderBase.h"

namespace Config {

class ConfigSettingsBuilder;
class SettingsUtils;

/// Values are turned into stored form and back only through the manager's
/// settings utilities, which apply each definition's encryption, so
/// protected values reach the file encrypted. A file that cannot be read
/// (missing, not JSON, wrong version, no settings object) fails every
/// operation before anything is written.
class FileLocalConfigProvider : public LocalConfigProviderBase {
 public:
  /// Neither pointer is owned; both must outlive the provider.
  FileLocalConfigProvider(SettingsUtils* settingsUtils, const ConfigSettingsBuilder* builder,
                          const boost::filesystem::path& directory);
  ~FileLocalConfigProvider() override;

  /// A member that cannot be read (unknown name, wrong JSON type, bad Base64,
  /// a stored value that is no tuple) is skipped with the warning "Unable to
  /// read local setting from file" and the failure's text.
  void GetSettings(std::map<std::string, ExtendedSetting>* settings) const override;
  /// `kind` is not used: the definition decides how the member is read.
  bool GetSetting(SettingDefinition::Encryption kind, const std::string& target, const std::string& name,
                  Setting* out) const override;
  /// All or nothing: an unknown name or a failure of the settings utilities
  /// throws before the file is written.
  void SetSettings(const SettingList& settings) override;
  /// Byte-exact comparison of the full name with the members' keys.
  bool HasSetting(const SettingDefinition& definition) const override;
  void DeleteSettings(const std::vector<std::string>& fullNames) override;
  void GetTargetSettings(const std::string& target, std::map<std::string, Setting>* settings) const override;

  /// Writes a file with no settings.
  void ClearFile();
  /// JsonLocalConfig::Remove of the file.
  bool RemoveFile();
  /// Whether the local settings file exists in `directory`.
  static bool FileExists(const boost::filesystem::path& directory);

 private:
  JsonObjectPtr ReadSettingsObject() const;
  template <typename Out, typename Deserialize>
  bool ReadMember(const std::string& key, const Poco::Dynamic::Var& value, Out* out,
                  Deserialize&& deserialize) const;

  // Set in the constructor, then read-only.
  SettingsUtils* settingsUtils_;
  const ConfigSettingsBuilder* builder_;
  JsonLocalConfig file_;
};

}  // namespace Config
