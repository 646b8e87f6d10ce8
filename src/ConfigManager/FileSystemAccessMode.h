// Whether a kelsum is served read-write or read-only, and its conversions to
// and from the setting "FileSystem.FileSystemAccessMode" and texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ConfigManager/Settings/Setting.h"

/// The two values a setting holds (ReadWrite 0, ReadOnly 1) and two modes
/// forced on a running file system, which are never stored: converting them
/// to a setting or a text gives the plain mode they force.
enum class FileSystemAccessMode : uint32_t {
  ReadWrite = 0,
  ReadOnly = 1,
  ForceReadWrite = 2,
  ForceReadOnly = 3,
};

/// The mode of a setting's 32-bit value (target and name are not looked at).
/// A value other than 0 or 1 throws InvalidArgumentException "Invalid value
/// for converting to FileSystemAccessMode: " followed by it in unsigned
/// decimal.
FileSystemAccessMode ToFileSystemAccessMode(const Config::Setting& setting);
/// "ReadOnly" or "ReadWrite", exactly; any other text throws
/// InvalidArgumentException with the same message followed by the text.
FileSystemAccessMode ToFileSystemAccessMode(std::string_view text);

/// The setting "FileSystem.FileSystemAccessMode" holding 0 or 1. A value above
/// 3 throws AssertionFailedException with the conversion message.
Config::Setting ToSetting(FileSystemAccessMode mode);
/// The list holding ToSetting(mode).
Config::SettingList ToSettingList(FileSystemAccessMode mode);
/// The mode of the first setting named "FileSystemAccessMode" (any target);
/// ReadWrite when there is none.
FileSystemAccessMode GetFileSystemAccessMode(const Config::SettingList& settings);

/// "ReadOnly" for ReadOnly and ForceReadOnly, "ReadWrite" otherwise.
std::string ToString(FileSystemAccessMode mode);
/// The help text of the setting: "0 = read-write mode (default), 1 =
/// read-only mode".
std::string DescribeFileSystemAccessModes();
