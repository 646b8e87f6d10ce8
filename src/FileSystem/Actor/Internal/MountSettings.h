// The mount-related settings of the file-system actor: how a setting's value
// lands in the configured mount options, and the two reports the
// configuration manager collects from the actor: the values of the current
// mount, and the settings that only a new mount can apply. Kept apart from
// the actor so that the reports can be checked for every mount state, also
// those that only a host mount reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Interface/FileSystemRecords.h"

namespace Internal {

/// The target of the actor's settings.
inline constexpr char kFileSystemTarget[] = "FileSystem";

/// Bits of the actor's mount-change flags, set when a new value differs from
/// the configured one and cleared when notifications are enabled again.
inline constexpr uint16_t kMountPointChanged = 1;
inline constexpr uint16_t kMountTypeChanged = 2;

/// The message key of a mount that failed.
inline constexpr char kMountFailedKey[] = "Filesystem.Mount.Failed";

/// Whether two mount points name the same place: equal once the trailing
/// slashes and backslashes of both are removed.
bool SameMountPoint(const std::string& a, const std::string& b);

/// When the setting (by name, the target is not consulted) is one of the
/// mount options, stores its value in `options`, adds to `changes` the flag
/// of a mount point or mount type that differs from the configured one, and
/// returns true; any other setting is left alone (false).
bool ApplyMountSetting(const Config::Setting& setting, MountOptions* options, uint16_t* changes);

/// The effective values of the mount-related settings: those of the current
/// mount (none while nothing is mounted), and as defaults the mount point
/// computed from the configured scheme and the kelsum's name, and "false"
/// for the FUSE allow-other flag.
Config::EffectiveConfigMap ReportMountSettings(const MountOptions& configured,
                                               const std::optional<MountOptions>& current,
                                               const std::string& kelsumName);

/// While a mount is current, a pending status for each setting whose
/// configured value differs from the one saved when the mount was applied;
/// otherwise the status of the last failed mount (pending again once the
/// setting that failed it changed); else nothing.
std::vector<std::pair<std::string, Config::ConfigApplyStatus>> ReportMountApplyStatus(
    const MountOptions& configured, const std::optional<MountOptions>& current,
    const std::optional<MountOptions>& saved, const std::optional<MountError>& error, uint16_t changes);

}  // namespace Internal
