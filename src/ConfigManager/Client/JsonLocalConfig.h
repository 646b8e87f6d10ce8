// The file that holds a client's local settings: "localSettings.json" in the
// kelsum's local directory. This class reads and writes the file as a whole;
// turning settings into JSON values is the file provider's business.
//
// File layout (members in ascending byte order, two blanks per level):
//   {
//     "_settingsVer" : 1,
//     "settings" : {
//       "<Target>.<Name>" : <value>,
//       ...
//     }
//   }
// A value of encryption kind 4 is a string (texts, numbers) or an array of
// strings (lists); every other kind is the Base64 text of the stored tuple.
#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "Common/Utils/PocoJsonFwd.h"

namespace Config {

/// A plain value holding the file's path; every operation touches the disk
/// and nothing is cached. Used by one actor at a time; nothing guards the
/// file against other processes.
///
/// Writes replace the file atomically (a temporary file in the same
/// directory, flushed to disk, renamed over the old one), so a crash or a
/// full disk never leaves a truncated file behind.
class JsonLocalConfig {
 public:
  static constexpr const char* kFileName = "localSettings.json";
  static constexpr uint16_t kSettingsVersion = 1;

  /// Touches nothing on disk.
  explicit JsonLocalConfig(const boost::filesystem::path& directory);

  /// Whether anything exists at the file's place in `directory`. A status
  /// failure other than "not found" throws boost::filesystem_error.
  static bool Exists(const boost::filesystem::path& directory);

  /// The "settings" object of the file, or null when the root has no
  /// "settings" object. Throws InvalidSettingsConfigFile: "Unable to open the
  /// settings config file" (with the path and the system's reason) when the
  /// file cannot be opened or is not a regular file (a directory, a FIFO: it
  /// is never waited on), "Unable to read the settings config file" (with the
  /// path and the reason) when reading fails, "Unable to parse the settings
  /// config file" when it is not JSON, its root is not an object or
  /// "_settingsVer" is missing or no 16-bit integer (a JSON integer or a
  /// string of decimal digits), "Invalid settings version" when that number
  /// is not 1.
  JsonObjectPtr ReadSettings() const;

  /// Replaces the file by a root holding `settings` and "_settingsVer" 1.
  /// Throws InvalidSettingsConfigFile "Unable to open the settings config
  /// file" (with the path and the system's reason) when the temporary file
  /// cannot be created, and
  /// "Unable to write the settings config file" (with the path and the
  /// system's reason) when writing, flushing or renaming fails; the old file
  /// is then left as it was.
  void WriteSettings(const JsonObjectPtr& settings) const;

  /// Writes a file with an empty "settings" object.
  void Clear() const;

  /// Deletes the file. True when no file is left (also when there was none),
  /// false when the deletion failed. A status failure other than "not found"
  /// throws boost::filesystem_error.
  bool Remove() const;

  /// Throws InvalidSettingsConfigFile "Invalid settings version" unless
  /// `version` is 1.
  static void ValidateVersion(uint16_t version);

  const boost::filesystem::path& GetPath() const { return path_; }

 private:
  boost::filesystem::path path_;
};

}  // namespace Config
