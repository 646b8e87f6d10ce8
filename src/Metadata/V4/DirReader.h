// The directory reader of kelsum formats up to 4: an entry's name and its key
// are sealed under the key of the directory that holds it, so the reader
// opens both with the directory's key; the listing itself is the common
// reader's.
#pragma once

#include <string>

#include "Metadata/DirReaderCommon.h"

namespace V4 {

class DirReader final : public DirReaderCommon {
 public:
  using DirReaderCommon::DirReaderCommon;

  /// One identifier for both ids; the name and the entry's key opened with
  /// the directory key. Throws CryptoException "HMAC mismatch." when the
  /// opened name does not hash to the record key's name hash, and the crypto
  /// context's AuthorizationException for an empty directory key.
  ParsedEntry ParseEntry(const ConstTuple& key, const ConstTuple& value, const SecureString& directoryKey) override;
  /// Opens the name with the directory key; false, `name` untouched, when
  /// that key is empty. The link and the file are not used.
  bool DecryptEntryName(const LinkId& link, const FileId& file, const std::string& encryptedName,
                        const std::string& nonce, const SecureString& directoryKey, std::string& name) override;
};

}  // namespace V4
