// The directory reader: turns the directory-entry records of the metadata
// store into file-system entries. It lists a directory page by page through
// the store's "ReadDir" procedure (each record already carries the entry's
// value, the child's metadata as this client node sees it and its visible
// attributes), lists a directory in one go through the raw manager, decodes
// one record and decrypts an entry name. Names are stored sealed; the reader
// opens them through the crypto context and checks each name that a record
// key's hash stands for against that hash.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Platform/SecureString.h"

class FileMetadataKvHelperBase;
class FsCryptoContextBase;
class NodeKvHelper;
class RawFileSystemManagerBase;

/// The plain bytes of an attribute value as a listing record carries it (the
/// stored value, nested), for the entry it belongs to: what the reader needs
/// of the file attribute helper.
class DirEntryAttributeReader {
 public:
  virtual ~DirEntryAttributeReader() = default;
  virtual MutableBuffer ParseEntryValue(const ConstTuple& stored, const FsEntry& entry) const = 0;
};

/// The metadata the file system knows locally of a file (size and times of
/// what it holds open): what the one-go listing reports.
class LocalFileMetadataSource {
 public:
  virtual ~LocalFileMetadataSource() = default;
  virtual bool GetFileMetadata(const FileId& file, FileMetadata& out) const = 0;
};

/// One page: the entries in the store's order and where the next page
/// begins (empty when the listing is complete).
struct ReadDirResult {
  std::vector<FsEntry> entries;
  Tuple continuation;
};

/// One decoded record: the link the entry is reached through, its id and
/// type, its opened name and the key found for the link.
struct ParsedEntry {
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  std::string name;
  SecureString nameKey;
};

/// Every entry of a directory with its access key, and the raw listing's
/// store flag, passed on unchanged.
struct ListDirResult {
  std::vector<std::pair<FsEntry, SecureString>> entries;
  uint8_t storeFlag = 0;
};

class DirReaderBase {
 public:
  virtual ~DirReaderBase();
  /// At most `limit` entries from the cursor on (empty: the first).
  virtual ReadDirResult ReadDir(const LinkId& directory, const Tuple& cursor, uint64_t limit) = 0;
  virtual ListDirResult ListDir(const FileId& directory) = 0;
  virtual ParsedEntry ParseEntry(const ConstTuple& key, const ConstTuple& value,
                                 const SecureString& directoryKey) = 0;
  /// True when the name was opened into `name`.
  virtual bool DecryptEntryName(const LinkId& link, const FileId& file, const std::string& encryptedName,
                                const std::string& nonce, const SecureString& directoryKey, std::string& name) = 0;
};

/// What the variants share. Holds borrowed references that outlive it (the
/// metadata-store reference is shared) and no mutable state; used on the
/// thread of the manager that owns it, a resumable actor's or another.
class DirReaderCommon : public DirReaderBase {
 public:
  /// A record whose metadata does not decode; the paged listing skips it.
  class CorruptedMetaValue : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Members {
    uint32_t snapshotId = 0;
    uint32_t nodeIndex = 0;
    /// May be null: the one-go listing then keeps names as stored.
    FsCryptoContextBase* crypto = nullptr;
    const FileMetadataKvHelperBase* fileMetadata = nullptr;
    const DirEntryAttributeReader* attributes = nullptr;
    const LocalFileMetadataSource* localMetadata = nullptr;
    const RawFileSystemManagerBase* raw = nullptr;
    const NodeKvHelper* nodeHelper = nullptr;
    /// The client metadata-store actor that runs "ReadDir".
    ActorRef metaStore;
  };

  explicit DirReaderCommon(Members members);
  ~DirReaderCommon() override;

  /// Calls "ReadDir" (awaited on a resumable actor, blocking elsewhere) and
  /// builds an entry of each record: a record whose metadata is broken, or
  /// whose name cannot be opened or does not match its hash, is skipped and
  /// logged; a broken directory record fails the page.
  ReadDirResult ReadDir(const LinkId& directory, const Tuple& cursor, uint64_t limit) override;
  ListDirResult ListDir(const FileId& directory) override;

  FsEntry MakeEntry(const ConstTuple& key, const ConstTuple& value, const SecureString& directoryKey);
  /// Size and times from value element 1.
  void FillEntryMetadata(FsEntry* entry, const ConstTuple& key, const ConstTuple& value) const;
  /// Mode and owner from the special attributes of value element 2.
  void FillUnixAttributes(FsEntry* entry, const ConstTuple& value) const;
  /// The attributes of value element 3.
  void FillExtendedAttributes(FsEntry* entry, const ConstTuple& value) const;

 protected:
  const Members members_;
};

/// Kelsum versions above V4.
class DirReader final : public DirReaderCommon {
 public:
  using DirReaderCommon::DirReaderCommon;

  /// The directory key is not used: each name is opened with its link's key.
  /// Throws CryptoException "HMAC mismatch." when the opened name does not
  /// hash to the record key's name hash under the directory key.
  ParsedEntry ParseEntry(const ConstTuple& key, const ConstTuple& value, const SecureString& directoryKey) override;
  bool DecryptEntryName(const LinkId& link, const FileId& file, const std::string& encryptedName,
                        const std::string& nonce, const SecureString& directoryKey, std::string& name) override;
};

/// The reader of the kelsum context's version: V4::DirReader up to V4,
/// DirReader above.
std::unique_ptr<DirReaderBase> CreateDirReader(DirReaderCommon::Members members);
