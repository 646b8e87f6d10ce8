/*
 * Turns paths into entries through the path manager, entries into granted permissions through the
 * metadata manager, and answers a refusal with an exception. The permission checks all end in
 * CheckedAccess, which looks the link up anew each time; the helper keeps no result of a look-up.
 * The limit checks read only the figures and limits last handed to the setters, so they are as
 * current as the latest setter call. PrepareDestination alone sets off a change, through the
 * caller's callback, and only after its own checks have passed.
 */
#include "FileSystem/Client/FileSystemHelper.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "FileSystem/Client/PathResolver.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Platform/PlatformBase.h"

FileSystemHelper::FileSystemHelper(PathManagerBase& paths, FileSystemManagerBase& manager, const Logger& logger)
    : paths_(paths), manager_(manager), logger_(logger) {}

ShareAccess::Access FileSystemHelper::GetAccessData(const LinkId& link) const {
  ORVIK_PROFILE_FUNCTION();
  return manager_.GetAccessData(link);
}

void FileSystemHelper::CheckPermissions(const LinkId& link, const Permissions& requested) const {
  // The access data is dropped on purpose: only the exception on a refusal matters to these
  // callers.
  static_cast<void>(CheckedAccess(link, requested));
}

ShareAccess::Access FileSystemHelper::CheckedAccess(const LinkId& link, const Permissions& requested) const {
  ORVIK_PROFILE_FUNCTION();
  ShareAccess::Access access = GetAccessData(link);
  const Permissions granted = access.permissions;
  if (!granted.Allows(requested)) {
    ORVIK_LOG_WARNING(logger_, "Refused " << requested.ToString() << " access to " << link
                                          << " (granted: " << granted.ToString() << ")");
    ORVIK_THROW(AuthorizationException("Authorization exception."), link);
  }
  return access;
}

void FileSystemHelper::CheckPathPermissions(const Path& path, const Permissions& requested) const {
  // The permissions tested are those of the entry's own link id; for a link at the end of the path
  // that is the link itself, not what it points to.
  CheckPermissions(paths_.GetEntry(path, kQueryPathNone).linkId, requested);
}

FileSystemHelper::Path FileSystemHelper::ReadLinkChecked(const Path& path) const {
  // One look-up serves both the check and the key below, so the link whose permission is tested is
  // the very link that is read.
  const FsEntry entry = paths_.GetEntry(path, kQueryPathNone);
  // Must come before ReadLink, or the target would be handed to a caller without read access.
  CheckPermissions(entry.linkId, Permissions(Permission::Read));
  EntryKey key;
  key.fileId = entry.fileId;
  key.linkId = entry.linkId;
  key.type = entry.type;
  return paths_.ReadLink(key);
}

bool FileSystemHelper::IsEntryOfType(const Path& path, FsEntry::Type type) const {
  try {
    // Asked before the type is looked at, so a caller without read access learns nothing of the
    // type. Both look-ups stand inside the try, so a path that does not resolve in either of them
    // gives false.
    CheckPathPermissions(path, Permissions(Permission::Read));
    return paths_.GetEntry(path, kQueryPathNone).type == type;
  } catch (const InvalidPathException&) {
    return false;
  }
}

FsEntry FileSystemHelper::PrepareDestination(const FsEntry& source, const FsEntry& destinationParent,
                                             const Path& destination, bool replace,
                                             const FileDeletionCallback& deleteEntry) const {
  // Up from the destination through the tree the user sees, shares included:
  // meeting the source means a move into itself or below itself.
  for (FileId current(destinationParent.linkId); !current.IsNil(); current = paths_.GetVisibleParentId(current)) {
    // Compares link ids, the ids the parent walk moves along. Moving /a to /a/b/c starts at /a/b,
    // goes up to /a and is refused there; moving /a to /a/x is refused in the first round, because
    // the parent itself is tested first. The walk ends without a refusal at a nil id.
    if (current == FileId(source.linkId)) {
      ORVIK_LOG_WARNING(logger_, "Refused to move " << source.name << " into itself at " << destination);
      ORVIK_THROW(InvalidPathException("The path is invalid."), source.name, destination, replace);
    }
  }
  FsEntry existing;
  try {
    // A link at the destination is not followed: the link itself is what stands in the way, and
    // it, not its target, would be deleted.
    existing = paths_.GetEntry(destination, kQueryPathNone);
  } catch (const InvalidPathException&) {
    return FsEntry();
  }
  // The destination already leads to the source's own file, as when an entry is moved to the path
  // it has. Deleting it would hit the file being moved, so neither `replace` nor the callback
  // plays a part, and the caller gets the same default entry as for a free destination.
  if (existing.fileId == source.fileId) {
    return FsEntry();
  }
  const bool isDir = existing.type == FsEntry::Type::Dir;
  // A directory gives way only to a directory, a file only to a
  // non-directory; links and data streams to anything. Nothing gives way
  // unless replacing was asked for, links and data streams included.
  bool kindsFit = true;
  if (isDir) {
    kindsFit = source.type != FsEntry::Type::File;
  } else if (existing.type == FsEntry::Type::File) {
    kindsFit = source.type != FsEntry::Type::Dir;
  }
  // Either reason is enough: a directory moved onto a file is refused even with `replace` set, and
  // a file moved onto a file is refused without it.
  const bool refused = !replace || !kindsFit;
  if (refused) {
    ORVIK_LOG_WARNING(logger_, "Refused to move " << source.name << " onto the existing " << destination);
    // The entry in the way is the destination: the text names it first.
    if (isDir) {
      ORVIK_THROW(DirExistsException("There is a directory already present."), destination, source.name);
    }
    // Reached for whatever is not a directory, so a link or data stream in the way is reported as
    // a file too.
    ORVIK_THROW(FileExistsException("There is a file already present."), destination, source.name);
  }
  // Tested only once something really has to be deleted, so a caller whose moves never replace may
  // pass an empty callback. Calling an empty std::function would throw std::bad_function_call
  // instead.
  if (!deleteEntry) {
    ORVIK_THROW(AssertionFailedException("A move that replaces needs a deletion callback."), destination);
  }
  // An exception from the callback passes through, and the caller then gets no entry back. On
  // success `existing` still describes what was deleted.
  deleteEntry(existing, destination);
  return existing;
}

void FileSystemHelper::CheckCompatibleFilename(const Path& path) const {
  if (forbidSpecialCharacters_ && !PlatformBase::IsCompatibleFileName(path)) {
    ORVIK_LOG_WARNING(logger_, "Refused the name of " << path << ": it has characters other hosts forbid");
    ORVIK_THROW(InvalidPathException("The path is invalid."));
  }
}

void FileSystemHelper::CheckNameLength(const Path& path) const {
  // Counts the bytes of the native string, not characters: 4096 bytes pass and 4097 throw, so 1366
  // characters of three UTF-8 bytes each (4098 bytes) are already too many.
  if (path.filename().native().size() > kMaxNameBytes) {
    ORVIK_THROW(NameTooLongException("The name is longer than " + std::to_string(kMaxNameBytes) + " bytes."));
  }
}

void FileSystemHelper::CheckLinkRecordLength(const Path& path, size_t targetBytes) const {
  constexpr size_t kMaxTextBytes = TupleElementProto::kMaxFixedLength - kLinkRecordReserve;
  const size_t nameBytes = path.filename().native().size();
  // The target is tested alone first because the sum could wrap around: a target near the largest
  // size_t plus a short name would come out small and pass. A name and target that together fill
  // kMaxTextBytes exactly are still accepted.
  if (targetBytes > kMaxTextBytes || nameBytes + targetBytes > kMaxTextBytes) {
    ORVIK_LOG_WARNING(logger_, "Refused a link of " << nameBytes << " bytes of name and " << targetBytes
                                                    << " bytes of target: its record would not fit the stores");
    ORVIK_THROW(NameTooLongException("The link's name and target are longer than " + std::to_string(kMaxTextBytes) +
                                     " bytes together."));
  }
}

void FileSystemHelper::EntriesLimitReachedCheck() const {
  // Looks at the present figure only, not at what is about to be added: with a limit of 100, 99
  // entries pass and 100 throw.
  if (IsLimitReached(entries_, maxEntries_)) {
    ORVIK_LOG_ERROR(logger_,
                    "The entries limit of the kelsum is reached! Entries/limit: " << entries_ << "/" << maxEntries_);
    ORVIK_THROW(NotEnoughDiskSpaceException("The entries limit of the kelsum is reached!"));
  }
}

void FileSystemHelper::StorageAndDataLimitReachedCheck() const {
  if (IsLimitReached(usedStorage_, maxStorage_)) {
    ORVIK_LOG_ERROR(logger_, "The storage limit of the kelsum is reached! Storage/limit: " << usedStorage_ << "/"
                                                                                           << maxStorage_);
    ORVIK_THROW(NotEnoughDiskSpaceException("The storage limit of the kelsum is reached!"));
  }
  // Reached only while storage is below its limit, so when both are used up the caller hears of
  // storage alone.
  if (IsLimitReached(dataSize_, maxDataSize_)) {
    ORVIK_LOG_ERROR(logger_,
                    "The data limit of the kelsum is reached! Data/limit: " << dataSize_ << "/" << maxDataSize_);
    ORVIK_THROW(NotEnoughDiskSpaceException("The data limit of the kelsum is reached!"));
  }
}

void FileSystemHelper::ExternalFilesLimitReachedCheck() const {
  if (IsLimitReached(externalFilesSize_, maxExternalFilesSize_)) {
    ORVIK_LOG_ERROR(logger_, "The external file size limit of the kelsum is reached! Size/limit: "
                                 << externalFilesSize_ << "/" << maxExternalFilesSize_);
    ORVIK_THROW(NotEnoughDiskSpaceException("The external files size limit of the kelsum is reached!"));
  }
  if (IsLimitReached(externalFilesCount_, maxExternalFilesCount_)) {
    ORVIK_LOG_ERROR(logger_, "The external file count limit of the kelsum is reached! Count/limit: "
                                 << externalFilesCount_ << "/" << maxExternalFilesCount_);
    ORVIK_THROW(NotEnoughDiskSpaceException("The external files count limit of the kelsum is reached!"));
  }
}

FsSize FileSystemHelper::GetSize() const {
  FsSize size;
  size.entries = entries_;
  size.data = dataSize_;
  size.storage = usedStorage_;
  size.externalFilesSize = externalFilesSize_;
  size.externalFilesCount = externalFilesCount_;
  return size;
}

FsLimits FileSystemHelper::GetLimits() const {
  FsLimits limits;
  limits.maxEntries = maxEntries_;
  // The record's maxSize is the data limit, the counterpart of `data` in GetSize, not the storage
  // limit.
  limits.maxSize = maxDataSize_;
  limits.maxStorage = maxStorage_;
  limits.maxExternalFilesSize = maxExternalFilesSize_;
  limits.maxExternalFilesCount = maxExternalFilesCount_;
  return limits;
}
