// The file system as its callers reach it: the facade, the REST handlers,
// the preloaders, the host OS adapter, the file-locking client and the
// file-system actor itself. The file-system actor serves all three
// interfaces; the facade serves FileSystem and FileSystemExtended too.
//
// One declaration per interface: calls are dispatched by the interface's
// type, so every caller and every server must see the same class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/SharedBytes.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/FsEntryState.h"
#include "FileSystem/Interface/PreHydration.h"

struct FileMetadata;
struct FileSystemPerformance;
struct LockFileParams;
struct ReadDirResult;
struct UnlockFileParams;

namespace UnixPermissions {
struct Owner;
}  // namespace UnixPermissions

class FileSystem {
 public:
  using Path = boost::filesystem::path;

  /// What a lookup fills besides the entry's identity.
  struct GetFlags {
    using Type = uint8_t;
    /// A symbolic link at the path's end stands for its target.
    static constexpr Type kFollowLinks = 1;
    /// The entry without its metadata and attributes.
    static constexpr Type kSkipMetadata = 2;
  };

  /// The whole-file lock of an open or create: the lock type (a
  /// KeyRangeLocking::LockType value, 0 none), the application whose stem
  /// qualifies the locking extensions, and whether locking is forced.
  /// Once `withdrawal` is asked to stop (its caller gave up), the lock ends
  /// refused at once, without waiting for the hub's answer; empty: never.
  struct LockingOptions {
    uint8_t lockType = 0;
    std::string application;
    bool force = false;
    std::stop_token withdrawal{};
  };

  /// Which way a folder's metadata moves.
  enum class SyncDirection : uint8_t { Download = 0, Upload = 1, Both = 2 };

  virtual ~FileSystem() = default;

  virtual FsEntry GetEntry(const Path& path, GetFlags::Type flags) = 0;
  virtual FsEntry GetEntryById(const FileContext& context) = 0;
  virtual FileHandle Create(const Path& path, const LockingOptions& locking) = 0;
  virtual FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                          bool truncate) = 0;
  virtual size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) = 0;
  /// The same read of up to `length` bytes, handed back as shared views of
  /// the bytes where they lie, which the caller copies on its own thread.
  /// A server whose bytes cannot be shared reads a copy.
  virtual SharedBytes ReadShared(const FileContext& context, uint64_t offset, uint64_t length) {
    const std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(length);
    BasicMutableBuffer view(copy.get(), length);
    const size_t count = Read(context, &view, offset);
    SharedBytes bytes;
    bytes.Append(copy, MemRange(copy.get(), count));
    return bytes;
  }
  virtual void Write(const FileContext& context, MemRange data, uint64_t offset) = 0;
  /// Writes the bytes at the end of the file as one operation, so that
  /// appends at once never take the same end; returns where they landed.
  virtual uint64_t Append(const FileContext& context, MemRange data) = 0;
  virtual void Close(const FileHandle& handle) = 0;
  virtual FileHandle CreateLink(const Path& path, const Path& target) = 0;
  virtual Path ReadLink(const Path& path) = 0;
  virtual void SetEndOfFile(const Path& path, uint64_t size) = 0;
  virtual void SetEndOfFileById(const FileContext& context, uint64_t size) = 0;
  virtual DeleteOutcome Delete(const Path& path) = 0;
  virtual void ValidateDelete(const Path& path, const FileId& id) = 0;
  virtual MoveOutcome Move(const Path& source, const Path& destination, bool replace) = 0;
  virtual FileHandle CreateDir(const Path& path) = 0;
  virtual DeleteOutcome DeleteDir(const Path& path) = 0;
  /// Deletes the directory at `path` and everything below it, depth first,
  /// each entry as Delete or DeleteDir deletes it, and each found again in
  /// its directory by its name just before it goes (so that what changed
  /// meanwhile is met as it is then); a link is deleted, never followed.
  /// The outcome names the directory.
  virtual DeleteOutcome DeleteTree(const Path& path) = 0;
  virtual std::vector<FsEntry> ReadDir(const Path& path) = 0;
  virtual ReadDirResult ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) = 0;
  virtual bool IsDirEmpty(const Path& path) = 0;
  virtual bool FileExists(const Path& path) = 0;
  virtual bool DirExists(const Path& path) = 0;
  virtual ListAttrResult ListAttributes(const Path& path) = 0;
  virtual ListAttrResult ListAttributesById(const FileContext& context) = 0;
  virtual GetAttrOutcome GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) = 0;
  virtual SetAttrResult SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) = 0;
  virtual void ValidateRemoveAttribute(const Path& path) = 0;
  virtual RemoveAttrOutcome RemoveAttribute(const Path& path, std::string name) = 0;
  virtual FsSize GetSize() = 0;
  virtual FsLimits GetLimits() = 0;
  virtual FileSystemParams GetParams() = 0;
  virtual FsStats GetStatistics() = 0;
  virtual void FlushAll() = 0;
  virtual void Flush(const FileHandle& handle) = 0;
  virtual PinningOutcome Pin(const Path& path) = 0;
  virtual PinningOutcome Unpin(const Path& path) = 0;
  virtual bool IsPinned(const Path& path) = 0;
  virtual std::vector<FileId> GetPinnedRootIds() = 0;
  virtual PreHydrationOutcome PreHydrate(const Path& path) = 0;
  /// Writes every pending change out and synchronises the metadata. Once
  /// `withdrawal` is asked to stop (its caller gave up), it no longer waits
  /// for the synchroniser's pass and throws BlockStore::OperationCanceledException.
  virtual void SyncAll(const std::stop_token& withdrawal) = 0;
  virtual void Sync(const std::vector<FileId>& files) = 0;
  /// Synchronises one folder's metadata; failures arrive as exceptions.
  virtual void SyncFolder(const FileId& folder, SyncDirection direction) = 0;
  virtual bool LockByteRange(const LockFileParams& params) = 0;
  virtual void UnlockByteRange(const UnlockFileParams& params) = 0;
  virtual void SetUpdateTime(const Path& path, uint64_t time) = 0;
  virtual void SetUpdateTimeById(const FileContext& context, uint64_t time) = 0;
  virtual void SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) = 0;
  virtual void SetUnixMode(const Path& path, uint32_t mode) = 0;
  virtual void SetUnixModeById(const FileId& id, uint32_t mode) = 0;
  virtual void SuspendSync() = 0;
  virtual void ResumeSync() = 0;
  virtual const FileSystemPerformance& GetPerformance() = 0;
};

class FileSystemExtended {
 public:
  using Path = boost::filesystem::path;

  virtual ~FileSystemExtended() = default;

  virtual Path GetEntryPath(const FileId& id, uint32_t snapshotId) = 0;
  virtual bool IsInSubtree(const FileId& root, const FileId& id) = 0;
  virtual FsEntry GetEntryByIdOptionallyDecrypted(const FileContext& context) = 0;
  virtual FsEntry GetEntryWithParentIdHint(const GetEntryHintParams& params) = 0;
  virtual std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& paths) = 0;
  virtual std::vector<PinnedEntryInfo> GetPinnedRootsInfo() = 0;
  virtual std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() = 0;
  virtual FsEntryState::RemoteData GetRemoteUploadState(const Path& path) = 0;
  virtual std::string GetDirectLink(const Path& path, int32_t kind) = 0;
  virtual bool IsExternalFile(const Path& path, uint32_t snapshotId) = 0;
};

class FileSystemInternal {
 public:
  using Path = boost::filesystem::path;

  virtual ~FileSystemInternal() = default;

  virtual FileId GetEntryId(const Path& path, bool followLink) = 0;
  virtual FsEntry::Type GetEntryType(const Path& path, bool followLink) = 0;
  virtual FileId GetEntryParentId(const FileId& id, uint32_t snapshotId) = 0;
  virtual PreloadDirEntriesResult ReadDirForPinning(const FileId& dir, uint32_t snapshotId) = 0;
  /// At most `count` entries (0: no limit), in the file system's order.
  virtual std::vector<FileId> ReadDirForPrefetch(const FileId& dir, uint32_t count, uint32_t snapshotId) = 0;
  virtual FsEntryResult GetEncryptedEntry(const FileId& id, uint32_t snapshotId) = 0;
  /// Other files worth locking together with `file`.
  virtual PrelockListGen::FilePrelockList ListLockableSiblings(const FileId& file) = 0;
  /// The ids that the next `count` files created will take.
  virtual PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) = 0;
  virtual void ImposePullDataBarrier(const VecFileIds& files) = 0;
  virtual bool GetFileMetadata(const FileId& id, FileMetadata* metadata) const = 0;
  virtual void FillOsAttributes(FsEntry* entry) const = 0;
  virtual bool FillMetadata(FsEntry* entry) const = 0;

  // What the file-locking client asks besides: may throw.
  /// Of the files whose locks were just granted, those of which the hub may
  /// hold records, in their order: all but the ids drawn ahead that no entry
  /// has taken, and the entries this node made under a lock that no push of
  /// the node has gone out since. The grant of the others needs neither
  /// their fetch nor the invalidation of their cache.
  virtual std::vector<FileId> FilesTheHubMayHold(const std::vector<FileId>& files) = 0;
  /// Drops the cached contents of the files.
  virtual void InvalidateCache(const std::vector<FileId>& files) = 0;
  /// Writes the pending changes of the files out.
  virtual void SyncFiles(const std::vector<FileId>& files) = 0;
  /// Writes every pending change out.
  virtual void SyncAll() = 0;
  /// The node no longer holds the file locks that these open handles (by
  /// number) of these files were granted: their writes must fail until
  /// they are closed. What was written under any of the node's locks and
  /// has not reached the hub (this run's, or a former run's at the start,
  /// where both lists are empty) is dropped: the next holder may write the
  /// files.
  virtual void LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) = 0;
};
