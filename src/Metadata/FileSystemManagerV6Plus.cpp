#include "Metadata/FileSystemManagerV6Plus.h"

#include <exception>
#include <functional>

#include <boost/filesystem/path.hpp>

#include "Common/FileSystem/NameForm.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

std::string LastComponent(const std::string& path) { return boost::filesystem::path(path).filename().string(); }

}  // namespace

EntryKey FileSystemManagerV6Plus::CreateImpl(const CreateEntryParams& params) {
  return WriteNewEntry(params, MakeEntryKeys(params.type, Crypto()), false);
}

EntryKey FileSystemManagerV6Plus::CreateWithLinkRecord(const CreateEntryParams& params) {
  return WriteNewEntry(params, MakeEntryKeys(params.type, Crypto()), true);
}

EntryKey FileSystemManagerV6Plus::CreateFromTemplate(const FileMetadataTemplate& entryTemplate,
                                                     const FileId& parent) {
  CreateEntryParams params;
  params.type = entryTemplate.type;
  params.parent = parent;
  params.name = LastComponent(entryTemplate.path);
  params.linkTarget = entryTemplate.linkTarget;
  params.presetId = entryTemplate.fileId;
  params.hasPresetId = true;
  return WriteNewEntry(
      params, MakeEntryKeysFromTemplate(entryTemplate.key, entryTemplate.secondKey, params.type, Crypto()), false);
}

EntryKey FileSystemManagerV6Plus::WriteNewEntry(const CreateEntryParams& params, const EntryKeys& keys,
                                                bool withLinkRecord) {
  const auto [linkId, fileId] = GenerateEntryIds(params);
  EntryKey entry{keys.entryKey, fileId, linkId, params.type, false};
  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  if (params.type == FsEntry::Type::Dir) {
    const MutableBufferPair children = Helper().MakeChildrenRange(linkId);
    batch->RegisterCacheRange(TupleRange(children.first.GetRange(), children.second.GetRange()));
  }
  PutEntryRecord(*batch, entry, params, keys);
  // The entry exists from the commit of its record on, for this client and,
  // once pushed, for every other: what makes it whole (its file node, its
  // link record) is written before, each in a commit of its own. A creation
  // cut off at any step then leaves a whole entry or records that no entry
  // names, never a name that is taken by an entry nobody can open or list.
  // The node is written by another actor: its commit and the link record's
  // run at the same time, both finished before the entry's record.
  std::function<void()> awaitWhole;
  if (params.beforeEntryRecord) {
    awaitWhole = params.beforeEntryRecord(entry);
  }
  std::shared_ptr<TupleWriteBatch> linkBatch;
  if (withLinkRecord) {
    linkBatch = NewBatch();
    linkBatch->Put(Helper().MakeLinkRecordKey(entry.fileId, entry.linkId), Tuple());
  }
  if (!params.hasPresetId || params.presetIdIsNew) {
    // The id is new from this node's generator: no other store can hold
    // records of the node, so the cache need not ask the hub for them before
    // it takes the first of them.
    const MutableBufferPair node = Helper().MakeNodeRange(entry.fileId);
    (linkBatch ? *linkBatch : *batch).RegisterCacheRange(TupleRange(node.first.GetRange(), node.second.GetRange()));
  }
  std::exception_ptr linkFailure;
  if (linkBatch) {
    try {
      Commit(linkBatch);
      ORVIK_DEBUG_POINT("FileSystemManager.Create.LinkRecordCommitted");
    } catch (...) {
      linkFailure = std::current_exception();
    }
  }
  // The node's work is awaited even when the link record failed, and
  // outside the handler: an await must not park while it handles an
  // exception.
  if (awaitWhole) {
    awaitWhole();
  }
  if (linkFailure) {
    std::rethrow_exception(linkFailure);
  }
  // The entry's record commits alone: the metadata store resolves a
  // conflict by the shape of the whole transaction, and only a lone put of
  // the entry is resolved as a create, which keeps both clients' entries
  // when two create one name.
  Commit(batch);
  return entry;
}

void FileSystemManagerV6Plus::PutEntryRecord(TupleWriteBatch& batch, const EntryKey& entry,
                                             const CreateEntryParams& params, const EntryKeys& keys) const {
  const SecureString parentFwdKey = GetFwdCryptoKey(LinkId(params.parent));
  const SecureString parentBwdKey = GetBwdCryptoKey(LinkId(params.parent), FsEntryHints{});
  const MutableBuffer nameHash = HashName(params.name, parentFwdKey);
  const Tuple key = Helper().MakeChildKey(params.parent, nameHash.GetRange());
  // A record under the key is an entry of the same lower-cased name: putting
  // over it would leave that entry without a path.
  ThrowIfTaken(key, params.name, FileId(), FileId(), params.freeStuckName);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());
  const SecureString& nameKey = keys.nameKey;

  const MutableBuffer encryptedName = EncryptText(params.name, nameKey, nonce);
  const MutableBuffer wrappedEntryKey = EncryptKey(entry.key, parentFwdKey, nonce);
  MutableBuffer wrappedFwdKey;
  if (params.type == FsEntry::Type::Dir) {
    wrappedFwdKey = EncryptKey(nameKey, entry.key, nonce);
  }
  const MutableBuffer wrappedBwdKey = EncryptKey(parentBwdKey, nameKey, nonce);
  MutableBuffer encryptedTarget;
  if (params.linkTarget.has_value()) {
    encryptedTarget = EncryptText(*params.linkTarget, nameKey, nonce);
  }
  KvEntryFields value;
  value.encryptedName = encryptedName.GetRange();
  value.linkId = entry.linkId;
  value.fileId = entry.fileId;
  value.type = params.type;
  value.wrappedEntryKey = wrappedEntryKey.GetRange();
  if (params.type == FsEntry::Type::Dir) {
    value.wrappedFwdKey = wrappedFwdKey.GetRange();
  }
  value.wrappedBwdKey = wrappedBwdKey.GetRange();
  if (params.linkTarget.has_value()) {
    value.encryptedLinkTarget = encryptedTarget.GetRange();
  }
  value.shared = false;
  batch.Put(key, MakeFwdValue(value));
}

SecureString FileSystemManagerV6Plus::UnwrapNameKey(MemRange wrappedFwdKey, const SecureString& entryKey,
                                                    const std::string& nonce, FsEntry::Type type) const {
  if (type != FsEntry::Type::Dir) {
    return entryKey;
  }
  return DecryptKey(wrappedFwdKey, entryKey, nonce);
}

void FileSystemManagerV6Plus::MoveEntry(const MoveEntryParams& params) {
  // Everything is read and checked before anything is written, and the
  // entry that gives way goes with the move's own batch: a move that fails
  // leaves the entry it was to replace where it was.
  const std::string sourceName = NameForm::NameOfLast(params.sourceName);
  MutableBuffer oldHash;
  const Tuple oldKey = MakeEncryptedChildKey(params.sourceParent, sourceName, &oldHash);
  const std::optional<Tuple> oldValue = ReadRecord(oldKey);
  if (!oldValue.has_value()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."));
  }
  const std::string oldNonce = WidenIdTo12Bytes(oldHash.GetRange());
  const std::string targetName = NameForm::NameOfLast(params.targetName);

  MutableBuffer encryptedName, wrappedEntryKey, wrappedFwdKey, wrappedBwdKey, encryptedTarget;
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;
  Helper().Fwd().ParseValue(*oldValue, KvValueOutputs{&encryptedName, &linkId, &fileId, &type, &wrappedEntryKey,
                                                      &wrappedFwdKey, &wrappedBwdKey, &encryptedTarget, &shared});

  MutableBuffer newHash;
  const Tuple newKey = MakeEncryptedChildKey(params.targetParent, targetName, &newHash);
  const bool sameKey = ConstTuple::Compare(oldKey, newKey, true) == 0;
  if (!sameKey) {
    // Only the entry the caller named as replaced may give way.
    ThrowIfTaken(newKey, targetName, fileId, params.replacedEntry);
  }
  const std::string newNonce = WidenIdTo12Bytes(newHash.GetRange());

  const SecureString newParentFwdKey = GetFwdCryptoKey(params.targetParent);
  const SecureString newParentBwdKey = GetBwdCryptoKey(params.targetParent, FsEntryHints{});
  const SecureString oldParentFwdKey = GetFwdCryptoKey(params.sourceParent);
  const SecureString entryKey = DecryptKey(wrappedEntryKey.GetRange(), oldParentFwdKey, oldNonce);
  const SecureString nameKey = UnwrapNameKey(wrappedFwdKey.GetRange(), entryKey, oldNonce, type);

  const MutableBuffer newWrappedEntryKey = EncryptKey(entryKey, newParentFwdKey, newNonce);
  MutableBuffer newWrappedFwdKey;
  if (type == FsEntry::Type::Dir) {
    newWrappedFwdKey = EncryptKey(nameKey, entryKey, newNonce);
  }
  const MutableBuffer newWrappedBwdKey = EncryptKey(newParentBwdKey, nameKey, newNonce);
  const MutableBuffer newEncryptedName = EncryptText(targetName, nameKey, newNonce);
  const MutableBuffer newEncryptedTarget = ResealText(nameKey, oldNonce, newNonce, encryptedTarget.GetRange());

  KvEntryFields value;
  value.encryptedName = newEncryptedName.GetRange();
  value.linkId = linkId;
  value.fileId = fileId;
  value.type = type;
  value.wrappedEntryKey = newWrappedEntryKey.GetRange();
  if (type == FsEntry::Type::Dir) {
    value.wrappedFwdKey = newWrappedFwdKey.GetRange();
  }
  value.wrappedBwdKey = newWrappedBwdKey.GetRange();
  if (newEncryptedTarget.Size() != 0) {
    value.encryptedLinkTarget = newEncryptedTarget.GetRange();
  }
  value.shared = shared;

  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  if (!params.replacedEntry.IsNil()) {
    AddEntryRemoval(*batch, params.replacedEntry, params.replacedType, newKey);
  }
  if (!sameKey) {
    batch->Delete(oldKey);
  }
  batch->Put(newKey, MakeFwdValue(value));
  Commit(batch);
}

SecureString FileSystemManagerV6Plus::GetEntryCryptoKey(const LinkId& entry, const FileId& /*parent*/,
                                                        const FsEntryHints& hints) const {
  return GetBwdCryptoKey(entry, hints);
}

SecureString FileSystemManagerV6Plus::GetCryptoKey(const FileId& id) const {
  return GetBwdCryptoKey(LinkId(id), FsEntryHints{});
}

void FileSystemManagerV6Plus::TryGetDecryptedEntryInfo(const ConstTuple& key, const ConstTuple& value,
                                                       FsEntry::Type* type, FileId* parent, FileId* id,
                                                       std::string* name) const {
  FileId directory;
  MutableBuffer nameHash;
  Helper().ParseChildKey(key, &directory, &nameHash);
  if (parent != nullptr) {
    *parent = directory;
  }
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());
  MutableBuffer encryptedName, wrappedEntryKey, wrappedFwdKey;
  FsEntry::Type entryType = FsEntry::Type::None;
  Helper().Fwd().ParseValue(value, KvValueOutputs{.encryptedName = &encryptedName,
                                                  .fileId = id,
                                                  .type = &entryType,
                                                  .wrappedEntryKey = &wrappedEntryKey,
                                                  .wrappedFwdKey = &wrappedFwdKey});
  if (type != nullptr) {
    *type = entryType;
  }
  const SecureString parentFwdKey = GetFwdCryptoKey(LinkId(directory));
  const SecureString entryKey = DecryptKey(wrappedEntryKey.GetRange(), parentFwdKey, nonce);
  const SecureString nameKey = UnwrapNameKey(wrappedFwdKey.GetRange(), entryKey, nonce, entryType);
  std::string plain = DecryptText(encryptedName.GetRange(), nameKey, nonce);
  const bool matches = HashName(plain, parentFwdKey).Compare(nameHash.GetRange()) == 0;
  if (name != nullptr) {
    *name = std::move(plain);
  }
  if (!matches) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
}
