// The file-system actor with every operation that changes the kelsum
// refused: a base for the read-only actor, never created on its own. Reads,
// listings, lookups, byte-range locks, statistics and the actor's control
// operations stay the file-system actor's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileSystem/Actor/FileSystemActor.h"

/// Each refusing operation throws FileReadOnlyException "The file is
/// read-only." and nothing else: no argument is read, no state touched,
/// nothing logged. Reached through the actor's messages or by direct calls.
class FileSystemReadOnlyStub : public FileSystemActor {
 public:
  using FileSystemActor::FileSystemActor;
  ~FileSystemReadOnlyStub() override;

  /// Throws the read-only error; never returns.
  [[noreturn]] static void RaiseReadOnlyError();

  // ---- FileSystem ---------------------------------------------------------------------------------
  FileHandle Create(const Path& path, const LockingOptions& locking) override;
  void Write(const FileContext& context, MemRange data, uint64_t offset) override;
  uint64_t Append(const FileContext& context, MemRange data) override;
  FileHandle CreateLink(const Path& path, const Path& target) override;
  void SetEndOfFile(const Path& path, uint64_t size) override;
  void SetEndOfFileById(const FileContext& context, uint64_t size) override;
  DeleteOutcome Delete(const Path& path) override;
  void ValidateDelete(const Path& path, const FileId& id) override;
  MoveOutcome Move(const Path& source, const Path& destination, bool replace) override;
  FileHandle CreateDir(const Path& path) override;
  DeleteOutcome DeleteDir(const Path& path) override;
  DeleteOutcome DeleteTree(const Path& path) override;
  SetAttrResult SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) override;
  void ValidateRemoveAttribute(const Path& path) override;
  RemoveAttrOutcome RemoveAttribute(const Path& path, std::string name) override;
  void FlushAll() override;
  void Flush(const FileHandle& handle) override;
  PinningOutcome Pin(const Path& path) override;
  PinningOutcome Unpin(const Path& path) override;
  /// FileSystem's and FileSystemInternal's.
  void SyncAll(const std::stop_token& withdrawal) override;
  void Sync(const std::vector<FileId>& files) override;
  // Times, owners and modes are metadata of the entry like any other: a
  // read-only kelsum keeps them as they are.
  void SetUpdateTime(const Path& path, uint64_t time) override;
  void SetUpdateTimeById(const FileContext& context, uint64_t time) override;
  void SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) override;
  void SetUnixMode(const Path& path, uint32_t mode) override;
  void SetUnixModeById(const FileId& id, uint32_t mode) override;

  // ---- FileSystemControl --------------------------------------------------------------------------
  void PurgeSubtree(const Path& path) override;
  void PurgeSubtreeById(const FileId& root, const FileId& parentOfRoot) override;

  // ---- FileSystemInternal -------------------------------------------------------------------------
  void SyncFiles(const std::vector<FileId>& files) override;

  // ---- Entries made from templates, external files ------------------------------------------------
  FileHandle CreateEntryFromMetaTemplate(const Path& path, const FileMetadataTemplate& entryTemplate) override;
  FileHandle CreateSingleObjectFile(const Path& path, const std::string& dataStoreName, const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) override;
  FileHandle CreateHttpFile(const Path& path, const std::string& url, std::optional<uint64_t> size) override;
  void UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) override;

  // ---- TupleKeyStore: a batch may be made and filled, never committed ------------------------------
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
};
