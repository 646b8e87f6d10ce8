/*
 * Moves mount settings between their named, textual form and MountOptions, and derives two reports
 * from the options. ApplyMountSetting writes the configured options and collects change bits; the
 * caller later hands both to ReportMountApplyStatus, which uses the bits to judge a failed mount
 * but compares values while one is current. Nothing is kept between calls: the state belongs to
 * the caller. Mount points are compared through SameMountPoint in both places, so a change of
 * trailing separators counts as no change in either.
 */
#include "FileSystem/Actor/Internal/MountSettings.h"

#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Client/Helpers/MountOptions.h"

namespace Internal {

namespace {

// Cuts after the last character that is no separator: "/mnt/k//" gives "/mnt/k". A path of
// separators alone has no such character and becomes empty, so "/" and "" compare equal.
std::string WithoutTrailingSeparators(const std::string& path) {
  const size_t end = path.find_last_not_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Booleans are reported as the integers 0 and 1.
TupleElement Flag(bool value) { return TupleElement(uint32_t{value ? 1u : 0u}); }

Config::ConfigApplyStatus Pending() {
  Config::ConfigApplyStatus status;
  status.restartNeeded = true;
  return status;
}

Config::ConfigApplyStatus Failed(const std::string& text) {
  Config::ConfigApplyStatus status;
  status.failed = true;
  status.errorMessage = text;
  status.errorCode = kMountFailedKey;
  return status;
}

std::string FullName(const char* name) { return Config::JoinTargetAndName(kFileSystemTarget, name); }

}  // namespace

bool SameMountPoint(const std::string& a, const std::string& b) {
  return WithoutTrailingSeparators(a) == WithoutTrailingSeparators(b);
}

bool ApplyMountSetting(const Config::Setting& setting, MountOptions* options, uint16_t* changes) {
  const std::string& name = setting.name;
  if (name == "IoTimeout") {
    // Widened to 64 bits before the multiplication: 5,000,000 seconds become 5,000,000,000 ms,
    // which would wrap in 32 bits.
    options->ioTimeoutMs = uint64_t{setting.GetUInt32()} * 1000;
  } else if (name == "WindowsPermissions") {
    options->windowsPermissions = setting.GetBool();
  } else if (name == "FileLocking") {
    options->fileLocking = setting.GetBool();
  } else if (name == "ReadAhead") {
    options->readAhead = setting.GetUInt32();
  } else if (name == "MountPointLinux") {
    const std::string mountPoint = setting.GetStringValue();
    // Compared before the assignment below overwrites the old value. The bit is only ever added
    // here, so setting the former mount point again does not take it back.
    if (!SameMountPoint(mountPoint, options->mountPoint)) {
      *changes |= kMountPointChanged;
    }
    // Stored even when judged the same, so the configured text keeps the separators it was given.
    options->mountPoint = mountPoint;
  } else if (name == "MountPointWindowsLabel") {
    options->driveLabel = setting.GetStringValue();
  } else if (name == "DefaultMountPointScheme") {
    options->defaultMountPointScheme = static_cast<uint32_t>(ParseDefaultMountPointScheme(setting.GetStringValue()));
  } else if (name == "RootPoint") {
    options->rootPoint = setting.GetStringValue();
  } else if (name == "DriverDebugLogs") {
    options->driverDebugLogs = setting.GetBool();
  } else if (name == "FuseAllowOtherLinux") {
    options->fuseAllowOther = setting.GetBool();
  } else if (name == "MountType") {
    const auto type = static_cast<uint32_t>(ParseMountType(setting.GetStringValue()));
    if (type != options->mountType) {
      *changes |= kMountTypeChanged;
    }
    options->mountType = type;
  } else {
    return false;
  }
  return true;
}

Config::EffectiveConfigMap ReportMountSettings(const MountOptions& configured,
                                               const std::optional<MountOptions>& current,
                                               const std::string& kelsumName) {
  Config::EffectiveConfigMap map;
  const char* target = kFileSystemTarget;
  if (current.has_value()) {
    const MountOptions& mount = *current;
    const auto add = [&map, target](const char* name, const TupleElement& value) {
      Config::AddSettingEntry(map, target, name, value, std::nullopt);
    };
    // Back from milliseconds to whole seconds; the division drops a remainder, so 1500 ms is
    // reported as 1.
    add("IoTimeout", TupleElement(static_cast<uint32_t>(mount.ioTimeoutMs / 1000)));
    add("WindowsPermissions", Flag(mount.windowsPermissions));
    add("FileLocking", Flag(mount.fileLocking));
    add("ReadAhead", TupleElement(mount.readAhead));
    add("MountPointWindowsLabel", TupleElement(mount.driveLabel));
    add("DefaultMountPointScheme",
        TupleElement(SchemeToText(static_cast<DefaultMountPointScheme>(mount.defaultMountPointScheme))));
    add("MountType", TupleElement(MountTypeToText(static_cast<MountType>(mount.mountType))));
    add("RootPoint", TupleElement(mount.rootPoint));
  } else {
    for (const char* name : {"IoTimeout", "WindowsPermissions", "FileLocking", "ReadAhead", "MountPointWindowsLabel",
                             "DefaultMountPointScheme", "MountType", "RootPoint"}) {
      // With no mount there is no value to report: the entries are asked for by name and get no
      // effective value here.
      Config::GetSettingEntry(map, target, name);
    }
  }
  for (const char* name : {"MountPointLinux", "MountPointWindows", "MountPointOSX", "FuseAllowOtherLinux"}) {
    Config::GetSettingEntry(map, target, name);
  }

  Config::EffectiveConfig& mountPoint = Config::GetSettingEntry(map, target, "MountPointLinux");
  if (current.has_value()) {
    mountPoint.effective = Config::Setting(FullName("MountPointLinux"), current->mountPoint);
  }
  // The default follows the configured scheme, not the mounted one, so it can change while the
  // current mount stays as it is.
  mountPoint.evalDefault =
      DefaultMountPointFor(static_cast<DefaultMountPointScheme>(configured.defaultMountPointScheme), kelsumName);

  Config::EffectiveConfig& allowOther = Config::GetSettingEntry(map, target, "FuseAllowOtherLinux");
  if (current.has_value()) {
    allowOther.effective = Config::Setting(FullName("FuseAllowOtherLinux"), uint32_t{current->fuseAllowOther});
  }
  allowOther.evalDefault = "false";
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> ReportMountApplyStatus(
    const MountOptions& configured, const std::optional<MountOptions>& current,
    const std::optional<MountOptions>& saved, const std::optional<MountError>& error, uint16_t changes) {
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> statuses;
  if (current.has_value()) {
    // Without the saved options there is nothing to compare with; the list stays empty, and an
    // error is not reported either while a mount is current.
    if (!saved.has_value()) {
      return statuses;
    }
    const MountOptions& mounted = *saved;
    // Compared by value, not by the change bits: a setting changed and then set back is not
    // pending. Options missing from this table, such as ReadAhead or FileLocking, get no pending
    // status when they differ.
    const std::pair<const char*, bool> differs[] = {
        {"MountPointLinux", !SameMountPoint(configured.mountPoint, mounted.mountPoint)},
        {"DefaultMountPointScheme", configured.defaultMountPointScheme != mounted.defaultMountPointScheme},
        {"IoTimeout", configured.ioTimeoutMs != mounted.ioTimeoutMs},
        {"MountType", configured.mountType != mounted.mountType},
        {"RootPoint", configured.rootPoint != mounted.rootPoint},
        {"FuseAllowOtherLinux", configured.fuseAllowOther != mounted.fuseAllowOther},
    };
    for (const auto& [name, changed] : differs) {
      if (changed) {
        statuses.emplace_back(FullName(name), Pending());
      }
    }
    return statuses;
  }
  if (error.has_value()) {
    // Code 0 is a mount that failed for its type; any other code failed at
    // the mount point.
    const bool byType = error->code == 0;
    const char* name = byType ? "MountType" : "MountPointLinux";
    // Only the bit of the setting that failed counts. With code 0 and changes 2, the type has
    // changed since (2 & 2), so it is pending; with changes 1, only the mount point has (1 & 2 is
    // 0), so the type still reports the error's text.
    const bool changedSince = (changes & (byType ? kMountTypeChanged : kMountPointChanged)) != 0;
    statuses.emplace_back(FullName(name), changedSince ? Pending() : Failed(error->text));
  }
  return statuses;
}

}  // namespace Internal
