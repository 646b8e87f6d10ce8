#include "ConfigManager/Client/FileSystemActorSettingsV6.h"

#include <string>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/Client/FileSystemSettingNames.h"

namespace Config::V6 {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

// The rows of the older generation start as copies of the current ones, so
// the texts and hooks the two share cannot drift apart.
SettingDefinition CopyCurrent(const std::string& name) {
  for (const SettingDefinition& definition : GetFileSystemActorSettings()) {
    if (definition.name == name) {
      return definition;
    }
  }
  ORVIK_THROW(InternalErrorException("Missing file-system setting"), name);
}

SettingDefinitionList BuildFileSystemActorSettingsV6() {
  SettingDefinitionList rows;
  rows.reserve(22);
  for (const std::string& name :
       {std::string("LockingExtensions"), std::string("HighContentionLockingExtensions"), std::string("FileLocking"),
        std::string("IoTimeout"), std::string("WindowsPermissions"), MountPointLinux, MountPointOSX, MountPointiOS,
        MountPointAndroid, MountPointWindows, MountPointWindowsLabel}) {
    rows.push_back(CopyCurrent(name));
  }

  SettingDefinition scheme = CopyCurrent("DefaultMountPointScheme");
  scheme.encryption = Encryption::Client;
  rows.push_back(std::move(scheme));

  SettingDefinition rootPoint = CopyCurrent("RootPoint");
  rootPoint.effect = Effect::Immediate;
  rows.push_back(std::move(rootPoint));

  rows.push_back(CopyCurrent("PinnedEntries"));
  rows.push_back(CopyCurrent("PendingDataReleases"));

  SettingDefinition forbid = CopyCurrent("ForbidSpecialCharacters");
  forbid.encryption = Encryption::Client;
  forbid.inputParser = SettingInputParser();
  rows.push_back(std::move(forbid));

  rows.push_back(CopyCurrent("DriverDebugLogs"));
  rows.push_back(CopyCurrent("MultiLoginEnabled"));
  rows.push_back(CopyCurrent("AuditDirCryptoKey"));

  rows.emplace_back(kFileSystemTarget, "ForcePathsNfdForm", TupleElement(uint32_t{0}), Effect::AfterRestart,
                    Edit::Yes, 2, Encryption::None, SettingDefinition::kLocal | SettingDefinition::kGlobal,
                    "Specifies whether filenames should always use NFD Unicode normalization. Enforcing "
                    "Unicode normalization may improve user experience when using non-Latin characters across "
                    "different software solutions or operating systems. Important: Normalize all filenames to "
                    "NFD before enabling this setting (through macfuse mountpoint). Switching on the setting "
                    "may hide some files with non-ascii characters if the filenames haven\u2019t been "
                    "normalized in advance.",
                    "0 = disabled (default), 1 = enabled", &IsBooleanFlag, &ParseBoolText,
                    SettingDisplayFormatter());

  SettingDefinition allowOther = CopyCurrent(FuseAllowOtherLinux);
  allowOther.edit = Edit::No;
  allowOther.category = 2;
  rows.push_back(std::move(allowOther));

  SettingDefinition readAhead = CopyCurrent("ReadAhead");
  readAhead.description =
      "Windows only. Sets the read-ahead size in bytes. Must be greater than or equal to 4096 "
      "(cpu page size) and an even power of 2, e.g. 4096, 16384, 65536, 262144, 1048576, "
      "4194304. The default is 1048576.";
  rows.push_back(std::move(readAhead));
  return rows;
}

}  // namespace

const SettingDefinitionList& GetFileSystemActorSettingsV6() {
  static const SettingDefinitionList settings = BuildFileSystemActorSettingsV6();
  return settings;
}

}  // namespace Config::V6
