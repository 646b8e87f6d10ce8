// Two clients that move two directories into each other at the same time
// write disjoint keys (each deletes one name and puts another in a different
// directory), so no conflict reaches the resolution; applied one after the
// other the moves make a loop of directories that no path from the root
// reaches, and everything inside it is lost to both clients. A client that
// receives a remote move which closed such a loop takes that move back: the
// directory returns to the record it had under its old name, or, when that
// name has been taken since, to the first free "_conflicted" name beside it.
// Each client takes back the other's move, and the take-backs travel like
// any change, so both end with the same tree.
#pragma once

#include <cstddef>

#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class FileSystemConflictsBase;
class TupleKeyStore;

/// Runs on the turn of the actor that observes the store's remote updates;
/// nothing is owned, and both must outlive the guard.
class MoveCycleGuard {
 public:
  /// `records` decodes entries and names conflicted ones; `store` is the
  /// actor's view of the metadata store the updates were applied to.
  MoveCycleGuard(const FileSystemConflictsBase& records, TupleKeyStore& store);

  /// Takes back every move of a directory in the transaction whose
  /// directory is, as the store holds it now, inside its own new parent.
  /// Returns how many moves were taken back; each is committed as one batch.
  /// A malformed record ends the call with KeyValueParseException; a move
  /// taken back before it stays taken back.
  size_t OnRemoteTransaction(const MetaStoreObserver::MetaStoreTransaction& transaction);

 private:
  /// Whether `directory` is reached from the children of `root`, at any
  /// depth. Each directory is walked once, so a loop ends the walk.
  bool IsInside(const LinkId& directory, const LinkId& root) const;

  const FileSystemConflictsBase& records_;
  TupleKeyStore& store_;
};
