// The file-system manager of the newest kelsum format (V11 on), and the
// factory that picks a manager by kelsum version.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "Common/Kelsum/KelsumVersion.h"
#include "Metadata/FileSystemManagerV6Plus.h"

/// What a manager is built from; the stores, the crypto context and the node
/// helper are borrowed from the file-system actor and outlive the manager,
/// the directory reader moves in with it.
struct FileSystemManagerParams {
  TupleKeyStore* keyStore = nullptr;
  MetaStoreBase* procedureStore = nullptr;
  uint32_t nodeId = 0;
  /// All ones for the live kelsum.
  uint32_t snapshotId = 0xFFFFFFFF;
  FsCryptoContextBase* cryptoContext = nullptr;
  const NodeKvHelper* nodeHelper = nullptr;
  std::unique_ptr<DirReaderBase> dirReader;
  /// Borrowed like the stores; opens the attribute values of lookups.
  const FileAttributeKvHelperWrapperBase* attributes = nullptr;
};

class FileSystemManager final : public FileSystemManagerV6Plus {
 public:
  explicit FileSystemManager(FileSystemManagerParams params);
  ~FileSystemManager() override;

  /// The entry's records, then its link record (2, FileId, 25, LinkId) in a
  /// batch of its own.
  EntryKey Create(const CreateEntryParams& params) override;
  /// Every (2, FileId, 25, ...) key the store holds or the hub answers.
  std::vector<Tuple> GetLinkRecordKeys(const FileId& id) const override;
  /// A preset id is both ids; otherwise the FileId comes from the hinted
  /// generation (reserved entries get their fixed id) and the LinkId from
  /// the default one.
  std::pair<LinkId, FileId> GenerateEntryIds(const CreateEntryParams& params) override;
  Tuple MakeFwdValue(const KvEntryFields& fields) const override;
};

/// The manager of a kelsum version; the unknown version is the kelsum
/// context's: V3::FileSystemManager below V4, V4::FileSystemManager for V4,
/// V10::FileSystemManager for V5 to V10, FileSystemManager from V11 on.
std::unique_ptr<FileSystemManagerBase> CreateFileSystemManager(KelsumVersion version,
                                                               FileSystemManagerParams params);
