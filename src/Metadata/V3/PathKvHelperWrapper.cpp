/*
 * Builds and opens the path records: PathKvHelper lays out the tuples, while the crypto context
 * seals and opens the secrets inside them. The parent's key, fetched from the context by the
 * parent's id, covers the forward name and the wrapped entry key; the entry's own key covers the
 * backward name and a link's target. Opening a backward record therefore runs from parent to
 * entry. Records are handed in and returned, and storing them is left to the caller.
 */
#include "Metadata/V3/PathKvHelperWrapper.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"

namespace V3 {

namespace {

// An empty buffer becomes an empty string without its data pointer being used.
std::string Text(const MutableBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.Data(), buffer.Size());
}

// A view, not a copy: the string must outlive the range, so callers pass strings that stay in
// scope for the whole call.
MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

}  // namespace

Tuple PathKvHelperWrapper::MakeFwdKey(const FileId& parent, const std::string& name) const {
  const MutableBuffer token = context_.HashName(name, context_.GetFwdCryptoKey(LinkId(parent)));
  return PathKvHelper::MakeFwdKey(parent, token.GetRange());
}

Tuple PathKvHelperWrapper::MakeFwdValue(const FileId& parent, const std::string& name, const EntryKey& entry) const {
  // The vector used for sealing comes back in sealed.iv and is stored beside the name, because
  // ParseFwdKeyValue needs the same one to open it.
  const AESEncryptedData sealed = context_.Encrypt(name, {context_.GetFwdCryptoKey(LinkId(parent)), std::string()});
  return PathKvHelper::MakeFwdValue({sealed.iv, Text(sealed.data), entry.fileId, entry.type});
}

Tuple PathKvHelperWrapper::MakeBwdValue(const EntryKey& entry, const FileId& parent, const std::string& name,
                                        const std::vector<boost::uuids::uuid>& shares) const {
  // The key is sealed first because the record holds a single vector: the one returned here also
  // seals the name, and ParseBwdKeyValue opens both with it.
  const AESEncryptedData key = context_.EncryptData(entry.key, {context_.GetFwdCryptoKey(LinkId(parent)), {}});
  const AESEncryptedData sealedName = context_.Encrypt(name, {entry.key, key.iv});
  return PathKvHelper::MakeBwdValue({parent, key.iv, Text(sealedName.data), Text(key.data), shares});
}

Tuple PathKvHelperWrapper::MakeLinkValue(const EntryKey& entry, const std::string& target) const {
  const AESEncryptedData sealed = context_.Encrypt(target, {entry.key, std::string()});
  return PathKvHelper::MakeLinkValue(sealed.iv, Text(sealed.data));
}

void PathKvHelperWrapper::ParseFwdKeyValue(const ConstTuple& key, const ConstTuple& value, FileId* parent,
                                           std::string* name, EntryKey* entry) const {
  FileId directory;
  std::string token;
  PathKvHelper::ParseFwdKey(key, &directory, &token);
  const PathFwdFields fields = PathKvHelper::ParseFwdValue(value);
  const SecureString parentKey = context_.GetFwdCryptoKey(LinkId(directory));
  std::string plain = context_.Decrypt(Bytes(fields.sealedName), {parentKey, fields.iv});
  // Hashing the opened name again ties the value to its key, so a value filed under another name's
  // token is refused. The check precedes the outputs, and a throw leaves the caller's variables as
  // they were.
  if (Text(context_.HashName(plain, parentKey)) != token) {
    ORVIK_THROW(CryptoException("HMAC mismatch."), directory, fields.id);
  }
  if (parent != nullptr) {
    *parent = directory;
  }
  if (name != nullptr) {
    *name = std::move(plain);
  }
  if (entry != nullptr) {
    entry->fileId = fields.id;
    entry->linkId = LinkId(fields.id);
    entry->type = fields.type;
  }
}

// A wrapped key is opened whichever outputs are requested, so even a caller that wants only the
// parent depends on the parent's key. The entry's type is left untouched, since a backward record
// carries none.
void PathKvHelperWrapper::ParseBwdKeyValue(const ConstTuple& key, const ConstTuple& value, EntryKey* entry,
                                           FileId* parent, std::string* name,
                                           std::vector<boost::uuids::uuid>* shares) const {
  const FileId id = PathKvHelper::ParseBwdKey(key);
  PathBwdFields fields = PathKvHelper::ParseBwdValue(value, shares != nullptr);
  SecureString entryKey;
  if (!fields.sealedKey.empty()) {
    entryKey = context_.DecryptSecure(Bytes(fields.sealedKey),
                                      {context_.GetFwdCryptoKey(LinkId(fields.parent)), fields.iv});
  }
  if (name != nullptr) {
    *name = context_.Decrypt(Bytes(fields.sealedName), {entryKey, fields.iv});
  }
  if (parent != nullptr) {
    *parent = fields.parent;
  }
  if (shares != nullptr) {
    *shares = std::move(fields.shares);
  }
  if (entry != nullptr) {
    entry->fileId = id;
    entry->linkId = LinkId(id);
    // Moved out last, because opening the name above still needs the key.
    entry->key = std::move(entryKey);
  }
}

std::string PathKvHelperWrapper::ParseLinkKeyValue(const ConstTuple& key, const ConstTuple& value) const {
  const FileId id = PathKvHelper::ParseLinkKey(key);
  std::string iv;
  std::string sealed;
  PathKvHelper::ParseLinkValue(value, &iv, &sealed);
  return context_.Decrypt(Bytes(sealed), {context_.GetFwdCryptoKey(LinkId(id)), iv});
}

}  // namespace V3
