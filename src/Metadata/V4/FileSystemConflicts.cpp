/*
 * Opens a directory entry's record into plain fields and builds the record again under another
 * name in the same directory. The nonce comes from the name's hash, so a new name changes the
 * record key and requires the name, the entry key and any link target to be sealed afresh. Neither
 * method touches the store: the caller writes the returned pair and deals with the old record.
 */
#include "Metadata/V4/FileSystemConflicts.h"

#include <cstring>
#include <optional>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace V4 {

namespace {

// Empty ranges compare equal without reaching memcmp, which must not be given null pointers even
// for a length of zero.
bool SameBytes(MemRange a, MemRange b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

}  // namespace

ConflictEntry FileSystemConflicts::ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const {
  ConflictEntry entry;
  MutableBuffer nameHash;
  helper_.ParseChildKey(key, &entry.parent, &nameHash);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());

  MutableBuffer encryptedName;
  MutableBuffer wrappedKey;
  MutableBuffer encryptedText;
  KvValueOutputs outputs;
  outputs.encryptedName = &encryptedName;
  outputs.linkId = &entry.link;
  outputs.fileId = &entry.entry;
  outputs.type = &entry.type;
  outputs.wrappedEntryKey = &wrappedKey;
  outputs.encryptedLinkTarget = &encryptedText;
  outputs.shared = &entry.shared;
  helper_.Fwd().ParseValue(value, outputs);

  const SecureString parentKey = context_.GetAccessData(LinkId(entry.parent)).fwdKey;
  entry.name = context_.Decrypt(encryptedName.GetRange(), {parentKey, nonce});
  // The name must hash back to the key it was stored under; otherwise the record is refused before
  // its entry key is opened.
  if (!SameBytes(context_.HashName(entry.name, parentKey).GetRange(), nameHash.GetRange())) {
    ORVIK_THROW(CryptoException("HMAC mismatch."));
  }
  entry.entryKey = context_.DecryptSecure(wrappedKey.GetRange(), {parentKey, nonce});
  // Opened after the entry key, since the target is sealed under that key and not the parent's. An
  // entry without one keeps an empty linkTarget, which MakeEntryUnderName takes as nothing to
  // seal.
  if (encryptedText.Size() != 0) {
    entry.linkTarget = context_.Decrypt(encryptedText.GetRange(), {entry.entryKey, nonce});
  }
  return entry;
}

std::pair<Tuple, Tuple> FileSystemConflicts::MakeEntryUnderName(const ConflictEntry& entry,
                                                                const std::string& name) const {
  const SecureString parentKey = context_.GetAccessData(LinkId(entry.parent)).fwdKey;
  const MutableBuffer nameHash = context_.HashName(name, parentKey);
  const std::string nonce = WidenIdTo12Bytes(nameHash.GetRange());

  const AESEncryptedData encryptedName = context_.Encrypt(name, {parentKey, nonce});
  // The entry key itself stays the same and only its wrapping changes, so data already sealed
  // under it remains readable after the rename.
  const AESEncryptedData wrappedKey = context_.EncryptData(entry.entryKey, {parentKey, nonce});
  // Declared outside the branch because `fields` keeps only a range into it, which must stay valid
  // until MakeValue has run.
  std::optional<AESEncryptedData> encryptedText;
  if (!entry.linkTarget.empty()) {
    encryptedText = context_.Encrypt(entry.linkTarget, {entry.entryKey, nonce});
  }

  KvEntryFields fields;
  fields.encryptedName = encryptedName.data.GetRange();
  fields.linkId = LinkId(entry.entry);
  fields.fileId = entry.entry;
  fields.type = entry.type;
  fields.wrappedEntryKey = wrappedKey.data.GetRange();
  if (encryptedText) {
    fields.encryptedLinkTarget = encryptedText->data.GetRange();
  }
  fields.shared = entry.shared;
  // The key uses the same hash that produced the nonce, so ParseEntryKeyValue can derive that
  // nonce again from the key alone.
  return {helper_.MakeChildKey(entry.parent, nameHash.GetRange()), helper_.Fwd().MakeValue(fields)};
}

}  // namespace V4
