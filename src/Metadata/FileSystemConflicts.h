// The conflict strategy of directory-entry records. When a local transaction
// and one another client committed first wrote the same directory-entry keys,
// the metadata store hands both to this strategy, which classifies each side
// as a put, a move (one put and one delete) or a delete of one entry, picks
// the rule of the pair and returns the transactions that replace ours. A
// losing entry that would take another entry's name is kept under its name
// followed by "_conflicted" (a further number when that name is taken too),
// so no resolution replaces an entry that exists.
//
// The rules live in FileSystemConflictsBase; the record format (decoding and
// re-encrypting an entry under a new name) in the classes of each format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "Platform/SecureString.h"

class FsCryptoContextBase;
class NodeKvHelper;
class TupleKeyStore;

/// What one side's transaction does, from all its updates.
enum class TransactionShape : uint8_t {
  /// No update, or a mix other than those below.
  None = 0,
  /// Exactly one update, a PUT.
  Put = 1,
  /// Exactly one PUT and one DELETE, in either order.
  Move = 2,
  /// Exactly one update, a DELETE.
  Delete = 3,
};

/// The pair of shapes, which picks the rule.
enum class ConflictKind : uint8_t {
  PutPut = 0,
  MovePut = 1,
  PutDelete = 2,
  MoveMove = 3,
  MoveDelete = 4,
  DeleteDelete = 5,
  Other = 6,
};

TransactionShape GetTransactionShape(const TransactionUpdates& updates);
ConflictKind GetConflictKind(TransactionShape ours, TransactionShape theirs);

/// One directory-entry record decoded and checked: the name found through
/// the key hashes to the key's name hash.
struct ConflictEntry {
  FileId parent;
  /// The link the entry's children are keyed under; kept by a rename.
  LinkId link;
  /// The entry id (the FileId of the value's identifier pair).
  FileId entry;
  FsEntry::Type type = FsEntry::Type::None;
  bool shared = false;
  SecureString entryKey;
  /// A directory's name key (its forward key); empty for other types.
  SecureString nameKey;
  std::string name;
  std::string linkTarget;
};

/// What a directory-entry record says of its entry without decrypting
/// anything.
struct EntryIds {
  FileId parent;
  LinkId link;
  FileId entry;
  FsEntry::Type type = FsEntry::Type::None;
};

/// Two different entries that want the same name; the deletes are the old
/// names of entries that were moved there.
struct NameConflict {
  KeyValueUpdate ours;
  KeyValueUpdate theirs;
  std::optional<KeyValueUpdate> ourDelete;
  std::optional<KeyValueUpdate> theirDelete;
};

/// The rules. Stateless: every call works on the provider it is given. Runs
/// on the turn of the actor that serves the strategy; the store it reads is
/// that actor's awaiting view of the metadata store, which the resolution
/// waits on, so the reads see the local state the resolution replaces.
class FileSystemConflictsBase : public ResolutionStrategy, public Logger {
 public:
  /// Whether a key is a directory-entry key: (2, parent, 40, ...).
  static bool IsEntryKey(const ConstTuple& key);

  /// `store` (not owned) answers whether a name is taken; it must outlive
  /// the strategy.
  explicit FileSystemConflictsBase(TupleKeyStore& store);
  ~FileSystemConflictsBase() override;

  /// Empty when a conflict is not on a directory-entry key; otherwise the
  /// rule's transactions, at least one. Decoding errors ("HMAC mismatch.",
  /// missing keys, malformed records) end the call; nothing is written.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  /// IsEntryKey.
  KeyFilter GetKeyFilter() override;

  /// Decodes and checks one directory-entry record.
  virtual ConflictEntry ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const = 0;
  /// The same entry under `name` in the same directory: its new key and
  /// value. The entry keeps its keys; their wrappings change.
  virtual std::pair<Tuple, Tuple> MakeEntryUnderName(const ConflictEntry& entry, const std::string& name) const = 0;
  /// The entry id of a directory-entry value; KeyValueParseException for a
  /// value that holds none.
  virtual FileId GetEntryId(const ConstTuple& value) const = 0;
  virtual bool IsShared(const ConstTuple& value) const = 0;
  /// The value with its shared flag set to `shared`.
  virtual Tuple WithShared(const ConstTuple& value, bool shared) const = 0;
  /// Every directory-entry record of the directory.
  virtual MutableBufferPair MakeChildrenRange(const LinkId& directory) const = 0;
  /// KeyValueParseException for a record that is no directory entry.
  virtual EntryIds GetEntryIds(const ConstTuple& key, const ConstTuple& value) const = 0;

  /// The record renamed to its name followed by "_conflicted", or, when an
  /// entry of that name exists in the directory, by "_conflicted2",
  /// "_conflicted3" and so on: the first free one.
  std::pair<Tuple, Tuple> MakeConflictedEntry(const ConstTuple& key, const ConstTuple& value) const;

 private:
  using Result = std::vector<TransactionUpdates>;

  Result ResolveDefault(const TransactionConflictsProvider& conflicts) const;
  Result ResolvePutPut(const TransactionConflictsProvider& conflicts) const;
  Result ResolvePutDelete(const TransactionConflictsProvider& conflicts) const;
  Result ResolveMovePut(const TransactionConflictsProvider& conflicts, TransactionShape theirShape) const;
  Result ResolveMoveMove(const TransactionConflictsProvider& conflicts) const;
  Result ResolveMoveManyConflicts(const TransactionConflictsProvider& conflicts) const;
  Result ResolveMoveDelete(const TransactionConflictsProvider& conflicts, TransactionShape ourShape) const;

  /// Both sides wrote the same entry under the same name: their key with
  /// their value, shared when either side's entry is.
  std::optional<std::pair<Tuple, Tuple>> ResolveIncidentalConflict(const KeyValueUpdate& ours,
                                                                   const KeyValueUpdate& theirs) const;
  Result ResolveNameConflict(const NameConflict& conflict) const;
  void TransferSharedFlag(const KeyValueUpdate& loser, KeyValueUpdate& winner) const;
  bool IsTaken(const ConstTuple& key) const;

  TupleKeyStore& store_;
};

/// The strategy of kelsum format versions above 4: entries whose names are
/// hashed under the parent's forward key and sealed under their own keys.
/// The older formats replace the decoding and the encoding of one record.
class FileSystemConflicts : public FileSystemConflictsBase {
 public:
  /// Nothing is owned; the context, the helper and the store must outlive
  /// the strategy.
  FileSystemConflicts(FsCryptoContextBase& context, const NodeKvHelper& helper, TupleKeyStore& store);

  /// Decrypts the entry's keys along the parent's chain and its name; a
  /// name that does not hash to the key's name hash throws CryptoException
  /// "HMAC mismatch.".
  ConflictEntry ParseEntryKeyValue(const ConstTuple& key, const ConstTuple& value) const override;
  std::pair<Tuple, Tuple> MakeEntryUnderName(const ConflictEntry& entry, const std::string& name) const override;
  FileId GetEntryId(const ConstTuple& value) const override;
  bool IsShared(const ConstTuple& value) const override;
  Tuple WithShared(const ConstTuple& value, bool shared) const override;
  MutableBufferPair MakeChildrenRange(const LinkId& directory) const override;
  EntryIds GetEntryIds(const ConstTuple& key, const ConstTuple& value) const override;

 protected:
  FsCryptoContextBase& context_;
  const NodeKvHelper& helper_;
};
