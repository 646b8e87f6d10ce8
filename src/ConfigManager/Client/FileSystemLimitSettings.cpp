#include "ConfigManager/Client/FileSystemLimitSettings.h"

#include <string>

#include "Common/Utils/DataSizeParser.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/Client/FileSystemSettingNames.h"
#include "ConfigManager/FileSystemAccessMode.h"

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

constexpr const char* kSizeUnits = "Supported units: B, MB, GB, TB.";
constexpr const char* kGlobalOnlyNote =
    " The option must always be preceded by the '--global' option. Setting it to 0 removes the "
    "limit.";

SettingDefinitionList BuildLimitSettings(Edit limitEdit) {
  const TupleElement noLimit(uint64_t{0});
  SettingDefinitionList rows;
  rows.reserve(6);
  auto add = [&rows](const std::string& name, const TupleElement& defaultValue, Edit edit, uint8_t level,
                     const std::string& description, const std::string& typeDescription, SettingValidator validator,
                     SettingInputParser parser, SettingDisplayFormatter formatter) {
    rows.emplace_back(kFileSystemTarget, name, defaultValue, Effect::Immediate, edit, level, Encryption::None,
                      SettingDefinition::kGlobal, description, typeDescription, std::move(validator),
                      std::move(parser), std::move(formatter));
  };
  auto addSize = [&](const std::string& name, const std::string& description) {
    add(name, noLimit, limitEdit, 0, description + kGlobalOnlyNote, kSizeUnits, {},
        &ParseDataSizeText<DataSizeParser::Mode::Binary>, &FormatDataSizeText<false>);
  };
  auto addCount = [&](const std::string& name, const std::string& description) {
    add(name, noLimit, limitEdit, 0, description + kGlobalOnlyNote, "", {}, {}, {});
  };

  addSize("MaxFsSize", "Sets the maximum file system size.");
  addCount("MaxFsEntries", "Maximum number of entries (files + directories + symlinks).");
  addSize("MaxStorageSize", "Sets the maximum object storage consumed by user data.");
  addSize("MaxExternalFilesSize", "Sets the maximum total size of external files.");
  addCount("MaxExternalFilesCount", "Sets the maximum number of external files.");
  add("FileSystemAccessMode", TupleElement(uint32_t{0}), Edit::No, 2,
      "Indicates whether the kelsum is put in read-only mode", DescribeFileSystemAccessModes(), &IsBooleanFlag,
      &ParseBoolText, {});
  return rows;
}

}  // namespace

const SettingDefinitionList& GetFileSystemLimitSettings() {
  static const SettingDefinitionList settings = BuildLimitSettings(Edit::No);
  return settings;
}

namespace V6 {

const SettingDefinitionList& GetFileSystemLimitSettingsV6() {
  static const SettingDefinitionList settings = BuildLimitSettings(Edit::Admin);
  return settings;
}

}  // namespace V6

}  // namespace Config
