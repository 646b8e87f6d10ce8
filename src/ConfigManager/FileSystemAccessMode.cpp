#include "ConfigManager/FileSystemAccessMode.h"

#include <map>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

constexpr const char* kConversionError = "Invalid value for converting to FileSystemAccessMode: ";

std::string Decimal(FileSystemAccessMode mode) { return std::to_string(static_cast<uint32_t>(mode)); }

}  // namespace

FileSystemAccessMode ToFileSystemAccessMode(const Config::Setting& setting) {
  const uint32_t value = setting.GetUInt32();
  if (value < 2) {
    return static_cast<FileSystemAccessMode>(value);
  }
  ORVIK_THROW(InvalidArgumentException(kConversionError + std::to_string(value)));
}

FileSystemAccessMode ToFileSystemAccessMode(std::string_view text) {
  // Built once, thread-safely, on first use.
  static const std::map<std::string, FileSystemAccessMode, std::less<>> kModes = {
      {"ReadOnly", FileSystemAccessMode::ReadOnly},
      {"ReadWrite", FileSystemAccessMode::ReadWrite},
  };
  const auto found = kModes.find(text);
  if (found == kModes.end()) {
    ORVIK_THROW(InvalidArgumentException(kConversionError + std::string(text)));
  }
  return found->second;
}

Config::Setting ToSetting(FileSystemAccessMode mode) {
  switch (mode) {
    case FileSystemAccessMode::ReadWrite:
    case FileSystemAccessMode::ForceReadWrite:
      return Config::Setting("FileSystem.FileSystemAccessMode", uint32_t{0});
    case FileSystemAccessMode::ReadOnly:
    case FileSystemAccessMode::ForceReadOnly:
      return Config::Setting("FileSystem.FileSystemAccessMode", uint32_t{1});
  }
  ORVIK_THROW(AssertionFailedException(kConversionError + Decimal(mode)));
}

Config::SettingList ToSettingList(FileSystemAccessMode mode) { return {ToSetting(mode)}; }

FileSystemAccessMode GetFileSystemAccessMode(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "FileSystemAccessMode") {
      return ToFileSystemAccessMode(setting);
    }
  }
  return FileSystemAccessMode::ReadWrite;
}

std::string ToString(FileSystemAccessMode mode) {
  if (mode == FileSystemAccessMode::ReadOnly || mode == FileSystemAccessMode::ForceReadOnly) {
    return "ReadOnly";
  }
  return "ReadWrite";
}

std::string DescribeFileSystemAccessModes() {
  return Decimal(FileSystemAccessMode::ReadWrite) + " = read-write mode (default), " +
         Decimal(FileSystemAccessMode::ReadOnly) + " = read-only mode";
}
