// The record format of the newest kelsums for the conflict strategy. A
// directory-entry record: key (2, parent LinkId, 40, name hash), where the
// name hash is HashName (lower-cased name, parent forward key); value of the
// forward part: encrypted name, (LinkId, FileId), type, wrapped entry key,
// wrapped forward key (directories), wrapped backward key, encrypted link
// target, shared flag. Every text and wrapping uses the nonce of the name
// hash: its first 8 bytes and four zero bytes. The name key is a directory's
// second key (its forward key), every other entry's entry key.
#include "Metadata/FileSystemConflicts.h"

#include <cstring>
#include <optional>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

// The sizes are compared first, so memcmp never reads past the shorter range, and two empty ranges
// count as equal without memcmp being given pointers that may be null.
bool SameBytes(MemRange a, MemRange b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

}  // namespace

FileSystemConflicts::FileSystemConflicts(FsCryptoContextBase& context, const NodeKvHelper& helper,
                                         TupleKeyStore& store)
    : FileSystemConflictsBase(store), context_(context), helper_(helper) {}

// Works down a chain in which each step needs the one before it: the tuple key gives the parent
// and the name hash, the parent's forward key opens the entry key, a directory's entry key opens
// its name key, and that opens the name.
ConflictEntry FileSystemConflicts::ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const {
  ConflictEntry entry;
  MutableBuffer nameHash;
  helper_.ParseChildKey(key, &entry.parent, &nameHash);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());

  MutableBuffer encryptedName;
  MutableBuffer wrappedEntryKey;
  MutableBuffer wrappedFwdKey;
  MutableBuffer encryptedLinkTarget;
  // The wrapped backward key is not asked for, since nothing here uses it; MakeEntryUnderName
  // takes the parent's backward key from the context.
  KvValueOutputs outputs;
  outputs.encryptedName = &encryptedName;
  outputs.linkId = &entry.link;
  outputs.fileId = &entry.entry;
  outputs.type = &entry.type;
  outputs.wrappedEntryKey = &wrappedEntryKey;
  outputs.wrappedFwdKey = &wrappedFwdKey;
  outputs.encryptedLinkTarget = &encryptedLinkTarget;
  outputs.shared = &entry.shared;
  helper_.Fwd().ParseValue(value, outputs);

  const SecureString parentFwdKey = context_.GetFwdCryptoKey(LinkId(entry.parent));
  entry.entryKey = context_.DecryptSecure(wrappedEntryKey.GetRange(), {parentFwdKey, nonce});
  if (entry.type == FsEntry::Type::Dir) {
    entry.nameKey = context_.DecryptSecure(wrappedFwdKey.GetRange(), {entry.entryKey, nonce});
  }
  // This reference binds to a member of entry, so the keys must be unwrapped before it is used.
  // For a file, nameKey stays empty and the entry key opens the name.
  const SecureString& nameKey = entry.type == FsEntry::Type::Dir ? entry.nameKey : entry.entryKey;
  entry.name = context_.Decrypt(encryptedName.GetRange(), {nameKey, nonce});
  // Ties the decrypted name to the record's key. The hash is taken over the lower-cased name, so
  // "Report" also matches a key made from "report".
  if (!SameBytes(context_.HashName(entry.name, parentFwdKey).GetRange(), nameHash.GetRange())) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
  // An empty field means the entry has no link target; entry.linkTarget then stays empty, and
  // MakeEntryUnderName writes none either.
  if (encryptedLinkTarget.Size() != 0) {
    entry.linkTarget = context_.Decrypt(encryptedLinkTarget.GetRange(), {nameKey, nonce});
  }
  return entry;
}

// A new name gives a new hash and so a new nonce, which is why every text and wrapping is sealed
// again. The entry key, the name key and the link stay the same, so a directory's children need
// not be rewritten.
std::pair<Tuple, Tuple> FileSystemConflicts::MakeEntryUnderName(const ConflictEntry& entry,
                                                                const std::string& name) const {
  const LinkId parent(entry.parent);
  const SecureString parentFwdKey = context_.GetFwdCryptoKey(parent);
  const SecureString parentBwdKey = context_.GetBwdCryptoKey(parent, {});
  const bool directory = entry.type == FsEntry::Type::Dir;
  const SecureString& nameKey = directory ? entry.nameKey : entry.entryKey;
  const MutableBuffer nameHash = context_.HashName(name, parentFwdKey);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());

  const AESEncryptedData encryptedName = context_.Encrypt(name, {nameKey, nonce});
  const AESEncryptedData wrappedEntryKey = context_.EncryptData(entry.entryKey, {parentFwdKey, nonce});
  std::optional<AESEncryptedData> wrappedFwdKey;
  if (directory) {
    wrappedFwdKey = context_.EncryptData(nameKey, {entry.entryKey, nonce});
  }
  // Runs the opposite way to the forward wrappings: here the parent's key is sealed under the
  // entry's name key.
  const AESEncryptedData wrappedBwdKey = context_.EncryptData(parentBwdKey, {nameKey, nonce});
  std::optional<AESEncryptedData> encryptedLinkTarget;
  if (!entry.linkTarget.empty()) {
    encryptedLinkTarget = context_.Encrypt(entry.linkTarget, {nameKey, nonce});
  }

  // The fields hold ranges into the encrypted buffers above, so those must stay alive until
  // MakeValue has run.
  KvEntryFields fields;
  fields.encryptedName = encryptedName.data.GetRange();
  fields.linkId = entry.link;
  fields.fileId = entry.entry;
  fields.type = entry.type;
  fields.wrappedEntryKey = wrappedEntryKey.data.GetRange();
  if (wrappedFwdKey) {
    fields.wrappedFwdKey = wrappedFwdKey->data.GetRange();
  }
  fields.wrappedBwdKey = wrappedBwdKey.data.GetRange();
  if (encryptedLinkTarget) {
    fields.encryptedLinkTarget = encryptedLinkTarget->data.GetRange();
  }
  fields.shared = entry.shared;
  return {helper_.MakeChildKey(entry.parent, nameHash.GetRange()), helper_.Fwd().MakeValue(fields)};
}

FileId FileSystemConflicts::GetEntryId(const ConstTuple& value) const { return helper_.Fwd().GetFileId(value); }

bool FileSystemConflicts::IsShared(const ConstTuple& value) const { return helper_.Fwd().IsShared(value); }

Tuple FileSystemConflicts::WithShared(const ConstTuple& value, bool shared) const {
  Tuple changed(value);
  helper_.Fwd().SetShared(&changed, shared);
  return changed;
}

MutableBufferPair FileSystemConflicts::MakeChildrenRange(const LinkId& directory) const {
  return helper_.MakeChildrenRange(directory);
}

// Passes null for the name hash and asks for the identifiers only. Unlike ParseEntryKeyValue it
// does not check that the name belongs to the key.
EntryIds FileSystemConflicts::GetEntryIds(const ConstTuple& key, const ConstTuple& value) const {
  EntryIds ids;
  helper_.ParseChildKey(key, &ids.parent, nullptr);
  KvValueOutputs outputs;
  outputs.linkId = &ids.link;
  outputs.fileId = &ids.entry;
  outputs.type = &ids.type;
  helper_.Fwd().ParseValue(value, outputs);
  return ids;
}
