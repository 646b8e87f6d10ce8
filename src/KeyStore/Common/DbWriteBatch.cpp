#include "KeyStore/Common/DbWriteBatch.h"

#include <chrono>
#include <iterator>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DefaultKeyComparator.h"

DbWriteBatch::KeyLess::KeyLess(const KeyComparator* comparator)
    : comparator_(comparator),
      bytewise_(typeid(*comparator) == typeid(DefaultKeyComparator)) {}

int DbWriteBatch::KeyLess::Compare(MemRange a, MemRange b) const {
  return bytewise_ ? DefaultKeyComparator::CompareBytes(a, b) : comparator_->Compare(a, b);
}

DbWriteBatch::DbWriteBatch(uint32_t maxKeySize,
                           const KeyStoreFatalErrorHandler& fatalErrorHandler,
                           std::shared_ptr<KeyComparator> comparator)
    : maxKeySize_(maxKeySize),
      fatalErrorHandler_(fatalErrorHandler),
      comparator_(std::move(comparator)),
      entries_(KeyLess(comparator_.get())),
      recent_{entries_.end(), entries_.end()} {}

DbWriteBatch::~DbWriteBatch() = default;

DbWriteBatch::Entries::iterator DbWriteBatch::Place(MemRange key) {
  const auto& less = entries_.key_comp();
  // Batches are mostly filled in ascending key order: a key behind the last
  // one is appended with a single comparison.
  if (entries_.empty() || less(entries_.rbegin()->first, key)) {
    return entries_.end();
  }
  // Or in a few ascending runs interleaved (the versioned store writes its
  // records and their index entries so): a key right behind one of the last
  // two keys written is placed with two comparisons.
  for (const Entries::iterator& recent : recent_) {
    if (recent == entries_.end() || !less(recent->first, key)) {
      continue;
    }
    const auto next = std::next(recent);
    if (next == entries_.end() || !less(next->first, key)) {
      return next;
    }
  }
  // One search serves both the look-up and the insertion.
  return entries_.lower_bound(key);
}

void DbWriteBatch::Remember(Entries::iterator node) {
  if (recent_[0] != node) {
    recent_[1] = recent_[0];
    recent_[0] = node;
  }
}

DbWriteBatch::Entry& DbWriteBatch::FindOrCreate(MemRange key) {
  auto it = Place(key);
  if (it == entries_.end() || entries_.key_comp()(key, it->first)) {
    it = entries_.emplace_hint(it, MutableBuffer(key), Entry{KeyStoreOperation::Put, MutableBuffer()});
  }
  Remember(it);
  return it->second;
}

void DbWriteBatch::Put(MemRange key, MemRange value) {
  Entry& entry = FindOrCreate(key);
  entry.operation = KeyStoreOperation::Put;
  entry.value = MutableBuffer(value);
  ++counters_.puts;
}

void DbWriteBatch::Delete(MemRange key) {
  Entry& entry = FindOrCreate(key);
  entry.operation = KeyStoreOperation::Delete;
  entry.value.Reset();
  ++counters_.deletes;
}

void DbWriteBatch::Visit(const Visitor& visitor) {
  for (const auto& [key, entry] : entries_) {
    visitor(entry.operation, key.Buffer::GetRange(),
            entry.operation == KeyStoreOperation::Delete ? MemRange()
                                                         : entry.value.Buffer::GetRange());
  }
}

size_t DbWriteBatch::GetSize() { return entries_.size(); }

void DbWriteBatch::ValidateKey(MemRange key) const {
  if (key.Size() == 0) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty!"));
  }
  if (key.Size() > maxKeySize_) {
    ORVIK_THROW(std::invalid_argument("Key size is too large!"), key.Size(), maxKeySize_);
  }
}

void DbWriteBatch::ApplyAll() {
  for (const auto& [key, entry] : entries_) {
    const MemRange keyRange = key.Buffer::GetRange();
    ValidateKey(keyRange);
    if (entry.operation == KeyStoreOperation::Put) {
      PutEntry(keyRange, entry.value.Buffer::GetRange());
    } else if (entry.operation == KeyStoreOperation::Delete) {
      DeleteEntry(keyRange);
    }
    ORVIK_DEBUG_POINT("DbWriteBatch.ApplyAll");
  }
}

void DbWriteBatch::Commit() {
  ORVIK_DEBUG_POINT("DbWriteBatch.BeforeBeginTransaction");
  const auto started = std::chrono::steady_clock::now();
  struct CommitTimer {
    ~CommitTimer() {
      counters.totalCommitTime += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                started)
              .count());
    }
    WriteBatchCounters& counters;
    std::chrono::steady_clock::time_point started;
  } timer{counters_, started};

  BeginTransaction();
  try {
    ApplyAll();
    ORVIK_DEBUG_POINT("DbWriteBatch.BeforeCommitTransaction");
  } catch (...) {
    AbortTransaction();
    ++counters_.aborts;
    counters_.puts = 0;
    counters_.deletes = 0;
    throw;
  }
  CommitTransaction();
  ++counters_.commits;
  entries_.clear();
  recent_[0] = recent_[1] = entries_.end();
}

WriteBatchCounters DbWriteBatch::DrainCounters() { return std::exchange(counters_, {}); }
