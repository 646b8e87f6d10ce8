// The file-system actor's work on the kelsum's own metadata for external
// files: the checks every new external file passes, the schedule entry of a
// new single-object file, the metadata of a new external file, the base
// pointer of an existing one, and the replacement of an HTTP link file's
// URL in its layout. Called only from the file-system actor, one call at a
// time; no state changes after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ObjectLayout/Pointers.h"

class FileLayoutManagerBase;
class TupleKeyStore;

/// What the file system's own helper checks of a path for external files;
/// each throws when the check fails.
class ExternalFileSystemChecks {
 public:
  virtual ~ExternalFileSystemChecks() = default;
  /// AuthorizationException for the audit directory and anything inside it.
  virtual void CheckAuditDirAccess(const boost::filesystem::path& path) const = 0;
  /// When the kelsum's limit on the size or the count of external files is
  /// reached.
  virtual void ExternalFilesLimitReachedCheck() const = 0;
  /// InvalidPathException for a name the configured compatibility refuses.
  virtual void CheckCompatibleFilename(const boost::filesystem::path& path) const = 0;
  /// AuthorizationException unless the parent directory grants what
  /// creating a directory or a link asks of it.
  virtual void CheckParentWritable(const boost::filesystem::path& path) const = 0;
  /// AuthorizationException unless the file itself may be written.
  virtual void CheckWritable(const boost::filesystem::path& path) const = 0;
};

class ExternalFileSystemHelper {
 public:
  /// None owned; all outlive the helper.
  ExternalFileSystemHelper(FileLayoutManagerBase* layouts, TupleKeyStore* store,
                           const ExternalFileSystemChecks* checks, ExternalFilesClock clock = {});
  ~ExternalFileSystemHelper();

  /// In this order: the kelsum's format, the switch, the audit directory,
  /// the limits, the name, the parent's write rights.
  void ValidateNewExternalFile(Config::OptionalBoolean enabled, const boost::filesystem::path& path) const;
  /// Before an HTTP link file's URL is replaced: the switch and the file's
  /// own write right (the replacement changes what every reader gets).
  void ValidateHttpFileUpdate(Config::OptionalBoolean enabled, const boost::filesystem::path& path) const;
  /// Due at once.
  void ScheduleExternalFile(const FileId& file) const;
  /// Created and updated at one reading of the clock, last accessed on day 1.
  FileMetadata MakeNewFileMetadata(uint64_t size) const;
  /// FileSystemException "File is not an HTTP link file".
  ObjectLayout::HttpPointer GetHttpPointer(const FileId& file) const;
  /// FileSystemException "File is not a single-object external file".
  ObjectLayout::SingleObjectPointer GetSingleObjectPointer(const FileId& file) const;
  /// `url` in its stored, encrypted form; `size` what it serves, which must
  /// be the file's (HttpLinkFileSizeMismatchException otherwise). Writes
  /// only after both checks passed.
  void UpdateHttpFileLayout(const FileId& file, const std::string& url, uint64_t size) const;

 private:
  FileLayoutManagerBase* layouts_;
  TupleKeyStore* scheduleStore_;
  const ExternalFileSystemChecks* checks_;
  ExternalFilesClock clock_;
};
