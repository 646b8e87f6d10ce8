// Names and texts of the "FileSystem" settings that several components share:
// the daemon picks a mount point by platform, the kelsum client reads the
// mount-point scheme and the macOS mount type. Both format generations of the
// file-system settings declare them from these same texts.
#pragma once

#include <string>

namespace Config {

/// The target (group) of every file-system setting.
inline const std::string kFileSystemTarget = "FileSystem";

// Setting names composed from their parts, so that every platform's mount
// point follows one pattern.
inline const std::string kMountPointPrefix = "MountPoint";
inline const std::string MountPointLinux = kMountPointPrefix + "Linux";
inline const std::string MountPointWindows = kMountPointPrefix + "Windows";
inline const std::string MountPointOSX = kMountPointPrefix + "OSX";
inline const std::string MountPointiOS = kMountPointPrefix + "iOS";
inline const std::string MountPointAndroid = kMountPointPrefix + "Android";
inline const std::string MountPointWindowsLabel = MountPointWindows + "Label";
inline const std::string FuseAllowOtherLinux = std::string("FuseAllowOther") + "Linux";

/// Where a kelsum is mounted when no mount point is given.
inline const std::string kMountPointSchemeUserHome = "UserHome";
inline const std::string kMountPointSchemeGenericVolume = "GenericVolume";
inline const std::string kMountPointSchemeSystemPath = "SystemPath";

/// How macOS mounts a kelsum.
inline const std::string kMountTypeFuse = "fuse";
inline const std::string kMountTypeSmb = "smb";

}  // namespace Config
