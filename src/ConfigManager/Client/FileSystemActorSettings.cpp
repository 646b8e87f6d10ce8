#include "ConfigManager/Client/FileSystemActorSettings.h"

#include <string>

#include "Common/Tuple/ConstTuple.h"
#include "ConfigManager/Client/FileSystemSettingNames.h"
#include "ConfigManager/Client/Internal/FileSystemSettingHooks.h"

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;
using namespace ClientConfigInternal;

constexpr uint8_t kBoth = SettingDefinition::kLocal | SettingDefinition::kGlobal;
constexpr uint8_t kGlobalOnly = SettingDefinition::kGlobal;

// Defaults are passed as std::string so that a text default carries no NUL.
TupleElement Text(const std::string& text) { return TupleElement(text); }

std::string DefaultLockingExtensions() {
  // One group per application family: InDesign, AutoCAD, Office, Revit.
  return std::string("indd,idlk") + "," + "dbl,dwl,dwl2,dwt,dwg" + "," + "ppt,pptx,xls,xlsx,doc,docx" + "," +
         "rvt,revit:dat";
}

std::string DescribeMountPointSchemes() {
  return "'" + kMountPointSchemeUserHome + "' or '" + kMountPointSchemeGenericVolume + "' or '" +
         kMountPointSchemeSystemPath + "'";
}

std::string DescribeMountTypes() { return "'" + kMountTypeFuse + "' or '" + kMountTypeSmb + "' (default)"; }

SettingDefinitionList BuildFileSystemActorSettings() {
  const std::string defaultLocking = DefaultLockingExtensions();
  const std::string empty;
  const std::string defaultLabel = "Orvik";
  const std::string defaultMountType = kMountTypeSmb;
  const TupleElement zero(uint32_t{0});
  const TupleElement one(uint32_t{1});
  const std::string enabledDefaultOff = "0 = disabled (default), 1 = enabled";

  SettingDefinitionList rows;
  rows.reserve(22);
  auto add = [&rows](const std::string& name, const TupleElement& defaultValue, Effect effect, Edit edit,
                     uint8_t level, Encryption encryption, uint8_t scope, const std::string& description,
                     const std::string& typeDescription, SettingValidator validator,
                     SettingInputParser parser = {}) {
    rows.emplace_back(kFileSystemTarget, name, defaultValue, effect, edit, level, encryption, scope, description,
                      typeDescription, std::move(validator), std::move(parser), SettingDisplayFormatter());
  };

  add("LockingExtensions", Text(defaultLocking), Effect::Immediate, Edit::Yes, 0, Encryption::Client, kBoth,
      "Windows only. File extensions for which locking will be applied on open.",
      R"(Comma separated e.g. ("docx,pptx,rvt"). Empty string disables file locking.)", &IsAnyText);
  add("HighContentionLockingExtensions", Text("revit:dat"), Effect::Immediate, Edit::Yes, 1, Encryption::Client,
      kBoth, "Windows only. File extensions for which fast unlocking will be applied.",
      R"(Comma separated e.g. ("docx,pptx,rvt").)", &IsAnyText);
  add("FileLocking", one, Effect::AfterRestart, Edit::Yes, 1, Encryption::Client, kBoth,
      "Windows only. Enable or disable file locking.", "0 = disabled, 1 = enabled.", &IsBooleanFlag);
  add("IoTimeout", TupleElement(uint32_t{150}), Effect::AfterRestart, Edit::Yes, 1, Encryption::Client, kBoth,
      "IO operation timeout in seconds. On Windows this setting affects only reads. On macOS "
      "both reads and writes are affected. On Linux it has no effect. The recommended timeout "
      "should be more than 'ObjectScheduler.RetryTimeout'. Use with caution.",
      "Seconds - integer between 1 and 3600.", &IsIoTimeout);
  add("ReadAhead", TupleElement(uint32_t{1048576}), Effect::AfterRestart, Edit::Yes, 1, Encryption::Client, kBoth,
      "Windows only. The read-ahead size in bytes. Must be greater than or equal to 4096 (cpu "
      "page size) and an even power of 2, e.g. 4096, 16384, 65536, 262144, 1048576, 4194304. "
      "The default is 1048576.",
      "0 disables read-ahead, default: 1048576.", &IsUInt32);
  add("WindowsPermissions", one, Effect::AfterRestart, Edit::Admin, 0, Encryption::Client, kBoth,
      "Windows only. Enable or disable Windows NTFS permissions. Requires admin privileges.",
      "0 = disabled, 1 = enabled.", &IsBooleanFlag);
  add(MountPointLinux, Text(empty), Effect::AfterRestart, Edit::Yes, 0, Encryption::Client, kBoth,
      "Linux only. Path which will be used as a mount point.",
      R"(Valid absolute path (e.g. "/media/domain/kelsum").)", &IsAnyText);
  add(MountPointOSX, Text(empty), Effect::AfterRestart, Edit::Yes, 0, Encryption::Client, kBoth,
      "macOS only. Path which will be used as a mount point.",
      R"(Valid absolute path (e.g. "/Volumes/domain/kelsum").)", &IsAnyText);
  add(MountPointiOS, Text(empty), Effect::Immediate, Edit::No, 2, Encryption::Client, kBoth,
      "iOS only. Internal use only.", "", {});
  add(MountPointAndroid, Text(empty), Effect::Immediate, Edit::No, 2, Encryption::Client, kBoth,
      "Android only. Internal use only.", "", {});
  add(MountPointWindows, Text(empty), Effect::AfterRestart, Edit::Yes, 0, Encryption::Client, kBoth,
      "Windows only. Path which will be used as a mount point and drive letter.",
      R"(Specify a full folder path (e.g. C:\Volumes\domain\kelsum), a drive letter (e.g. L:), )"
      R"(or a network path (limited support: e.g. \\orvik\kelsum or \\orvik\kelsum;L:).)",
      &IsWindowsMountPath);
  add(MountPointWindowsLabel, Text(defaultLabel), Effect::AfterRestart, Edit::Yes, 0, Encryption::Client, kBoth,
      "Windows only. The label of the kelsum drive.", "A string with a maximum length of 32 characters",
      &IsDriveLabel);
  add("DefaultMountPointScheme", Text(kMountPointSchemeUserHome), Effect::AfterRestart, Edit::Admin, 0,
      Encryption::None, kBoth,
      "Determines where the kelsum will be mounted when no mount point is explicitly provided.",
      DescribeMountPointSchemes(), &IsMountPointScheme);
  add("RootPoint", Text(empty), Effect::AfterRestart, Edit::Yes, 0, Encryption::Client, kBoth,
      "Folder within the kelsum to appear as the root folder. Path starts at the Orvik kelsum "
      "root, not the local file system root.",
      "Valid Orvik path (e.g. /dir1/dir2)", &AcceptAny);
  add("PinnedEntries", TupleElement(ConstTuple()), Effect::Immediate, Edit::No, 2, Encryption::Client, kBoth,
      "Pinned entries", "List of pinned entries separated by commas", &IsList);
  add("PendingDataReleases", TupleElement(ConstTuple()), Effect::Immediate, Edit::No, 2, Encryption::Client,
      SettingDefinition::kLocal, "Internal use only. Removed entries whose data is still to be freed.",
      "List of entry ids separated by commas", &IsList);
  add("ForbidSpecialCharacters", zero, Effect::Immediate, Edit::Yes, 0, Encryption::None, kBoth,
      R"(Forbid creating file names which are not compatible with Windows. These are names )"
      R"(containing a special character \/:*?"<>| , have a trailing space or dot or represent a )"
      R"(reserved name on Windows. Since Orvik version 2.0.3633, this setting is set globally )"
      R"(to 1 upon Kelsum initialization)",
      "0 = allow special characters and filenames, 1 = forbid special characters and filenames", &IsBooleanFlag,
      &ParseBoolText);
  add("DriverDebugLogs", zero, Effect::AfterRestart, Edit::Yes, 1, Encryption::Client, kBoth,
      "Enable debug logs in the file system driver", enabledDefaultOff, &IsBooleanFlag);
  add("MultiLoginEnabled", zero, Effect::Immediate, Edit::Yes, 2, Encryption::None, kGlobalOnly,
      "Indicates if the Kelsum has been configured for the multi-login use case.", enabledDefaultOff,
      &IsBooleanFlag);
  // The key is a hexadecimal text, not a size: no size converters, which
  // would turn every key into a number that the validator then refuses.
  add("AuditDirCryptoKey", Text(empty), Effect::Immediate, Edit::No, 2, Encryption::Client, kGlobalOnly,
      "Crypto key of the audit directory", "Binary blob", &IsKeyText);
  add("ValidateExtendedAttributes", one, Effect::Immediate, Edit::Yes, 1, Encryption::None, kBoth,
      "macOS only (Before Sequoia). Working with files containing any extended attribute with "
      "size greater than 512KiB before Sonoma and 4MiB on Sonoma will result in a termination "
      "of the file operation.",
      "0 = disabled, 1 = enabled (default)", &IsBooleanFlag);
  add(FuseAllowOtherLinux, zero, Effect::AfterRestart, Edit::Yes, 0, Encryption::None, kBoth,
      "Linux only. Enables the FUSE 'allow_other' mount option.When enabled, allows users other "
      "than the mounting user or root to access the filesystem.",
      enabledDefaultOff, &IsBooleanFlag, &ParseBoolText);
  add("MountType", Text(defaultMountType), Effect::AfterRestart, Edit::Yes, 2, Encryption::None, kBoth,
      "macOs only. Mount using either the kernel FUSE driver or SMB.", DescribeMountTypes(), &IsMountType);
  return rows;
}

}  // namespace

const SettingDefinitionList& GetFileSystemActorSettings() {
  // A failed build leaves the static uninitialised, so the next call retries.
  static const SettingDefinitionList settings = BuildFileSystemActorSettings();
  return settings;
}

}  // namespace Config
