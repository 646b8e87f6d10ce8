/*
 * Recognises a directory move in a remote transaction as a put and a delete that name the same
 * entry, then walks down from the moved directory to see whether its new parent lies below it. If
 * it does, one batch removes the new record and restores the old one. The checks read the store as
 * it stands at that moment, so each take-back is visible to the checks for later puts in the same
 * transaction.
 */
#include "Metadata/MoveCycleGuard.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "Metadata/FileSystemConflicts.h"

namespace {

// Both ends of the range are the same key, so a valid iterator means that exactly this record
// exists.
bool IsLive(const TupleKeyStore& store, const ConstTuple& key) {
  return store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId))->IsValid();
}

}  // namespace

MoveCycleGuard::MoveCycleGuard(const FileSystemConflictsBase& records, TupleKeyStore& store)
    : records_(records), store_(store) {}

bool MoveCycleGuard::IsInside(const LinkId& directory, const LinkId& root) const {
  // The root counts as walked from the start, so a loop leading back to it does not queue it
  // again.
  std::set<LinkId> walked{root};
  std::vector<LinkId> pending{root};
  while (!pending.empty()) {
    const LinkId parent = pending.back();
    pending.pop_back();
    const MutableBufferPair range = records_.MakeChildrenRange(parent);
    auto child = store_.GetIterator(
        KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    for (; child->IsValid(); child->MoveNext()) {
      // Nothing is decrypted: inside a loop no key can be resolved.
      const EntryIds entry = records_.GetEntryIds(child->GetKey(), child->GetValue());
      if (entry.type != FsEntry::Type::Dir) {
        continue;
      }
      // Tested before the `walked` lookup: when a directory was moved into itself, `directory`
      // equals `root`, which is already in the set, and it must still be found as its own child.
      if (entry.link == directory) {
        return true;
      }
      if (walked.insert(entry.link).second) {
        pending.push_back(entry.link);
      }
    }
  }
  return false;
}

size_t MoveCycleGuard::OnRemoteTransaction(const MetaStoreObserver::MetaStoreTransaction& transaction) {
  size_t takenBack = 0;
  for (const auto& put : transaction) {
    if (put->operation != UpdateOperation::Put || !put->value || !FileSystemConflictsBase::IsEntryKey(put->key)) {
      continue;
    }
    const EntryIds moved = records_.GetEntryIds(put->key, *put->value);
    if (moved.type != FsEntry::Type::Dir) {
      continue;
    }
    // The delete may stand before or after the put, so the whole transaction is searched. A put
    // without a matching delete is not a move and is left alone.
    for (const auto& source : transaction) {
      // The old record of the moved directory, which the delete replaced.
      if (source->operation != UpdateOperation::Delete || !source->previousValue ||
          !FileSystemConflictsBase::IsEntryKey(source->key) ||
          records_.GetEntryId(*source->previousValue) != moved.entry) {
        continue;
      }
      // If A was moved into B while B lies in A, the parent is B and the link is A; the walk from
      // A meets B and the loop is confirmed.
      if (!IsInside(LinkId(moved.parent), moved.link)) {
        break;
      }
      // Only the record the remote move wrote is taken back, not one that
      // has replaced it since.
      auto current =
          store_.GetIterator(KeyRangeQuery(TupleRange(put->key.GetRange(), put->key.GetRange()), kNoSnapshotId));
      if (!current->IsValid() || records_.GetEntryId(current->GetValue()) != moved.entry) {
        break;
      }
      current.reset();
      std::pair<Tuple, Tuple> restored(Tuple(source->key), Tuple(*source->previousValue));
      // The old name may have been taken since the move; restoring over it would replace another
      // entry's record.
      if (IsLive(store_, restored.first)) {
        restored = records_.MakeConflictedEntry(restored.first, restored.second);
      }
      // Delete and put share a batch, so the directory is never stored under both names or under
      // neither.
      auto batch = store_.CreateWriteBatch();
      batch->Delete(put->key);
      batch->Put(restored.first, restored.second);
      store_.Commit(batch);
      ORVIK_LOG_INFO(records_, "Took back the move of a directory into its own subtree: " << put->key.ToString());
      ++takenBack;
      break;
    }
  }
  return takenBack;
}
