// What the attribute tests share: a crypto context whose entry keys are real
// random AES keys, one per link (a link without one has no key), and the
// attribute manager of the newest format over a client store on LMDB, with
// the null data-stream handlers the system builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "unit/Metadata/MetadataTestSupport.h"

namespace MetadataTest {

class LinkKeys final : public FsCryptoContextBase {
 public:
  explicit LinkKeys(const AESCryptoBase& cipher) : cipher_(cipher) {}

  /// Gives the link a key of its own.
  void AddLink(const LinkId& link) { keys_[link.ToString()] = cipher_.GenerateKey(); }

  SecureString GetFwdCryptoKey(const LinkId& link) override { return Lookup(link); }
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& /*hints*/) override { return Lookup(link); }

 private:
  SecureString Lookup(const LinkId& link) const {
    const auto found = keys_.find(link.ToString());
    return found == keys_.end() ? SecureString() : found->second;
  }

  const AESCryptoBase& cipher_;
  std::map<std::string, SecureString> keys_;
};

/// The manager of the node over the store; another node's manager over the
/// same store sees what that node would.
struct AttributeParts {
  explicit AttributeParts(uint32_t node = 7) : store(node), node(node) {}

  std::unique_ptr<FileAttributeManager> Manager(
      uint32_t ofNode,
      std::unique_ptr<SystemVisibilityProvider> visibility = std::make_unique<DefaultSystemVisibilityProvider>()) {
    return std::make_unique<FileAttributeManager>(store.Store(), std::move(visibility), helper,
                                                  std::make_unique<NullDataStreamReader>(),
                                                  std::make_unique<NullDataStreamWriter>(), ofNode);
  }

  ClientStore store;
  uint32_t node;
  AESCrypto cipher;
  LinkKeys keys{cipher};
  NullDataStreamReader reader;
  FileAttributeKvHelperWrapper helper{keys, cipher, reader, KelsumVersion::V11};
};

inline std::string Text(const MutableBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.Data(), buffer.Size());
}

inline MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

}  // namespace MetadataTest
