#include "KeyStore/MemKeyStore/MemKeyStore.h"

#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"

// The state shared by both iterator directions. The iterator keeps only its
// current entry, never a position inside the layers, so a fold under it
// cannot invalidate it; each step is a fresh seek from the current key.
class MemIteratorCursor {
 public:
  MemIteratorCursor(MemKeyStore* store, const KeyRange& range, std::shared_ptr<KeyComparator> comparator,
                    bool forward)
      : store_(store),
        start_(range.start),
        end_(range.end),
        comparator_(std::move(comparator)),
        current_(KeyMap::EndEntry()),
        forward_(forward) {}

  ~MemIteratorCursor() {
    if (layer_ != nullptr) {
      store_->ReleaseLayerReference(std::move(layer_));
    }
  }

  MemIteratorCursor(const MemIteratorCursor&) = delete;
  MemIteratorCursor& operator=(const MemIteratorCursor&) = delete;

  // Binds the view and positions on the first entry; the store's lock is
  // held by the caller.
  void AttachUnsafe(std::shared_ptr<KeyMap> layer) {
    layer_ = std::move(layer);
    PositionUnsafe();
  }

  void Reset() {
    SpinLockGuard guard(store_->lock_);
    PositionUnsafe();
  }

  void MoveNext() {
    if (current_.IsEnd()) {
      // A seek from the empty key would start over from the first entry.
      return;
    }
    SpinLockGuard guard(store_->lock_);
    const MemRange key = current_.key->GetRange();
    current_ = forward_ ? layer_->UpperBound(key) : layer_->ReverseUpperBound(key);
  }

  bool IsValid() const {
    if (current_.IsEnd()) {
      return false;
    }
    if (forward_) {
      return end_.IsEmpty() || comparator_->Compare(current_.key->GetRange(), end_.GetRange()) <= 0;
    }
    return start_.IsEmpty() || comparator_->Compare(current_.key->GetRange(), start_.GetRange()) >= 0;
  }

  MemRange Key() const { return current_.key->GetRange(); }
  MemRange Value() const { return current_.value->GetRange(); }

 private:
  void PositionUnsafe() {
    if (forward_) {
      current_ = start_.IsEmpty() ? layer_->First() : layer_->LowerBound(start_.GetRange());
    } else {
      current_ = end_.IsEmpty() ? layer_->Last() : layer_->ReverseLowerBound(end_.GetRange());
    }
  }

  // Set in the constructor, then read-only.
  MemKeyStore* store_;
  MutableBuffer start_;
  MutableBuffer end_;
  std::shared_ptr<KeyComparator> comparator_;
  // The iterator's view; set once under the store's lock.
  std::shared_ptr<KeyMap> layer_;
  // Written under the store's lock by Reset and MoveNext; read by the
  // iterator's own thread.
  KeyMap::Entry current_;
  bool forward_;
};

namespace {

// Either direction's iterator over one cursor; `Base` is the interface of
// that direction.
template <typename Base, bool kForward>
class MemKeyStoreCursorIterator : public Base {
 public:
  MemKeyStoreCursorIterator(MemKeyStore* store, const KeyRange& range, std::shared_ptr<KeyComparator> comparator)
      : cursor(store, range, std::move(comparator), kForward) {}

  void Reset() override { cursor.Reset(); }
  void MoveNext() override { cursor.MoveNext(); }
  bool IsValid() override { return cursor.IsValid(); }
  bool StatusFlag() override { return false; }
  MemRange Key() override { return cursor.Key(); }
  MemRange Value() override { return cursor.Value(); }

  MemIteratorCursor cursor;
};

using MemKeyStoreIterator = MemKeyStoreCursorIterator<KeyStoreIterator, true>;
using MemKeyStoreReverseIterator = MemKeyStoreCursorIterator<KeyStoreReverseIterator, false>;

}  // namespace

// ---- MemSnapshotHandle -------------------------------------------------------

MemSnapshotHandle::~MemSnapshotHandle() {
  store_->ReleaseLayerReference(std::move(layer_));
  store_->openSnapshots_.fetch_sub(1);
}

// ---- MemWriteBatch -----------------------------------------------------------

MemWriteBatch::MemWriteBatch(std::shared_ptr<KeyComparator> comparator)
    : comparator_(std::move(comparator)), entries_(KeyMap::KeyLess(comparator_.get())) {}

MemWriteBatch::~MemWriteBatch() = default;

MemWriteBatch::Entry& MemWriteBatch::FindOrCreate(MemRange key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it =
        entries_
            .emplace(KeyMap::StoredKey(std::make_shared<MutableBuffer>(key)), Entry{KeyStoreOperation::Put, nullptr})
            .first;
  }
  return it->second;
}

void MemWriteBatch::Put(MemRange key, MemRange value) {
  auto copy = std::make_shared<MutableBuffer>(value);
  Entry& entry = FindOrCreate(key);
  entry.operation = KeyStoreOperation::Put;
  entry.value = std::move(copy);
  ++counters_.puts;
}

void MemWriteBatch::Delete(MemRange key) {
  Entry& entry = FindOrCreate(key);
  entry.operation = KeyStoreOperation::Delete;
  entry.value = nullptr;
  ++counters_.deletes;
}

void MemWriteBatch::Visit(const Visitor& visitor) {
  for (const auto& [key, entry] : entries_) {
    visitor(entry.operation, key.range, entry.value != nullptr ? entry.value->GetRange() : MemRange());
  }
}

size_t MemWriteBatch::GetSize() { return entries_.size(); }

// ---- MemKeyStore ---------------------------------------------------------------

MemKeyStore::MemKeyStore(std::shared_ptr<KeyComparator> comparator)
    : comparator_(std::move(comparator)), liveMap_(std::make_shared<KeyMap>(comparator_)) {}

MemKeyStore::~MemKeyStore() = default;

const std::shared_ptr<KeyMap>& MemKeyStore::GetMap(const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  if (snapshot != nullptr) {
    return static_cast<const MemSnapshotHandle*>(snapshot)->layer_;
  }
  return liveMap_;
}

MemRange MemKeyStore::Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  return GetMap(snapshot)->Get(key, buffer);
}

bool MemKeyStore::Exists(MemRange key, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  return GetMap(snapshot)->Exists(key);
}

void MemKeyStore::Put(MemRange key, MemRange value) {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  liveMap_->Put(key, value);
  ++stats_.commits;
  ++stats_.puts;
}

void MemKeyStore::Delete(MemRange key) {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  liveMap_->Delete(key);
  ++stats_.commits;
  ++stats_.deletes;
}

std::shared_ptr<WriteBatch> MemKeyStore::CreateWriteBatch() {
  ORVIK_PROFILE_FUNCTION();
  return std::make_shared<MemWriteBatch>(comparator_);
}

void MemKeyStore::CommitWrites(std::shared_ptr<WriteBatch> batch) {
  ORVIK_PROFILE_FUNCTION();
  auto* memBatch = dynamic_cast<MemWriteBatch*>(batch.get());
  if (memBatch == nullptr) {
    ORVIK_THROW(std::bad_cast());
  }
  SpinLockGuard guard(lock_);
  // Checked before anything is applied, so a rejected batch changes nothing.
  for (const auto& entry : memBatch->entries_) {
    if (entry.first.range.IsEmpty()) {
      ORVIK_THROW(std::invalid_argument("Key cannot be empty."));
    }
  }
  for (const auto& [key, entry] : memBatch->entries_) {
    if (entry.operation == KeyStoreOperation::Put) {
      liveMap_->PutShared(key.buffer, entry.value);
    } else if (entry.operation == KeyStoreOperation::Delete) {
      liveMap_->DeleteShared(key.buffer);
    }
  }
  AddBatchCounters(memBatch->counters_, stats_);
  ++stats_.commits;
}

std::unique_ptr<KeyStoreIterator> MemKeyStore::GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  // Built before the lock: copying the bounds needs no lock.
  auto iterator = std::make_unique<MemKeyStoreIterator>(this, range, comparator_);
  SpinLockGuard guard(lock_);
  ++stats_.getIterators;
  iterator->cursor.AttachUnsafe(snapshot != nullptr ? GetMap(snapshot) : liveMap_->GetSnapshotLayer());
  return iterator;
}

std::unique_ptr<KeyStoreReverseIterator> MemKeyStore::GetReverseIterator(const KeyRange& range,
                                                                         const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  auto iterator = std::make_unique<MemKeyStoreReverseIterator>(this, range, comparator_);
  SpinLockGuard guard(lock_);
  ++stats_.getIterators;
  iterator->cursor.AttachUnsafe(snapshot != nullptr ? GetMap(snapshot) : liveMap_->GetSnapshotLayer());
  return iterator;
}

std::unique_ptr<SnapshotHandle> MemKeyStore::CreateSnapshot() {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  return CreateSnapshotUnsafe();
}

std::unique_ptr<SnapshotHandle> MemKeyStore::CreateSnapshotUnsafe() {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<SnapshotHandle> handle(new MemSnapshotHandle(this, liveMap_->GetSnapshotLayer()));
  openSnapshots_.fetch_add(1);
  return handle;
}

void MemKeyStore::ReleaseLayerReference(std::shared_ptr<KeyMap> layer) noexcept {
  // The reference is dropped under the lock whenever others still hold the
  // layer: two holders releasing at once then see each other's release, and
  // the second one folds. Only a reference that is the last one (the layer
  // left the chain, or has just been folded away) is dropped after the lock,
  // so freeing a large detached layer does not hold up other threads.
  std::shared_ptr<KeyMap> last;
  {
    SpinLockGuard guard(lock_);
    if (layer.use_count() == 2) {
      KeyMap::ReleaseLayer(liveMap_, layer);
    }
    if (layer.use_count() == 1) {
      last = std::move(layer);
    } else {
      layer.reset();
    }
  }
}

KeyStoreSummaryStats MemKeyStore::GetStats() { return KeyStoreSummaryStats{}; }

void MemKeyStore::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) {
  // The handle's destructor gives the layer back.
  handle.reset();
}

void MemKeyStore::Flush() {}

std::shared_ptr<KeyComparator> MemKeyStore::GetComparator() { return comparator_; }

KeyStoreStats MemKeyStore::GetCounters() {
  KeyStoreStats copy;
  {
    SpinLockGuard guard(lock_);
    copy = stats_;
  }
  copy.openSnapshots = openSnapshots_.load();
  return copy;
}

void MemKeyStore::DeleteAll() {
  ORVIK_PROFILE_FUNCTION();
  SpinLockGuard guard(lock_);
  stats_.deletes += static_cast<uint64_t>(liveMap_->GetTotalCount());
  liveMap_->Clear();
}

void MemKeyStore::Backup(const boost::filesystem::path& /*destination*/) { ORVIK_THROW(NotImplementedException()); }

void MemKeyStore::Quiesce() {}

void MemKeyStore::Reconfigure(const Config::SettingList& /*settings*/) {}
