// The file-system manager of kelsum format 4. An entry has one identifier and
// one key; its directory-entry record, keyed by the keyed hash of the
// lower-cased name under the parent's key, holds the name encrypted and the
// entry's key wrapped under the parent's key, and a link's target encrypted
// under the entry's own key, all with the nonce of the name hash. There is no
// backward key space: the names of a directory open with the directory's key.
// Lookups, listings, deletion, sharing and notifications are the common
// manager's.
#pragma once

#include "Metadata/FileSystemManager.h"

namespace V4 {

class FileSystemManager final : public FileSystemManagerCommon {
 public:
  explicit FileSystemManager(FileSystemManagerParams params);
  ~FileSystemManager() override;

  /// Timed per entry type while profiling is on.
  EntryKey Create(const CreateEntryParams& params) override;
  /// One id for both FileId and LinkId, from the generation hinted by the
  /// parent and the name; a fresh key. Refuses a name that is taken.
  EntryKey CreateImpl(const CreateEntryParams& params) override;
  /// The entry keeps its id, type, key and shared flag; its name, the
  /// wrapping of its key and its text are sealed again under the target's
  /// nonce. Refuses a target name taken by another entry than the one named
  /// as replaced; "Invalid key." when the source record is missing.
  void MoveEntry(const MoveEntryParams& params) override;
  /// The parent's key: a name is sealed under its directory's key. The entry
  /// and the hints are not used.
  SecureString GetEntryCryptoKey(const LinkId& entry, const FileId& parent,
                                 const FsEntryHints& hints) const override;
  /// The entry's own (forward) key.
  SecureString GetCryptoKey(const FileId& id) const override;
  void TryGetDecryptedEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type, FileId* parent,
                                FileId* id, std::string* name) const override;
};

}  // namespace V4
