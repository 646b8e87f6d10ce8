// The values of the mount options "DefaultMountPointScheme" and "MountType":
// their texts, and the default mount point each scheme gives a kelsum.
#pragma once

#include <cstdint>
#include <string>

/// Where a kelsum is mounted when no mount point is configured.
enum class DefaultMountPointScheme : uint32_t {
  UserHome = 0,       // <home>/Orvik/<kelsum>/
  GenericVolume = 1,  // /media/<kelsum>
  SystemPath = 2,     // /media/<workspace>/<kelsum>
};

/// How a kelsum is mounted (macOS only).
enum class MountType : uint32_t {
  fuse = 0,
  smb = 1,
};

/// "UserHome", "GenericVolume", "SystemPath"; empty for any other value.
std::string SchemeToText(DefaultMountPointScheme scheme);
/// UserHome and GenericVolume for their exact texts; SystemPath for every
/// other text.
DefaultMountPointScheme ParseDefaultMountPointScheme(const std::string& text);

/// The default mount point of a kelsum named "<kelsum>.<workspace>" (a name
/// without a dot is both): UserHome the user's home directory (HOME, else the
/// password database entry of the real user) joined with "Orvik" and the
/// kelsum, ending in "/"; GenericVolume "/media/<kelsum>"; SystemPath
/// "/media/<workspace>/<kelsum>"; empty for any other value.
std::string DefaultMountPointFor(DefaultMountPointScheme scheme, const std::string& kelsumName);

/// "smb" for smb, "fuse" for every other value.
std::string MountTypeToText(MountType type);
/// smb for the exact text "smb", fuse for every other text.
MountType ParseMountType(const std::string& text);
