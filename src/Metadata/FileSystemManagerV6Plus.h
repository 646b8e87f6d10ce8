// The managers whose entries are protected by keys of their own: each entry
// has an entry key, wrapped under its parent's forward key, and a name key
// (for a directory a second key, its forward key; for any other entry the
// entry key itself) under which its name and link target are encrypted.
// Creation, moves and the decoding of directory-entry records live here; the
// final class supplies the identifiers and the value encoding.
#pragma once

#include <utility>

#include "Metadata/FileSystemManagerCommon.h"
#include "Metadata/FsCryptoContext.h"

class FileSystemManagerV6Plus : public FileSystemManagerCommon {
 public:
  using FileSystemManagerCommon::FileSystemManagerCommon;

  EntryKey CreateFromTemplate(const FileMetadataTemplate& entryTemplate, const FileId& parent) override;
  void MoveEntry(const MoveEntryParams& params) override;
  EntryKey CreateImpl(const CreateEntryParams& params) override;
  /// The entry's backward key; the parent is not used.
  SecureString GetEntryCryptoKey(const LinkId& entry, const FileId& parent,
                                 const FsEntryHints& hints) const override;
  /// The backward key of the id taken as a link, without hints.
  SecureString GetCryptoKey(const FileId& id) const override;
  void TryGetDecryptedEntryInfo(const ConstTuple& key, const ConstTuple& value, FsEntry::Type* type, FileId* parent,
                                FileId* id, std::string* name) const override;

  /// {LinkId, FileId} of a new entry.
  virtual std::pair<LinkId, FileId> GenerateEntryIds(const CreateEntryParams& params) = 0;
  virtual Tuple MakeFwdValue(const KvEntryFields& fields) const = 0;

 protected:
  /// As CreateImpl with the entry's link record (2, FileId, 25, LinkId), in
  /// a batch of its own committed before the entry's record, while the work
  /// the params' `beforeEntryRecord` started runs.
  EntryKey CreateWithLinkRecord(const CreateEntryParams& params);

 private:
  EntryKey WriteNewEntry(const CreateEntryParams& params, const EntryKeys& keys, bool withLinkRecord);
  void PutEntryRecord(TupleWriteBatch& batch, const EntryKey& entry, const CreateEntryParams& params,
                      const EntryKeys& keys) const;
  SecureString UnwrapNameKey(MemRange wrappedFwdKey, const SecureString& entryKey, const std::string& nonce,
                             FsEntry::Type type) const;
};
