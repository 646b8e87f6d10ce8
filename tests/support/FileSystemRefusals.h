// Bases for test stand-ins of the file system: every operation of the
// interface refuses with NotImplementedException, so that a stand-in
// overrides only the operations its test reaches and a call it did not
// expect fails loudly. Each is served as the interface it derives from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "Metadata/DirReaderCommon.h"

namespace test_refusals {

// Throws on behalf of the three abstract-interface bases below, whose overrides hold nothing but a
// call to this function. The exception passes straight through the virtual call to the caller,
// with no state kept and no argument read. Because the function is marked noreturn, overrides that
// return a value need no return statement and no made-up result. A test class derives from one
// base, replaces the operations it answers itself and inherits the rest, along with the
// ServedInterface alias that gives its interface as a type.
[[noreturn]] inline void Refuse() { ORVIK_THROW(NotImplementedException("This operation is not implemented.")); }

}  // namespace test_refusals

class FileSystemRefusals : public FileSystem {
 public:
  using ServedInterface = FileSystem;

  FsEntry GetEntry(const Path&, GetFlags::Type) override { test_refusals::Refuse(); }
  FsEntry GetEntryById(const FileContext&) override { test_refusals::Refuse(); }
  // The throw comes before any handle exists, so a caller such as fs_model::WriteFile has nothing
  // to close.
  FileHandle Create(const Path&, const LockingOptions&) override { test_refusals::Refuse(); }
  FileHandle Open(const Path&, DesiredAccess::Type, const LockingOptions&, bool) override {
    test_refusals::Refuse();
  }
  // Throwing differs from returning 0, which a caller may take for the end of the file:
  // fs_model::ReadFile with a chunk of 4096 stops at a piece of 0 bytes and returns what it has.
  // The buffer is left as it was.
  size_t Read(const FileContext&, BasicMutableBuffer*, uint64_t) override { test_refusals::Refuse(); }
  void Write(const FileContext&, MemRange, uint64_t) override { test_refusals::Refuse(); }
  uint64_t Append(const FileContext&, MemRange) override { test_refusals::Refuse(); }
  void Close(const FileHandle&) override { test_refusals::Refuse(); }
  FileHandle CreateLink(const Path&, const Path&) override { test_refusals::Refuse(); }
  Path ReadLink(const Path&) override { test_refusals::Refuse(); }
  void SetEndOfFile(const Path&, uint64_t) override { test_refusals::Refuse(); }
  void SetEndOfFileById(const FileContext&, uint64_t) override { test_refusals::Refuse(); }
  DeleteOutcome Delete(const Path&) override { test_refusals::Refuse(); }
  void ValidateDelete(const Path&, const FileId&) override { test_refusals::Refuse(); }
  MoveOutcome Move(const Path&, const Path&, bool) override { test_refusals::Refuse(); }
  FileHandle CreateDir(const Path&) override { test_refusals::Refuse(); }
  DeleteOutcome DeleteDir(const Path&) override { test_refusals::Refuse(); }
  DeleteOutcome DeleteTree(const Path&) override { test_refusals::Refuse(); }
  // An empty vector would pass for an empty directory, and fs_model::Walk would then leave out
  // everything below it without an error.
  std::vector<FsEntry> ReadDir(const Path&) override { test_refusals::Refuse(); }
  ReadDirResult ReadDirPartial(const Path&, Tuple, uint64_t) override { test_refusals::Refuse(); }
  bool IsDirEmpty(const Path&) override { test_refusals::Refuse(); }
  bool FileExists(const Path&) override { test_refusals::Refuse(); }
  bool DirExists(const Path&) override { test_refusals::Refuse(); }
  // Reading attributes through fs_model::CallTarget takes this operation and GetAttribute
  // together: one call here for the names, then one there for each name. With an empty list the
  // second is never reached.
  ListAttrResult ListAttributes(const Path&) override { test_refusals::Refuse(); }
  ListAttrResult ListAttributesById(const FileContext&) override { test_refusals::Refuse(); }
  GetAttrOutcome GetAttribute(const Path&, const GetAttrParams&, MutableBuffer*) override {
    test_refusals::Refuse();
  }
  SetAttrResult SetAttribute(const Path&, const SetAttrParams&, const MemRange&) override {
    test_refusals::Refuse();
  }
  void ValidateRemoveAttribute(const Path&) override { test_refusals::Refuse(); }
  RemoveAttrOutcome RemoveAttribute(const Path&, std::string) override { test_refusals::Refuse(); }
  FsSize GetSize() override { test_refusals::Refuse(); }
  FsLimits GetLimits() override { test_refusals::Refuse(); }
  FileSystemParams GetParams() override { test_refusals::Refuse(); }
  FsStats GetStatistics() override { test_refusals::Refuse(); }
  void FlushAll() override { test_refusals::Refuse(); }
  void Flush(const FileHandle&) override { test_refusals::Refuse(); }
  PinningOutcome Pin(const Path&) override { test_refusals::Refuse(); }
  PinningOutcome Unpin(const Path&) override { test_refusals::Refuse(); }
  bool IsPinned(const Path&) override { test_refusals::Refuse(); }
  std::vector<FileId> GetPinnedRootIds() override { test_refusals::Refuse(); }
  PreHydrationOutcome PreHydrate(const Path&) override { test_refusals::Refuse(); }
  // Refuses without looking at the token, even when a stop was already requested.
  void SyncAll(const std::stop_token& /*withdrawal*/) override { test_refusals::Refuse(); }
  void Sync(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  void SyncFolder(const FileId&, SyncDirection) override { test_refusals::Refuse(); }
  bool LockByteRange(const LockFileParams&) override { test_refusals::Refuse(); }
  void UnlockByteRange(const UnlockFileParams&) override { test_refusals::Refuse(); }
  void SetUpdateTime(const Path&, uint64_t) override { test_refusals::Refuse(); }
  void SetUpdateTimeById(const FileContext&, uint64_t) override { test_refusals::Refuse(); }
  void SetUnixOwner(const Path&, const UnixPermissions::Owner&) override { test_refusals::Refuse(); }
  void SetUnixMode(const Path&, uint32_t) override { test_refusals::Refuse(); }
  void SetUnixModeById(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  void SuspendSync() override { test_refusals::Refuse(); }
  void ResumeSync() override { test_refusals::Refuse(); }
  const FileSystemPerformance& GetPerformance() override { test_refusals::Refuse(); }
};

class FileSystemExtendedRefusals : public FileSystemExtended {
 public:
  using ServedInterface = FileSystemExtended;

  Path GetEntryPath(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  bool IsInSubtree(const FileId&, const FileId&) override { test_refusals::Refuse(); }
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext&) override { test_refusals::Refuse(); }
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams&) override { test_refusals::Refuse(); }
  // An empty list of paths is refused as well, rather than answered with an empty result.
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>&) override { test_refusals::Refuse(); }
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override { test_refusals::Refuse(); }
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() override { test_refusals::Refuse(); }
  FsEntryState::RemoteData GetRemoteUploadState(const Path&) override { test_refusals::Refuse(); }
  std::string GetDirectLink(const Path&, int32_t) override { test_refusals::Refuse(); }
  bool IsExternalFile(const Path&, uint32_t) override { test_refusals::Refuse(); }
};

class FileSystemInternalRefusals : public FileSystemInternal {
 public:
  using ServedInterface = FileSystemInternal;

  FileId GetEntryId(const Path&, bool) override { test_refusals::Refuse(); }
  FsEntry::Type GetEntryType(const Path&, bool) override { test_refusals::Refuse(); }
  FileId GetEntryParentId(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  PreloadDirEntriesResult ReadDirForPinning(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  std::vector<FileId> ReadDirForPrefetch(const FileId&, uint32_t, uint32_t) override { test_refusals::Refuse(); }
  FsEntryResult GetEncryptedEntry(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId&) override { test_refusals::Refuse(); }
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t) override { test_refusals::Refuse(); }
  void ImposePullDataBarrier(const VecFileIds&) override { test_refusals::Refuse(); }
  bool GetFileMetadata(const FileId&, FileMetadata*) const override { test_refusals::Refuse(); }
  void FillOsAttributes(FsEntry*) const override { test_refusals::Refuse(); }
  bool FillMetadata(FsEntry*) const override { test_refusals::Refuse(); }
  std::vector<FileId> FilesTheHubMayHold(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  void InvalidateCache(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  void SyncFiles(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  // Takes no stop token, unlike the SyncAll in FileSystemRefusals.
  void SyncAll() override { test_refusals::Refuse(); }
  // A test that merely tolerates this notification has to override it with an empty body.
  void LocksLost(const std::vector<FileId>&, const std::vector<uint64_t>&) override { test_refusals::Refuse(); }
};
