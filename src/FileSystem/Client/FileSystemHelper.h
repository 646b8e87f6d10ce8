// The guard the file-system actor consults before it changes or reveals
// anything: the caller's permissions on a link, the destination of a move,
// and the kelsum's five usage limits. Owned by the file-system actor, fed its
// usage figures and configured limits, and used on its turns only; it takes
// no lock. Refusals throw before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/LinkId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"

class FileSystemManagerBase;
class Logger;
class PathManagerBase;

class FileSystemHelper {
 public:
  using Path = boost::filesystem::path;
  /// Removes the entry found at the destination of a move.
  using FileDeletionCallback = std::function<void(const FsEntry& destination, const Path& path)>;
  /// The longest name (one path component, in bytes as the kelsum keeps it)
  /// a new entry or a new name may have: more than any host's own file
  /// system holds, and well within what the records of a name can carry
  /// (a sub-record of 64 KiB), also where one record holds two names.
  static constexpr size_t kMaxNameBytes = 4096;
  /// What a link's record keeps beside its name and its target (ids,
  /// wrapped keys, the ciphers' tags, the elements' headers), with room to
  /// spare: from about 90 to 130 bytes, the in-memory kelsum's and the
  /// newest format's.
  static constexpr size_t kLinkRecordReserve = 512;

  /// None of the three is owned; all outlive the helper. Every figure and
  /// limit starts at 0 (no limit).
  FileSystemHelper(PathManagerBase& paths, FileSystemManagerBase& manager, const Logger& logger);

  /// The access data of a link, from the metadata manager's key chains.
  ShareAccess::Access GetAccessData(const LinkId& link) const;
  /// Allowed when the link grants full access or every requested bit;
  /// otherwise AuthorizationException "Authorization exception.".
  void CheckPermissions(const LinkId& link, const Permissions& requested) const;
  /// CheckPermissions, handing out the access data it looked up: a caller
  /// that needs the link's keys too is spared a second look-up.
  ShareAccess::Access CheckedAccess(const LinkId& link, const Permissions& requested) const;
  /// CheckPermissions on the entry of a path, a link at its end not
  /// followed; InvalidPathException when the path does not resolve.
  void CheckPathPermissions(const Path& path, const Permissions& requested) const;
  /// The target of the link at `path`, after a read check on it.
  Path ReadLinkChecked(const Path& path) const;
  /// Whether the readable entry at `path` has the type; false when there is
  /// none, AuthorizationException when it may not be read.
  bool IsEntryOfType(const Path& path, FsEntry::Type type) const;
  bool IsFileAt(const Path& path) const { return IsEntryOfType(path, FsEntry::Type::File); }
  bool IsDirAt(const Path& path) const { return IsEntryOfType(path, FsEntry::Type::Dir); }

  /// Readies the destination of a move of `source` below `destinationParent`:
  /// refuses a move into the entry itself or below it (InvalidPathException),
  /// and a taken destination unless `replace` allows it and the kinds fit
  /// (FileExistsException, DirExistsException); a taken destination that may
  /// go is handed to `deleteEntry`. Returns the entry deleted, or a default
  /// entry when there was none to delete.
  FsEntry PrepareDestination(const FsEntry& source, const FsEntry& destinationParent, const Path& destination,
                             bool replace, const FileDeletionCallback& deleteEntry) const;

  /// With the special-characters rule on, InvalidPathException "The path is
  /// invalid." when the path's file name (its last component) breaks the
  /// naming rules of the stricter hosts; with the rule off every path passes
  /// unread. Called before a new entry or a new name is written.
  void CheckCompatibleFilename(const Path& path) const;
  /// NameTooLongException when the path's file name is longer than
  /// kMaxNameBytes. Called before a new entry or a new name is written.
  void CheckNameLength(const Path& path) const;
  /// NameTooLongException when a link of the path's file name and a target
  /// of `targetBytes` bytes would make a record longer than the stores read
  /// back: a record is handed back as one element of their tuples, which
  /// holds TupleElementProto::kMaxFixedLength bytes, and a link's record
  /// carries its name and its target. Called before a link is made or
  /// renamed.
  void CheckLinkRecordLength(const Path& path, size_t targetBytes) const;

  /// NotEnoughDiskSpaceException when the entries limit is reached.
  void EntriesLimitReachedCheck() const;
  /// The storage limit first, then the data limit.
  void StorageAndDataLimitReachedCheck() const;
  /// The external files' size limit first, then their count limit.
  void ExternalFilesLimitReachedCheck() const;

  void SetEntries(uint64_t value) { entries_ = value; }
  void SetDataSize(uint64_t value) { dataSize_ = value; }
  void SetUsedStorage(uint64_t value) { usedStorage_ = value; }
  void SetExternalFilesSize(uint64_t value) { externalFilesSize_ = value; }
  void SetExternalFilesCount(uint64_t value) { externalFilesCount_ = value; }
  void SetMaxEntries(uint64_t value) { maxEntries_ = value; }
  void SetMaxDataSize(uint64_t value) { maxDataSize_ = value; }
  void SetMaxStorage(uint64_t value) { maxStorage_ = value; }
  void SetMaxExternalFilesSize(uint64_t value) { maxExternalFilesSize_ = value; }
  void SetMaxExternalFilesCount(uint64_t value) { maxExternalFilesCount_ = value; }
  void SetForbidSpecialCharacters(bool value) { forbidSpecialCharacters_ = value; }
  bool GetForbidSpecialCharacters() const { return forbidSpecialCharacters_; }
  /// The five usage figures as the size record reports them.
  FsSize GetSize() const;
  /// The five limits as the limits record reports them.
  FsLimits GetLimits() const;

  /// Whether `figure` has reached a limit: never for the limit 0. Both are
  /// compared as the unsigned numbers they are, so that figures and limits
  /// of 2^63 and more keep their order.
  static bool IsLimitReached(uint64_t figure, uint64_t limit) { return limit != 0 && figure >= limit; }

 private:
  // The usage figures and their limits, in the same units.
  uint64_t entries_ = 0;
  uint64_t dataSize_ = 0;
  uint64_t usedStorage_ = 0;
  uint64_t externalFilesSize_ = 0;
  uint64_t externalFilesCount_ = 0;
  uint64_t maxEntries_ = 0;
  uint64_t maxDataSize_ = 0;
  uint64_t maxStorage_ = 0;
  uint64_t maxExternalFilesSize_ = 0;
  uint64_t maxExternalFilesCount_ = 0;

  PathManagerBase& paths_;
  FileSystemManagerBase& manager_;
  const Logger& logger_;
  bool forbidSpecialCharacters_ = false;
};
