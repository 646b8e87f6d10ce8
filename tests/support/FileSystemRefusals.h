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

namespace test_refusals {

[[noreturn]] inline void Refuse() { ORVIK_THROW(NotImplementedException("This operation is not implemented.")); }

}  // namespace test_refusals

class FileSystemExtendedRefusals : public FileSystemExtended {
 public:
  using ServedInterface = FileSystemExtended;

  Path GetEntryPath(const FileId&, uint32_t) override { test_refusals::Refuse(); }
  bool IsInSubtree(const FileId&, const FileId&) override { test_refusals::Refuse(); }
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext&) override { test_refusals::Refuse(); }
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams&) override { test_refusals::Refuse(); }
  std::vector<FsEntryState> GetEntriesState(const std::vector<Path>&) override { test_refusals::Refuse(); }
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
  void InvalidateCache(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  void SyncFiles(const std::vector<FileId>&) override { test_refusals::Refuse(); }
  void SyncAll() override { test_refusals::Refuse(); }
};
