/*
 * Keeps derived index entries in step with the records of each commit. The prepare pass goes down
 * unchanged; the commit pass runs every registered builder over the new and the previous value of
 * each update, collects the resulting puts and deletes in a separate set, and merges that set into
 * the commit before forwarding it. The stages below are reached through two pointers, one for
 * reading and one for updating, which are null until the stages are connected and may stay null.
 * Dropping a range of keys goes through the same two passes, so indices follow there too.
 */
#include "MetaStore/MetaStore/MetaStoreIndex.h"

#include <memory>
#include <optional>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Settings.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"

namespace {
// Two records claim one index key, or a new index key is stored with
// another value.
constexpr const char* kIndexKeyNotUnique = "Index key not unique!";
}  // namespace

MetaStoreIndex::MetaStoreIndex(const Logger& parent) : MetaStoreStage(parent, "Index", 0) {}

void MetaStoreIndex::ConnectStages() {
  MetaStoreStage::ConnectStages();
  extraChecks_ = false;
  if (Settings* settings = GetSettings()) {
    extraChecks_ = settings->Get("keyStore.ExtraChecks", false).convert<bool>();
  }
  // Both searches start at the lower stage. This class is itself a MetaStoreUpdater, so a search
  // that began here could return this stage and the forwarding calls would recurse.
  accessor_ = FindStage<StageAccessor>(GetLowerStage());
  nextUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
}

void MetaStoreIndex::RegisterIndex(const StageIndexBuilder& builder) { builders_.push_back(builder); }

bool MetaStoreIndex::IsIndexRange(const BoxedRange& range) {
  for (const StageIndexBuilder& builder : builders_) {
    // One builder has to accept both ends. A range that begins in one index and ends in another
    // gives false.
    if (builder.keyFilter(range.GetBegin()) && builder.keyFilter(range.GetEnd())) {
      return true;
    }
  }
  return false;
}

void MetaStoreIndex::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  if (nextUpdater_ != nullptr) {
    nextUpdater_->PrepareUpdates(updates);
  }
}

void MetaStoreIndex::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    // When a later set throws, the sets before it already hold their merged index entries in
    // memory, although none has been forwarded.
    SetUpIndices(*set);
  }
  if (nextUpdater_ != nullptr) {
    nextUpdater_->CommitUpdates(updates);
  }
}

void MetaStoreIndex::Flush() {
  if (nextUpdater_ != nullptr) {
    nextUpdater_->Flush();
  }
}

void MetaStoreIndex::SetUpIndices(MetaStoreUpdates& updates) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_TRACE(*this, "SetUpIndices entered");
  // Collected apart from the set being walked, so the loop doesn't change what it iterates over
  // and derived entries aren't passed to the builders in turn.
  MetaStoreUpdates indexUpdates;
  for (const MetaStoreUpdate& update : updates) {
    ORVIK_LOG_TRACE(*this, "Setting up indices for " << update);
    const std::optional<BoxedValue>& previous = update.GetPreviousValue();
    for (const StageIndexBuilder& builder : builders_) {
      BoxedKeyValue newEntry =
          update.IsPut() ? builder.entryBuilder(update.GetKey(), update.GetValue()) : BoxedKeyValue();
      BoxedKeyValue oldEntry = previous ? builder.entryBuilder(update.GetKey(), *previous) : BoxedKeyValue();
      const bool hasNew = newEntry.HasInnerKey();
      // Example: record 1 moves from index key A to B and record 2 from B to A. Record 1 gives a
      // delete of A and a put of B. Record 2 then finds the put of B and hands it B's old value,
      // and turns the delete of A into a put that keeps A's old value. Two puts remain, each with
      // its previous value.
      if (!previous || !oldEntry.HasInnerKey()) {
        if (hasNew) {
          UpdateIndexKey(std::move(newEntry), &indexUpdates);
        }
      } else if (update.IsDelete() || !hasNew) {
        DeleteIndexKey(std::move(oldEntry), &indexUpdates);
      } else if (newEntry.GetKey() != oldEntry.GetKey()) {
        DeleteIndexKey(std::move(oldEntry), &indexUpdates);
        UpdateIndexKey(std::move(newEntry), &indexUpdates);
      } else {
        ORVIK_LOG_TRACE(*this, "Replace existing index: " << newEntry.GetKey().ToString() << " -> "
                                                          << newEntry.GetValue().ToString() << " / "
                                                          << oldEntry.GetValue().ToString());
        indexUpdates.AddPut(std::move(newEntry), std::move(oldEntry.GetValue()));
      }
    }
  }
  // Has to come before the loop below, which fills in stored values: the check doesn't compare a
  // put that already carries a previous value, so a collision would go unnoticed afterwards.
  if (extraChecks_) {
    CheckForDuplicates(indexUpdates);
  }
  // A new index key may be stored already although its record is new here:
  // the hub sends index entries of records this store has not seen (the
  // parent links of a walk up a tree). The stages below fold the previous
  // value in (the checksum), so each such put carries the stored one.
  for (MetaStoreUpdate& update : indexUpdates) {
    if (update.IsPut() && !update.GetPreviousValue()) {
      if (std::optional<BoxedValue> stored = StoredValue(update.GetKey())) {
        update.SetPreviousValue(std::move(*stored));
      }
    }
  }
  ORVIK_LOG_TRACE(*this, "SetUpIndices exited");
  updates.MergeFrom(indexUpdates);
}

void MetaStoreIndex::UpdateIndexKey(BoxedKeyValue&& entry, MetaStoreUpdates* indexUpdates) {
  MetaStoreUpdate* existing = indexUpdates->Find(entry.GetKey());
  if (existing == nullptr) {
    ORVIK_LOG_TRACE(*this, "Put new index: " << entry.ToString());
    indexUpdates->AddPut(std::move(entry));
    return;
  }
  if (existing->IsPut()) {
    ORVIK_THROW(IndexKeyCollision(kIndexKeyNotUnique), entry.ToString());
  }
  // The key one record leaves and another takes in the same set: one put
  // that still knows the old index value.
  ORVIK_LOG_TRACE(*this, "Overwrite previous index deletion with a put: " << entry.ToString());
  // Copied out before AddPut, because existing points into the set that AddPut changes.
  std::optional<BoxedValue> oldValue = existing->GetPreviousValue();
  indexUpdates->AddPut(std::move(entry), std::move(oldValue));
}

std::optional<BoxedValue> MetaStoreIndex::StoredValue(const ConstBoxedKey& key) const {
  if (accessor_ == nullptr) {
    return std::nullopt;
  }
  return accessor_->FindValue(key);
}

void MetaStoreIndex::DeleteIndexKey(BoxedKeyValue&& entry, MetaStoreUpdates* indexUpdates) {
  MetaStoreUpdate* existing = indexUpdates->Find(entry.GetKey());
  if (existing != nullptr) {
    if (existing->IsDelete() || existing->GetPreviousValue()) {
      ORVIK_THROW(IndexKeyCollision(kIndexKeyNotUnique), entry.ToString());
    }
    // The record that takes the key came first in the set. With UpdateIndexKey handling the
    // opposite order, either sequence ends in one put that knows the old value.
    existing->SetPreviousValue(BoxedValue(entry.GetValue()));
    return;
  }
  ORVIK_LOG_TRACE(*this, "Delete index: " << entry.ToString());
  BoxedValue oldValue = std::move(entry.GetValue());
  indexUpdates->AddDelete(std::move(entry.GetKey()), std::optional<BoxedValue>(std::move(oldValue)));
}

void MetaStoreIndex::CheckForDuplicates(const MetaStoreUpdates& indexUpdates) const {
  if (accessor_ == nullptr) {
    return;
  }
  for (const MetaStoreUpdate& update : indexUpdates) {
    if (update.IsDelete()) {
      continue;
    }
    if (update.GetPreviousValue()) {
      break;
    }
    StageQuery query(BoxedRange::FromKey(update.GetKey()), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> stored = accessor_->GetIterator(query);
    if (stored->IsValid()) {
      const ConstBoxedValue storedValue = stored->GetValue();
      // An equal stored value is accepted, so putting an index entry again unchanged doesn't count
      // as a collision.
      if (storedValue != update.GetValue()) {
        ORVIK_THROW(IndexKeyCollision(kIndexKeyNotUnique),
                    update.GetKey().ToString() + " -> " + update.GetValue().ToString(), storedValue.ToString());
      }
    }
  }
}

void MetaStoreIndex::DropKeys(const StageQuery& query) {
  MetaStoreUpdates drops;
  if (accessor_ != nullptr) {
    std::unique_ptr<StageIterator> iterator = accessor_->GetIterator(query);
    for (; iterator->IsValid(); iterator->MoveNext()) {
      // The key is copied into an owning BoxedKey because the set outlives the iterator, which is
      // destroyed at the end of this block, before anything is written.
      BoxedKey key(iterator->GetKey());
      ORVIK_LOG_TRACE(*this, "Dropping key: " << key.ToString());
      drops.AddDelete(std::move(key));
    }
  }
  if (drops.IsEmpty()) {
    return;
  }
  ORVIK_LOG_INFO(*this, "Dropping keys in range: " << query.range);
  const std::vector<MetaStoreUpdates*> sets{&drops};
  // The deletes were added without previous values. The prepare pass has to record the stored ones
  // first, since SetUpIndices derives the old index entries from them; without it the records
  // would go and their index entries would stay.
  PrepareUpdates(sets);
  CommitUpdates(sets);
}
