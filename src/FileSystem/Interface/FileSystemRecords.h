// The records that the file-system actor's interfaces pass by value: open
// handles and their by-context form, the arguments of opening, the outcomes
// of changes, the attribute requests, the size, limit and statistics
// reports, the kelsum's parameters as the actor keeps them, and the answers
// of the lookups the preloaders and the file-locking client make.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Interface/FileHandleText.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/GetEntryHintParams.h"
#include "FileSystem/Interface/Pinning.h"
#include "Platform/SecureString.h"

/// The file-system actor's handle of an open entry.
struct FileHandle {
  FileId fileId;
  /// Tells the handles of one node apart; with the node it owns the
  /// handle's byte-range locks.
  uint64_t handle = 0;
  /// kLiveFileSystemSnapshotId: the live file system.
  uint32_t snapshotId = kLiveFileSystemSnapshotId;
  FsEntry::Type type = FsEntry::Type::File;
  /// The link the entry was reached through: the rights and the keys of an
  /// open file are those of its link, which in the newer formats is an id of
  /// its own. Last, so that handles named by file and number stay as written.
  LinkId linkId{};
  /// The path the entry was opened or created at, relative to the kelsum root.
  std::string path{};
  /// Set by the holder of the handle once it has read from or written to
  /// the file through it; the audit of the handle's accesses reports them.
  bool wasRead = false;
  bool wasWritten = false;

  friend bool operator==(const FileHandle&, const FileHandle&) = default;
};

/// An open entry reached by its identifiers: the link it was opened
/// through, its own id and the snapshot it belongs to.
struct FileContext {
  LinkId linkId{};
  FileId fileId;
  uint32_t snapshotId = kLiveFileSystemSnapshotId;
  /// The handle a call through an open file comes by (its number); 0 for
  /// a call by id.
  uint64_t handle = 0;

  friend bool operator==(const FileContext&, const FileContext&) = default;
};

/// The access an open asks for: a bit set.
struct DesiredAccess {
  using Type = uint32_t;
  static constexpr Type kRead = 1;
  static constexpr Type kWrite = 2;
  /// Needs the write permission on the parent; refused for the root.
  static constexpr Type kParentWrite = 4;
};

struct DeleteOutcome {
  /// The removed entry.
  FileId fileId;
};

struct MoveOutcome {
  /// The moved entry; a move keeps the entry's id.
  FileId fileId;
};

/// A read of an extended attribute: its name, the read flags (bit 0: never
/// more than the caller's buffer holds) and the first byte of the value.
struct GetAttrParams {
  std::string name;
  uint32_t flags = 0;
  uint64_t position = 0;
};

/// The entry read and whether a visible attribute of the name exists; the
/// value itself is in the caller's buffer.
struct GetAttrOutcome {
  FileId fileId;
  bool found = false;
};

/// A write of an extended attribute: the visibility asked for (0: the name's
/// default, 1: this client node only, any other value stored as given), the
/// flags and where the bytes go in the value.
struct SetAttrParams {
  /// Create only: the attribute must not exist yet.
  static constexpr uint32_t kCreate = 1;
  /// Replace only: the attribute must exist.
  static constexpr uint32_t kReplace = 2;
  /// The bytes go into the existing value at the position.
  static constexpr uint32_t kMerge = 4;

  std::string name;
  int32_t visibility = 0;
  uint32_t flags = 0;
  uint64_t position = 0;
};

struct SetAttrResult {
  FileId id;
  /// A visible attribute of that name existed before the call.
  bool existed = false;
};

struct RemoveAttrOutcome {
  FileId id;
  bool removed = false;
};

/// One visible attribute of an entry: its name and the size of its value.
struct ListAttrElem {
  std::string name;
  uint64_t size = 0;
};
/// An entry's visible attributes, each name once, in the store's order.
using ListAttrResult = std::vector<ListAttrElem>;

/// The kelsum's usage figures; the last four are always 0.
struct FsSize {
  uint64_t entries = 0;
  uint64_t data = 0;
  uint64_t storage = 0;
  uint64_t externalFilesSize = 0;
  uint64_t externalFilesCount = 0;
  uint64_t reserved[4] = {0, 0, 0, 0};
};

/// The kelsum's usage limits, 0 for none; the last is always 0.
struct FsLimits {
  uint64_t maxEntries = 0;
  uint64_t maxSize = 0;
  uint64_t maxStorage = 0;
  uint64_t maxExternalFilesSize = 0;
  uint64_t maxExternalFilesCount = 0;
  uint64_t reserved = 0;
};

/// Counts of entries by type, then the usage figures.
struct FsStats {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t symlinks = 0;
  FsSize size;
};

/// The kelsum's parameters as the kelsum client hands them to the
/// file-system actor, which keeps a copy.
struct FileSystemParams {
  std::string name;
  /// The kelsum's UUID; the nil one until the client sets it.
  boost::uuids::uuid kelsumId{};
  uint32_t blockSize = 0;
  /// No file may reach it; the client sets the block size times 2^31.
  uint64_t fileSizeLimit = 0;
  /// This client's node in the kelsum.
  uint32_t nodeNumber = 0;
  /// The file that names the files written under a lock whose changes have
  /// not reached the hub yet, so that a start after a crash drops them;
  /// empty: kept in memory only.
  std::string lockedWritesRecord;
};

/// An entry with the key that opens its children.
struct EntryWithKey {
  FsEntry entry;
  SecureString key;
};

/// Every child of a directory in one answer; `offline` when the metadata of
/// the listing could not be read.
struct PreloadDirEntriesResult {
  std::vector<EntryWithKey> entries;
  bool offline = false;
};

/// An entry as it is stored; `offline` when its metadata could not be read.
struct FsEntryResult {
  FsEntry entry;
  bool offline = false;
};

/// The status of the last unmount.
struct MountError {
  int32_t code = 0;
  std::string text;
};

using VecFileIds = std::vector<FileId>;

namespace PrelockListGen {

using FilePrelockList = std::vector<FileId>;

}  // namespace PrelockListGen
