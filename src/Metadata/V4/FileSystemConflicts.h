// The record format of kelsum format 4 for the conflict rules: an entry has
// one identifier and one key; its name and its key are sealed under the
// parent's key, a link's target under the entry's key, all with the nonce of
// the name hash.
#pragma once

#include <string>
#include <utility>

#include "Metadata/FileSystemConflicts.h"

namespace V4 {

class FileSystemConflicts final : public ::FileSystemConflicts {
 public:
  using ::FileSystemConflicts::FileSystemConflicts;

  /// Opens the entry's name, key and text with the parent's key; a name that
  /// does not hash to the key's name hash throws CryptoException "HMAC
  /// mismatch.". The entry's one id is its link too; it has no name key.
  ConflictEntry ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const override;
  std::pair<Tuple, Tuple> MakeEntryUnderName(const ConflictEntry& entry, const std::string& name) const override;
};

}  // namespace V4
