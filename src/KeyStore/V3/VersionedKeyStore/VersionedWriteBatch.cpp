/*
 * Buffers changes to user keys and, once given a commit version, turns them into data records and
 * index entries of one consistent batch. Put and Delete append to a list whose bytes live in an
 * arena; Visit, GetSize and WriteRecords first settle that list into key order with one entry per
 * key. WriteRecords then takes each entry through WriteChange, which removes the stored version,
 * resolves wildcards, writes the new records and calls the handler. PutNewVersion reads the commit
 * version from a member, so WriteRecords must have set it.
 */
#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

VersionedWriteBatch::VersionedWriteBatch(const Logger* logger, ConsistentKeyStoreBase* store, bool checkDuplicates,
                                         bool mergeWildcards, const KeyUpdateHandler& handler)
    : logger_(logger),
      store_(store),
      keyVersions_(logger, checkDuplicates, store->GetComparator()),
      batch_(store->CreateWriteBatch()),
      handler_(handler),
      comparator_(store->GetComparator()),
      mergeWildcards_(mergeWildcards) {}

VersionedWriteBatch::~VersionedWriteBatch() = default;

// The copy lives as long as the batch: the arena frees nothing earlier, so the bytes of a replaced
// value stay allocated but unused.
MemRange VersionedWriteBatch::Copy(MemRange bytes) {
  if (bytes.Size() == 0) {
    return MemRange();
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return MemRange(copy, bytes.Size());
}

// Compares with the last entry only; a duplicate further back is left for Settle. A null value
// means delete, and the put flag tells it from a put of an empty value.
void VersionedWriteBatch::Add(const ConstTuple& key, const ConstTuple* value) {
  const bool put = value != nullptr;
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    const int order = comparator_->Compare(last.key, key.GetRange());
    if (order == 0) {
      // The same key again: its latest change replaces the entry, reusing
      // the value's bytes when the new value fits them.
      if (put && value->DataSize() <= last.value.Size()) {
        // An empty value may come with a null pointer, which memcpy must not get even for zero
        // bytes.
        if (value->DataSize() != 0) {
          std::memcpy(const_cast<char*>(last.value.Data()), value->Data(), value->DataSize());
        }
        // Only the new size is remembered, not the space behind it: after 10 bytes shrink to 4, a
        // later value of 8 gets a fresh copy.
        last.value = MemRange(last.value.Data(), value->DataSize());
      } else {
        last.value = put ? Copy(value->GetRange()) : MemRange();
      }
      last.put = put;
      return;
    }
    // An ascending key extends the settled run only while nothing unsettled precedes it: for b, a,
    // c the count stays 1, although c sorts after a.
    const bool inOrder = order < 0 && settled_ == entries_.size();
    entries_.push_back(Entry{Copy(key.GetRange()), put ? Copy(value->GetRange()) : MemRange(), put});
    settled_ += inOrder ? 1 : 0;
    return;
  }
  entries_.push_back(Entry{Copy(key.GetRange()), put ? Copy(value->GetRange()) : MemRange(), put});
  settled_ = 1;
}

// For the changes b, a, b the settled run is the first b. The rest sorts to a, b, the merge gives
// a, b, b with the newer b last, and the final pass keeps a and that b.
void VersionedWriteBatch::Settle() {
  if (settled_ == entries_.size()) {
    return;
  }
  const auto less = [this](const Entry& a, const Entry& b) { return comparator_->Compare(a.key, b.key) < 0; };
  const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(settled_);
  // Stable, and the settled entries ahead of the rest: among changes of one
  // key the latest comes last.
  std::stable_sort(middle, entries_.end(), less);
  std::inplace_merge(entries_.begin(), middle, entries_.end(), less);
  auto kept = entries_.begin();
  for (auto next = entries_.begin() + 1; next != entries_.end(); ++next) {
    if (comparator_->Compare(kept->key, next->key) == 0) {
      *kept = *next;
    } else {
      *++kept = *next;
    }
  }
  entries_.erase(kept + 1, entries_.end());
  settled_ = entries_.size();
}

void VersionedWriteBatch::Put(const ConstTuple& key, const ConstTuple& value) { Add(key, &value); }

void VersionedWriteBatch::Delete(const ConstTuple& key) { Add(key, nullptr); }

void VersionedWriteBatch::Visit(const Visitor& visitor) {
  Settle();
  for (const Entry& entry : entries_) {
    if (entry.put) {
      visitor(KeyStoreOperation::Put, ConstTuple(entry.key), ValueOf(entry));
    } else {
      visitor(KeyStoreOperation::Delete, ConstTuple(entry.key), ConstTuple());
    }
  }
}

void VersionedWriteBatch::DeleteRange(const TupleRange& /*range*/) { ORVIK_THROW(NotImplementedException()); }

size_t VersionedWriteBatch::GetSize() {
  Settle();
  return entries_.size();
}

void VersionedWriteBatch::WriteRecords(const Version& version) {
  // Key order makes the first and last entry of each pass its smallest and largest key, which
  // bound the walk below.
  Settle();
  commitVersion_ = version;
  // Deletes before puts: a handler that reacts to a put sees the deletes of
  // the same commit already written.
  for (bool puts : {false, true}) {
    // Keys new to the store, the bulk of a large commit, are found absent by
    // one walk over the pass's key range instead of two searches per key.
    // Nothing is committed meanwhile, so the walk sees what a search per key
    // would.
    const Entry* first = nullptr;
    const Entry* last = nullptr;
    size_t count = 0;
    for (const Entry& entry : entries_) {
      if (entry.put == puts) {
        first = first == nullptr ? &entry : first;
        last = &entry;
        ++count;
      }
    }
    std::optional<AbsentVersions> absent;
    if (count > 1) {
      absent.emplace(store_, ConstTuple(first->key), ConstTuple(last->key));
    }
    for (Entry& entry : entries_) {
      if (entry.put == puts) {
        WriteChange(entry, absent.has_value() && absent->IsAbsent(ConstTuple(entry.key)));
      }
    }
  }
}

void VersionedWriteBatch::WriteChange(Entry& entry, bool knownAbsent) {
  const KeyStoreOperation operation = entry.put ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  const ConstTuple userKey(entry.key);
  Tuple previousKey;
  Tuple previousValue;
  const Version previousCreation =
      knownAbsent ? Version() : RemovePreviousVersion(userKey, operation, &previousKey, &previousValue);
  // A nil creation version marks a key without a stored record, whose life starts with this
  // commit. A key created at version 5 and changed at 9 is written with commit 9 and creation 5.
  const Version creation = previousCreation.IsNil() ? commitVersion_ : previousCreation;
  if (mergeWildcards_ && entry.put) {
    const Tuple merged = MergeWildcards(previousValue, ValueOf(entry));
    // The merge result is a local, so its bytes move to the arena: newValue views them after this
    // block has ended.
    entry.value = Copy(merged.GetRange());
  }
  const ConstTuple newValue = entry.put ? ValueOf(entry) : ConstTuple();
  const Tuple& written = PutNewVersion(userKey, entry.put ? &newValue : nullptr, creation);
  if (handler_) {
    KeyUpdateInfo info;
    info.previousKey = previousKey;
    info.previousValue = previousValue;
    info.key = written;
    info.value = newValue;
    info.operation = operation;
    info.version = commitVersion_;
    // Runs once the change's own records are in the batch. The written key views a buffer that the
    // next change overwrites.
    handler_(info, batch_.get());
  }
}

Version VersionedWriteBatch::RemovePreviousVersion(const ConstTuple& userKey, KeyStoreOperation, Tuple* previousKey,
                                                   Tuple* previousValue) {
  Version creation;
  keyVersions_.ProcessPreviousVersion(userKey, store_, batch_.get(),
                                      [&](const ConstTuple& key, const ConstTuple& value, bool) {
                                        *previousKey = Tuple(key);
                                        *previousValue = Tuple(value);
                                        // Element 3 follows kind, user key and commit. If no
                                        // version is reported, creation stays nil.
                                        creation = key.Get(3).GetVersion();
                                        return true;
                                      });
  return creation;
}

const Tuple& VersionedWriteBatch::PutNewVersion(const ConstTuple& userKey, const ConstTuple* value,
                                                const Version& creation) {
  const KeyStoreOperation operation = value != nullptr ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  const RecordKind kind = value != nullptr ? RecordKind::Value : RecordKind::Deletion;
  // User key k at commit 9 with creation 5 gives (1, (k), 9, 5) for a put or (2, (k), 9, 5) for a
  // delete, and the index entry (255, 9, (k), 5).
  MakeRecordKeysInto(&dataKey_, &indexKey_, kind, userKey, commitVersion_, creation);
  batch_->Put(dataKey_.GetRange(), value != nullptr ? value->GetRange() : MemRange(), std::nullopt);
  ORVIK_LOG_TRACE(*logger_, "Put new key=" << dataKey_.ToString() << " creationTime=" << creation
                                           << " version=" << commitVersion_);
  const char op = IndexValueByte(operation);
  batch_->Put(indexKey_.GetRange(), MemRange(&op, 1), std::nullopt);
  return dataKey_;
}

Tuple VersionedWriteBatch::MergeWildcards(const ConstTuple& previous, const ConstTuple& value) {
  // Bare bytes read as elements would be taken apart at whatever byte
  // happens to look like a wildcard's tag.
  if (!value.IsValid() || !previous.IsValid()) {
    return Tuple(value);
  }
  // Elements not overwritten below are the kept ones. Over (a, b, c), the value (x, __any__) gives
  // (x, b), while (x, __any_suffix__) gives (x, b, c).
  Tuple result(previous);
  const uint64_t count = value.Size();
  if (count == 0) {
    result.ResizeElements(0);
    return result;
  }
  bool anySuffix = false;
  for (uint64_t i = 0; i < count; ++i) {
    const TupleElement element = value.Get(i);
    if (element.GetType() == TupleElementType::Any) {
      if (i >= result.Size()) {
        // The previous value has nothing to keep at this position: (x, __any__) over (a) becomes x
        // and an empty element.
        result.Set(i, TupleElement::Empty());
      }
    } else if (element.GetType() == TupleElementType::AnySuffix) {
      anySuffix = true;
    } else {
      result.Set(i, element);
    }
  }
  if (!anySuffix && result.Size() > count) {
    result.ResizeElements(count);
  }
  return result;
}

std::ostream& operator<<(std::ostream& stream, const VersionedWriteBatch& batch) {
  stream << "Versioned write batch commit:" << std::endl << "{" << std::endl;
  // Walks the consistent batch, so it prints the record keys queued there, not the buffered user
  // changes.
  batch.GetConsistentBatch()->Visit([&](KeyStoreOperation operation, MemRange key, OptionalValue, OptionalValue) {
    stream << "Committing " << (operation == KeyStoreOperation::Put ? "put" : "delete") << ConstTuple(key).ToString()
           << std::endl;
  });
  return stream << "}" << std::endl;
}

}  // namespace V3
