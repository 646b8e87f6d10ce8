#include "Metadata/FsCryptoContext.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/SecureString.h"

namespace {

void CheckDecryptionKey(const AESCryptoParams& key) {
  if (key.key.empty()) {
    ORVIK_THROW(AuthorizationException("Cannot find a crypto key that decrypts the currently used object."));
  }
}

}  // namespace

FsCryptoContext::FsCryptoContext(const ShareAccessList& shares, std::unique_ptr<AESCryptoBase>&& cipher,
                                 uint32_t capacity, KelsumVersion version)
    : cipher_(std::move(cipher)), chain_(FsCryptoChain::Create(shares, nullptr, *cipher_, capacity, version)) {}

FsCryptoContext::~FsCryptoContext() = default;

void FsCryptoContext::SetRawFileSystemManager(RawFileSystemManagerBase* rawManager) {
  rawManager_ = rawManager;
  chain_->SetRawFileSystemManager(rawManager);
}

void FsCryptoContext::UpdateKeys(const ShareAccessList& shares) { chain_->UpdateShares(shares); }

SecureString FsCryptoContext::GetFwdCryptoKey(const LinkId& link) { return chain_->GetFwdCryptoKey(link); }

SecureString FsCryptoContext::GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) {
  return chain_->GetBwdCryptoKey(link, hints);
}

ShareAccess::Access FsCryptoContext::GetAccessData(const LinkId& link) { return chain_->GetAccessData(link); }

MutableBuffer FsCryptoContext::HashName(const std::string& name, const SecureString& key) const {
  // The cipher takes the key as a plain string; the copy is wiped at once.
  std::string keyBytes(key.data(), key.size());
  MutableBuffer hash = cipher_->KeyedHash(name, keyBytes);
  PlatformInternal::CleanseMemory(keyBytes.data(), keyBytes.size());
  return hash;
}

AESEncryptedData FsCryptoContext::Encrypt(const std::string& plain, const AESCryptoParams& key) const {
  return cipher_->Encrypt(plain, key);
}

AESEncryptedData FsCryptoContext::EncryptData(const SecureString& plain, const AESCryptoParams& key) const {
  return cipher_->Encrypt(plain, key);
}

std::string FsCryptoContext::Decrypt(MemRange cipher, const AESCryptoParams& key) const {
  CheckDecryptionKey(key);
  return cipher_->Decrypt<std::string>(cipher, key);
}

SecureString FsCryptoContext::DecryptSecure(MemRange cipher, const AESCryptoParams& key) const {
  CheckDecryptionKey(key);
  return cipher_->Decrypt<SecureString>(cipher, key);
}

SecureString FsCryptoContext::GenerateKey() const { return cipher_->GenerateKey(); }

EntryKeys MakeEntryKeys(FsEntry::Type type, const FsCryptoContextBase& context) {
  EntryKeys keys;
  keys.entryKey = context.GenerateKey();
  keys.nameKey = type == FsEntry::Type::Dir ? context.GenerateKey() : keys.entryKey;
  return keys;
}

EntryKeys MakeEntryKeysFromTemplate(const SecureString& templateKey,
                                    const std::optional<SecureString>& templateSecondKey, FsEntry::Type type,
                                    const FsCryptoContextBase& context) {
  EntryKeys keys;
  keys.entryKey = templateKey;
  if (type != FsEntry::Type::Dir) {
    keys.nameKey = keys.entryKey;
  } else if (templateSecondKey) {
    keys.nameKey = *templateSecondKey;
  } else {
    keys.nameKey = context.GenerateKey();
  }
  return keys;
}
