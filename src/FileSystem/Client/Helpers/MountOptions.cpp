/*
 * Converts the two mount options between enum and configuration text, and builds the default mount
 * point for a scheme. Both parsers accept any text and fall back to one value, so an unset or
 * misspelt setting still gives a usable option.
 */
#include "FileSystem/Client/Helpers/MountOptions.h"

#include "Common/Utils/DottedName.h"
#include "ConfigManager/Client/FileSystemSettingNames.h"
#include "Platform/Platform.h"

namespace {

// The host type whose mount root is "/media".
constexpr int32_t kLinuxHost = 2;

}  // namespace

std::string SchemeToText(DefaultMountPointScheme scheme) {
  switch (scheme) {
    case DefaultMountPointScheme::UserHome:
      return Config::kMountPointSchemeUserHome;
    case DefaultMountPointScheme::GenericVolume:
      return Config::kMountPointSchemeGenericVolume;
    case DefaultMountPointScheme::SystemPath:
      return Config::kMountPointSchemeSystemPath;
  }
  // Reached only by a value outside the enumerators, such as a cast 3; parsing the empty text
  // later yields SystemPath.
  return "";
}

DefaultMountPointScheme ParseDefaultMountPointScheme(const std::string& text) {
  if (text == Config::kMountPointSchemeUserHome) {
    return DefaultMountPointScheme::UserHome;
  }
  if (text == Config::kMountPointSchemeGenericVolume) {
    return DefaultMountPointScheme::GenericVolume;
  }
  return DefaultMountPointScheme::SystemPath;
}

// For "docs.acme", GenericVolume drops the extension and gives "/media/docs", while SystemPath
// passes the whole name, since it needs the workspace too: "/media/acme/docs".
std::string DefaultMountPointFor(DefaultMountPointScheme scheme, const std::string& kelsumName) {
  switch (scheme) {
    case DefaultMountPointScheme::UserHome:
      return Platform::GetHomeMountPoint(StripExtension(kelsumName)).string() + "/";
    case DefaultMountPointScheme::GenericVolume:
      return Platform::GetMediaMountPoint(StripExtension(kelsumName)).string();
    case DefaultMountPointScheme::SystemPath:
      return Platform::GetDefaultMountPoint(kLinuxHost, kelsumName).string();
  }
  return "";
}

std::string MountTypeToText(MountType type) {
  return type == MountType::smb ? Config::kMountTypeSmb : Config::kMountTypeFuse;
}

MountType ParseMountType(const std::string& text) {
  // The match is case-sensitive: "SMB" gives fuse.
  return text == Config::kMountTypeSmb ? MountType::smb : MountType::fuse;
}
