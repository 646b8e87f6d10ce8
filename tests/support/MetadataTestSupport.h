// A kelsum's metadata for the file-system metadata tests, made of the real
// parts: `MetadataTestStore` is a client's metadata store as the builders
// assemble it, over an LMDB file in a temporary directory, with the parent-link
// index the file-system actor registers and the node helper of the kelsum's
// version; `MetadataTestKelsum` adds a real crypto context (AES-GCM, fresh
// random keys) over one share of the root, the raw manager attached, and
// `PutEntry`, which writes a directory entry the way the file-system manager
// does (name hashed under the parent's forward key, name and link target
// sealed under the entry's name key, keys wrapped along the chain), so that a
// test can build a tree and read it back through the context:
//
//   MetadataTest::MetadataTestKelsum kelsum;
//   const auto dir = kelsum.PutEntry(FileId::Root(), "docs", FsEntry::Type::Dir);
//   const auto file = kelsum.PutEntry(dir.linkId, "a.txt", FsEntry::Type::File);
//   kelsum.Context().GetBwdCryptoKey(file.linkId, {});  // == file.keys.nameKey
//
// Header-only: include it from tests that link Metadata and MetaStoreBuilder.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/TupleComparator.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FsEntry.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "TempDir.h"

namespace MetadataTest {

class MetadataTestStore {
 public:
  explicit MetadataTestStore(KelsumVersion version = KelsumVersion::V11, NodeId node = 7)
      : helper_(version < KelsumVersion::V4 ? nullptr : NodeKvHelper::Create(version)), node_(node) {
    Open();
  }
  ~MetadataTestStore() { Close(); }
  MetadataTestStore(const MetadataTestStore&) = delete;
  MetadataTestStore& operator=(const MetadataTestStore&) = delete;

  MetaStore& Store() { return *store_; }
  /// Not for stores below V4, which have no node records.
  const NodeKvHelper& Helper() const { return *helper_; }
  NodeId Node() const { return node_; }
  /// The LMDB data file, for tests that look at the bytes on disk.
  std::string DataFile() const { return (dir_.Path() / "meta" / "data.mdb").string(); }
  /// The data file's bytes as they are now (flushed or not).
  std::string DataFileBytes() const {
    std::ifstream in(DataFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// Closes the store and the LMDB file under it and opens both again: what
  /// the store holds comes from the file alone afterwards, as after a
  /// restart. The objects stay, so that the store that Store() gave and the
  /// managers built over it keep working.
  void Reopen() {
    store_->Close();
    lmdb_->Close();
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    store_->Open();
  }

 private:
  void Open() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = node_;
    params.hashParams.emptyMetadata = true;
    store_ = CreateClientMetaStore(params);
    store_->Open();
    // Below V4 an entry's parent is a record of its own: there are no node
    // records and no parent links to derive.
    if (helper_) {
      store_->RegisterIndex(MakeParentLinkIndex(*helper_));
    }
  }
  void Close() {
    if (store_) {
      store_->Close();
    }
    store_.reset();
    lmdb_.reset();
  }

  TempDir dir_;
  std::unique_ptr<NodeKvHelper> helper_;
  NodeId node_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
};

/// What PutEntry wrote.
struct TestEntry {
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  EntryKeys keys;
  Tuple key;
};

/// Writes the directory entry of `entry` (its ids, type and keys) under the
/// parent and name into any store, keys resolved through the context; returns
/// its key.
inline Tuple PutEntryRecord(TupleKeyStore& store, const NodeKvHelper& helper, FsCryptoContextBase& context,
                            const LinkId& parent, const std::string& name, const TestEntry& entry,
                            const std::optional<std::string>& linkTarget = std::nullopt) {
  const SecureString parentFwd = context.GetFwdCryptoKey(parent);
  const SecureString parentBwd = context.GetBwdCryptoKey(parent, {});
  const MutableBuffer hash = context.HashName(name, parentFwd);
  const std::string nonce = WidenIdTo12Bytes(hash.GetRange());
  const AESEncryptedData sealedName = context.Encrypt(name, {entry.keys.nameKey, nonce});
  const AESEncryptedData wrappedEntry = context.EncryptData(entry.keys.entryKey, {parentFwd, nonce});
  std::optional<AESEncryptedData> wrappedFwd;
  if (entry.type == FsEntry::Type::Dir) {
    wrappedFwd = context.EncryptData(entry.keys.nameKey, {entry.keys.entryKey, nonce});
  }
  const AESEncryptedData wrappedBwd = context.EncryptData(parentBwd, {entry.keys.nameKey, nonce});
  std::optional<AESEncryptedData> sealedTarget;
  if (linkTarget) {
    sealedTarget = context.Encrypt(*linkTarget, {entry.keys.nameKey, nonce});
  }
  KvEntryFields fields;
  fields.encryptedName = sealedName.data.GetRange();
  fields.linkId = entry.linkId;
  fields.fileId = entry.fileId;
  fields.type = entry.type;
  fields.wrappedEntryKey = wrappedEntry.data.GetRange();
  if (wrappedFwd) {
    fields.wrappedFwdKey = wrappedFwd->data.GetRange();
  }
  fields.wrappedBwdKey = wrappedBwd.data.GetRange();
  if (sealedTarget) {
    fields.encryptedLinkTarget = sealedTarget->data.GetRange();
  }
  Tuple key = helper.MakeChildKey(parent, hash.GetRange());
  auto batch = store.CreateWriteBatch();
  batch->Put(key, helper.Fwd().MakeValue(fields));
  store.Commit(batch);
  return key;
}

class MetadataTestKelsum {
 public:
  explicit MetadataTestKelsum(KelsumVersion version = KelsumVersion::V11, uint32_t capacity = 64)
      : store_(version), raw_(store_.Store(), store_.Helper()), version_(version) {
    const AESCrypto cipher;
    rootShare_.rootId = FileId::Root();
    rootShare_.name = std::string("root");
    rootShare_.principals.push_back({{1}, Permissions{1, 2}});
    rootShare_.access.fwdKey = cipher.GenerateKey();
    rootShare_.access.bwdKey = cipher.GenerateKey();
    rootShare_.access.permissions = Permissions{1, 2};
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{rootShare_}, std::make_unique<AESCrypto>(),
                                                 capacity, version);
    context_->SetRawFileSystemManager(&raw_);
  }

  MetadataTestStore& Store() { return store_; }
  RawFileSystemManager& Raw() { return raw_; }
  FsCryptoContext& Context() { return *context_; }
  const ShareAccess& RootShare() const { return rootShare_; }

  /// A new entry in the directory the parent names (the identifier it keys
  /// its children under), with fresh keys and new identifiers: LinkId and
  /// FileId differ unless `sameIds` (or the format keeps one identifier).
  TestEntry PutEntry(const LinkId& parent, const std::string& name, FsEntry::Type type,
                     const std::optional<std::string>& linkTarget = std::nullopt, bool sameIds = false) {
    TestEntry entry;
    entry.type = type;
    entry.fileId = FileId(++counter_, store_.Node());
    entry.linkId =
        sameIds || version_ <= KelsumVersion::V10 ? LinkId(entry.fileId) : LinkId(FileId(++counter_, store_.Node()));
    entry.keys = MakeEntryKeys(type, *context_);
    entry.key = Put(parent, name, entry, linkTarget);
    return entry;
  }

  /// Writes the directory entry of `entry` (its ids, type and keys) under the
  /// parent and name; returns its key.
  Tuple Put(const LinkId& parent, const std::string& name, const TestEntry& entry,
            const std::optional<std::string>& linkTarget = std::nullopt) {
    return PutEntryRecord(store_.Store(), store_.Helper(), *context_, parent, name, entry, linkTarget);
  }

 private:
  MetadataTestStore store_;
  RawFileSystemManager raw_;
  KelsumVersion version_;
  ShareAccess rootShare_;
  std::unique_ptr<FsCryptoContext> context_;
  uint64_t counter_ = 100;
};

}  // namespace MetadataTest
