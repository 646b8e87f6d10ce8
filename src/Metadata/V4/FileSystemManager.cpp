#include "Metadata/V4/FileSystemManager.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Common/FileSystem/NameForm.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/VersionFileIdGenerator.h"

namespace V4 {

FileSystemManager::FileSystemManager(FileSystemManagerParams params)
    : FileSystemManagerCommon(*params.keyStore, *params.procedureStore, params.nodeId, params.snapshotId,
                              *params.cryptoContext, *params.nodeHelper, std::move(params.dirReader)) {}

FileSystemManager::~FileSystemManager() = default;

EntryKey FileSystemManager::Create(const CreateEntryParams& params) {
  std::optional<ProfileScope> timing;
  if (IsProfilingEnabled()) {
    timing.emplace(ProfilerRegistry::Instance().GetProfiler(std::string("V4::FileSystemManager::Create") +
                                                            FsEntry::TypeToString(params.type)));
  }
  return CreateImpl(params);
}

EntryKey FileSystemManager::CreateImpl(const CreateEntryParams& params) {
  const FileId id = Generator().Generate(params.parent, params.name);
  EntryKey entry{GenerateKey(), id, LinkId(id), params.type, false};

  const SecureString parentKey = GetFwdCryptoKey(LinkId(params.parent));
  const MutableBuffer nameHash = HashName(params.name, parentKey);
  const Tuple key = Helper().MakeChildKey(params.parent, nameHash.GetRange());
  // A record under the key is an entry of the same lower-cased name: putting
  // over it would leave that entry and everything below it without a path.
  ThrowIfTaken(key, params.name, FileId(), FileId(), params.freeStuckName);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());

  const MutableBuffer encryptedName = EncryptText(params.name, parentKey, nonce);
  const MutableBuffer wrappedKey = EncryptKey(entry.key, parentKey, nonce);
  MutableBuffer encryptedText;
  if (params.linkTarget.has_value()) {
    encryptedText = EncryptText(*params.linkTarget, entry.key, nonce);
  }
  KvEntryFields value;
  value.encryptedName = encryptedName.GetRange();
  value.linkId = entry.linkId;
  value.fileId = entry.fileId;
  value.type = params.type;
  value.wrappedEntryKey = wrappedKey.GetRange();
  value.encryptedLinkTarget = encryptedText.GetRange();
  value.shared = false;

  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  if (params.type == FsEntry::Type::Dir) {
    const MutableBufferPair children = Helper().MakeChildrenRange(id);
    batch->RegisterCacheRange(TupleRange(children.first.GetRange(), children.second.GetRange()));
  }
  batch->Put(key, Helper().Fwd().MakeValue(value));
  // The entry exists from its record's commit on: what makes it whole (its
  // file node) is written before, so that a creation cut off at any step
  // leaves a whole entry or a node that no entry names, never a name held by
  // an entry nobody can open or list.
  if (params.beforeEntryRecord) {
    if (const std::function<void()> awaitWhole = params.beforeEntryRecord(entry)) {
      awaitWhole();
    }
  }
  Commit(batch);
  return entry;
}

void FileSystemManager::MoveEntry(const MoveEntryParams& params) {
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

  MutableBuffer encryptedName, wrappedKey, encryptedText;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;
  Helper().Fwd().ParseValue(*oldValue, KvValueOutputs{.encryptedName = &encryptedName,
                                                      .fileId = &fileId,
                                                      .type = &type,
                                                      .wrappedEntryKey = &wrappedKey,
                                                      .encryptedLinkTarget = &encryptedText,
                                                      .shared = &shared});

  const std::string targetName = NameForm::NameOfLast(params.targetName);
  MutableBuffer newHash;
  const Tuple newKey = MakeEncryptedChildKey(params.targetParent, targetName, &newHash);
  const bool sameKey = ConstTuple::Compare(oldKey, newKey, true) == 0;
  if (!sameKey) {
    // Only the entry the caller named as replaced may give way.
    ThrowIfTaken(newKey, targetName, fileId, params.replacedEntry);
  }
  const std::string newNonce = WidenIdTo12Bytes(newHash.GetRange());

  const SecureString oldParentKey = GetFwdCryptoKey(params.sourceParent);
  const SecureString newParentKey = GetFwdCryptoKey(params.targetParent);
  const SecureString entryKey = DecryptKey(wrappedKey.GetRange(), oldParentKey, oldNonce);
  const MutableBuffer newEncryptedName = EncryptText(targetName, newParentKey, newNonce);
  const MutableBuffer newWrappedKey = EncryptKey(entryKey, newParentKey, newNonce);
  const MutableBuffer newEncryptedText = ResealText(entryKey, oldNonce, newNonce, encryptedText.GetRange());

  KvEntryFields value;
  value.encryptedName = newEncryptedName.GetRange();
  value.linkId = LinkId(fileId);
  value.fileId = fileId;
  value.type = type;
  value.wrappedEntryKey = newWrappedKey.GetRange();
  value.encryptedLinkTarget = newEncryptedText.GetRange();
  value.shared = shared;

  const std::shared_ptr<TupleWriteBatch> batch = NewBatch();
  if (!params.replacedEntry.IsNil()) {
    AddEntryRemoval(*batch, params.replacedEntry, params.replacedType, newKey);
  }
  if (!sameKey) {
    batch->Delete(oldKey);
  }
  batch->Put(newKey, Helper().Fwd().MakeValue(value));
  Commit(batch);
}

SecureString FileSystemManager::GetEntryCryptoKey(const LinkId& /*entry*/, const FileId& parent,
                                                  const FsEntryHints& /*hints*/) const {
  return GetFwdCryptoKey(LinkId(parent));
}

SecureString FileSystemManager::GetCryptoKey(const FileId& id) const { return GetFwdCryptoKey(LinkId(id)); }

void FileSystemManager::TryGetDecryptedEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type,
                                                 FileId* parent, FileId* id, std::string* name) const {
  FileId directory;
  MutableBuffer nameHash;
  Helper().ParseChildKey(key, &directory, &nameHash);
  if (parent != nullptr) {
    *parent = directory;
  }
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());
  MutableBuffer encryptedName;
  Helper().Fwd().ParseValue(value, KvValueOutputs{.encryptedName = &encryptedName, .fileId = id, .type = type});
  const SecureString parentKey = GetFwdCryptoKey(LinkId(directory));
  std::string plain = DecryptText(encryptedName.GetRange(), parentKey, nonce);
  const bool matches = HashName(plain, parentKey).Compare(nameHash.GetRange()) == 0;
  if (name != nullptr) {
    *name = std::move(plain);
  }
  if (!matches) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
}

}  // namespace V4
