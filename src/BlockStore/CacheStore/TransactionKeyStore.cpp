/*
 * Writes are held in a sorted map whose nodes and bytes lie in an arena, and reads look there
 * before they ask the store beneath. Put and Delete both reach the map through HeldChange, which
 * finds or makes the key's node, and a committed batch is replayed through the same two methods.
 * The iterators walk the map and an iterator of the store side by side, and their Settle decides
 * after each step which side supplies the current element. Replacing the store has a fixed order:
 * views are released, the old store goes, the new one is made, and Reset then rebuilds what
 * depended on the old one.
 */
#include "BlockStore/CacheStore/TransactionKeyStore.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

// The member is called and not the parameter, which has been moved from by then; this relies on
// storeFunction_ being declared before store_. The wrapper starts without a policy, as none can
// have been set yet.
ResettableKeyStore::ResettableKeyStore(KeyStoreFunction storeFunction)
    : storeFunction_(std::move(storeFunction)),
      store_(std::make_shared<TerminatingKeyStore>(nullptr,
                                                   storeFunction_(PersistentKeyStore::ResourcePolicy::Keep))) {}

ResettableKeyStore::~ResettableKeyStore() = default;

void ResettableKeyStore::SetTerminationPolicy(TerminationPolicy* policy) {
  terminationPolicy_ = policy;
  // After a failed RecreateStore there is no wrapper to tell; the policy kept above then reaches
  // the next one through RecreateStore.
  if (store_ != nullptr) {
    store_->SetPolicy(policy);
  }
}

void ResettableKeyStore::RecreateStore(PersistentKeyStore::ResourcePolicy policy) {
  // A view is given back through the store that made it, so this must come while store_ is still
  // set.
  ReleaseViews();
  store_.reset();
  store_ = std::make_shared<TerminatingKeyStore>(terminationPolicy_, storeFunction_(policy));
  // Reset needs the new store in place, because the override asks it for its comparator. If
  // storeFunction_ throws, this call is skipped and the held changes stay as they were.
  Reset();
}

void TransactionKeyStoreWriteBatch::ApplyAll(KeyStore* store) {
  Visit([store](KeyStoreOperation operation, MemRange key, MemRange value) {
    switch (operation) {
      case KeyStoreOperation::Put:
        store->Put(key, value);
        break;
      case KeyStoreOperation::Delete:
        store->Delete(key);
        break;
      default:
        break;
    }
  });
}

namespace {

[[noreturn]] void ThrowNotImplemented() { ORVIK_THROW(NotImplementedException()); }

// The merged view of the held changes and one iterator of the store beneath.
// An empty bound of the range is no bound, as for the stores' own iterators.
class MergeBounds {
 public:
  MergeBounds(const KeyRange& range, std::shared_ptr<KeyComparator> comparator)
      : begin_(range.start), end_(range.end), comparator_(std::move(comparator)) {}

  // Both bounds are inclusive: with the end "k5", the key "k5" compares as 0 and is inside, while
  // "k6" is above.
  bool AboveEnd(MemRange key) const { return !end_.IsEmpty() && comparator_->Compare(key, end_.GetRange()) > 0; }
  bool BelowBegin(MemRange key) const {
    return !begin_.IsEmpty() && comparator_->Compare(key, begin_.GetRange()) < 0;
  }
  int Compare(MemRange a, MemRange b) const { return comparator_->Compare(a, b); }

  const MutableBuffer& Begin() const { return begin_; }
  const MutableBuffer& End() const { return end_; }

 private:
  MutableBuffer begin_;
  MutableBuffer end_;
  std::shared_ptr<KeyComparator> comparator_;
};

// The forward merge. With the changes b=1 and c deleted over a store holding a, c and d, it yields
// a from the store, b from the changes, then d: at c both sides meet, the store's c is stepped
// over and the marker dropped.
class TransactionKeyStoreIterator : public KeyStoreIterator {
 public:
  TransactionKeyStoreIterator(TransactionKeyStore::ChangeMap* changes, const KeyRange& range,
                              std::shared_ptr<KeyComparator> comparator, std::unique_ptr<KeyStoreIterator> inner)
      : changes_(changes), bounds_(range, std::move(comparator)), cursor_(changes->end()), inner_(std::move(inner)) {
    Reset();
  }

  void Reset() override {
    // Only the start is applied here; the end is compared at each step, so a change added ahead of
    // the cursor during the walk is still met.
    cursor_ = bounds_.Begin().IsEmpty() ? changes_->begin() : changes_->lower_bound(bounds_.Begin().GetRange());
    inner_->Reset();
    fromTransaction_ = Settle();
  }

  void MoveNext() override {
    if (fromTransaction_) {
      // The store's side stays put even if it held the same key, since Settle already moved it
      // past that key on the tie.
      ++cursor_;
    } else {
      inner_->MoveNext();
    }
    fromTransaction_ = Settle();
  }

  bool IsValid() override {
    if (fromTransaction_) {
      return cursor_ != changes_->end() && !bounds_.AboveEnd(cursor_->first);
    }
    // When both sides are used up, Settle answers false and the store's exhausted iterator reports
    // the end for the whole merge.
    return inner_->IsValid();
  }

  bool StatusFlag() override { return inner_->StatusFlag(); }

  MemRange Key() override { return fromTransaction_ ? cursor_->first : inner_->Key(); }
  MemRange Value() override { return fromTransaction_ ? *cursor_->second : inner_->Value(); }

 private:
  // Whether the current element is the change at the cursor: the smaller of
  // the two sides' keys, the change winning a tie, deletion markers hiding
  // the store's key and producing nothing.
  bool Settle() {
    // On entry neither side has yielded its current key yet. The loop compares while both sides
    // have one in range; a side that runs out ends it.
    while (cursor_ != changes_->end()) {
      if (bounds_.AboveEnd(cursor_->first) || !inner_->IsValid()) {
        break;
      }
      const int order = bounds_.Compare(cursor_->first, inner_->Key());
      if (order > 0) {
        return false;
      }
      // The store's entry is passed before the change is examined, so it stays hidden whether the
      // change is a new value or a deletion.
      if (order == 0) {
        inner_->MoveNext();
      }
      if (cursor_->second.has_value()) {
        return true;
      }
      ++cursor_;
    }
    // With the store's side exhausted, the remaining changes in range need no comparison, just
    // their deletion markers skipped. If the loop above stopped at a change beyond the end, this
    // one ends at once.
    for (; cursor_ != changes_->end() && !bounds_.AboveEnd(cursor_->first); ++cursor_) {
      if (cursor_->second.has_value()) {
        return true;
      }
    }
    return false;
  }

  TransactionKeyStore::ChangeMap* changes_;
  MergeBounds bounds_;
  TransactionKeyStore::ChangeMap::iterator cursor_;
  std::unique_ptr<KeyStoreIterator> inner_;
  bool fromTransaction_ = false;
};

// The backward merge. The cursor stands one past the change it means, so begin() says that no
// change is left and std::prev(cursor_) is the current one. With the changes b=1 and c deleted
// over a store holding a, c and d, it yields d, b, a.
class TransactionKeyStoreReverseIterator : public KeyStoreReverseIterator {
 public:
  TransactionKeyStoreReverseIterator(TransactionKeyStore::ChangeMap* changes, const KeyRange& range,
                                     std::shared_ptr<KeyComparator> comparator,
                                     std::unique_ptr<KeyStoreReverseIterator> inner)
      : changes_(changes), bounds_(range, std::move(comparator)), cursor_(changes->end()), inner_(std::move(inner)) {
    Reset();
  }

  void Reset() override {
    // One past the last change not above the end.
    cursor_ = bounds_.End().IsEmpty() ? changes_->end() : changes_->upper_bound(bounds_.End().GetRange());
    inner_->Reset();
    fromTransaction_ = Settle();
  }

  void MoveNext() override {
    if (fromTransaction_) {
      // Stepping back once makes the change just yielded the one at the cursor, which puts its
      // predecessor next in line.
      --cursor_;
    } else {
      inner_->MoveNext();
    }
    fromTransaction_ = Settle();
  }

  bool IsValid() override {
    if (fromTransaction_) {
      return cursor_ != changes_->begin() && !bounds_.BelowBegin(std::prev(cursor_)->first);
    }
    return inner_->IsValid();
  }

  bool StatusFlag() override { return false; }

  MemRange Key() override { return fromTransaction_ ? std::prev(cursor_)->first : inner_->Key(); }
  MemRange Value() override { return fromTransaction_ ? *std::prev(cursor_)->second : inner_->Value(); }

 private:
  // The mirror of the forward merge: the larger key first.
  bool Settle() {
    while (cursor_ != changes_->begin()) {
      const auto change = std::prev(cursor_);
      if (bounds_.BelowBegin(change->first) || !inner_->IsValid()) {
        break;
      }
      const int order = bounds_.Compare(inner_->Key(), change->first);
      if (order > 0) {
        return false;
      }
      if (order == 0) {
        inner_->MoveNext();
      }
      if (change->second.has_value()) {
        return true;
      }
      --cursor_;
    }
    // The store has no key left here, or the next change lies below the begin; in the first case
    // the other changes follow on their own, without the markers.
    for (; cursor_ != changes_->begin() && !bounds_.BelowBegin(std::prev(cursor_)->first); --cursor_) {
      if (std::prev(cursor_)->second.has_value()) {
        return true;
      }
    }
    return false;
  }

  TransactionKeyStore::ChangeMap* changes_;
  MergeBounds bounds_;
  TransactionKeyStore::ChangeMap::iterator cursor_;
  std::unique_ptr<KeyStoreReverseIterator> inner_;
  bool fromTransaction_ = false;
};

}  // namespace

// The base class has already made store_, so its comparator can be asked for. The map is built
// from comparator_ and arena_, which are therefore declared before it.
TransactionKeyStore::TransactionKeyStore(KeyStoreFunction storeFunction)
    : ResettableKeyStore(std::move(storeFunction)),
      comparator_(store_->GetComparator()),
      changes_(KeyLess(comparator_), &arena_) {}

TransactionKeyStore::~TransactionKeyStore() = default;

MemRange TransactionKeyStore::Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const {
  if (snapshot != nullptr) {
    ThrowNotImplemented();
  }
  const auto change = changes_.find(key);
  if (change == changes_.end()) {
    return store_->Get(key, buffer, View());
  }
  // A marker must end the look-up here: going on to the store would bring back a value this
  // transaction has deleted.
  if (!change->second.has_value()) {
    ORVIK_THROW(std::out_of_range("Key not found."));
  }
  return buffer->Copy(*change->second);
}

bool TransactionKeyStore::Exists(MemRange key, const SnapshotHandle* snapshot) const {
  if (snapshot != nullptr) {
    ThrowNotImplemented();
  }
  const auto change = changes_.find(key);
  if (change == changes_.end()) {
    return store_->Exists(key, View());
  }
  return change->second.has_value();
}

std::optional<MemRange> TransactionKeyStore::FindInPlace(MemRange key, const SnapshotHandle* snapshot) const {
  // An empty answer says nothing about whether the key exists; a held value gives it just as a
  // held deletion does.
  if (snapshot != nullptr || readScopes_ == 0 || changes_.find(key) != changes_.end()) {
    return std::nullopt;
  }
  return store_->FindInPlace(key, View());
}

void TransactionKeyStore::Put(MemRange key, MemRange value) {
  if (key.IsEmpty()) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty."));
  }
  // The value is copied before the node is made. In the other order, a failed allocation would
  // leave a new node without a value, which reads as a deletion of the key.
  const MemRange copy = Keep(value);
  HeldChange(key)->second = copy;
}

void TransactionKeyStore::Delete(MemRange key) {
  if (key.IsEmpty()) {
    return;
  }
  // The node stays in the map even if the key was first put in this transaction, because the store
  // beneath may hold the key as well.
  HeldChange(key)->second.reset();
}

// Finds the finger for the key's first bytes, tries the places it remembers, and falls back to a
// search of the map. The finger is then updated for the next call. A new node has no value, so Put
// must fill it in, while Delete can leave it.
TransactionKeyStore::ChangeMap::iterator TransactionKeyStore::HeldChange(MemRange key) {
  // The length is part of the group: a key of two bytes does not share a finger with longer keys
  // that begin with the same two.
  const size_t groupSize = std::min(static_cast<size_t>(key.Size()), kGroupBytes);
  size_t group = 0;
  while (group < fingerCount_ && (fingers_[group].groupSize != groupSize ||
                                  std::memcmp(fingers_[group].group.data(), key.Data(), groupSize) != 0)) {
    ++group;
  }
  std::optional<Place> hinted;
  if (group < fingerCount_) {
    // The latest place is tried first. A slot equal to end() is unset and must not reach
    // PlaceAfter, which reads the change it is given.
    for (const ChangeMap::iterator at : fingers_[group].at) {
      if (at != changes_.end() && (hinted = PlaceAfter(at, key)).has_value()) {
        break;
      }
    }
  }
  ChangeMap::iterator change;
  if (hinted.has_value()) {
    // The hint is the element right after the new key, which lets the map insert without a search.
    // The key is copied into the arena only for a new node, so the map never refers to the
    // caller's bytes.
    change = hinted->held ? hinted->at : changes_.emplace_hint(hinted->at, Keep(key), std::nullopt);
  } else {
    change = changes_.lower_bound(key);
    // The lower bound is not less than the key, so if the key is not less than it either, the two
    // are equal and the change is already held.
    if (change == changes_.end() || changes_.key_comp()(key, change->first)) {
      change = changes_.emplace_hint(change, Keep(key), std::nullopt);
    }
  }
  // A group not seen yet takes a free finger, or replaces one in turn when all are used: with
  // eight fingers the ninth group takes slot 0 and the tenth slot 1.
  if (group == fingerCount_) {
    if (fingerCount_ < kFingers) {
      ++fingerCount_;
    } else {
      group = nextFinger_;
      nextFinger_ = (nextFinger_ + 1) % kFingers;
    }
    std::memcpy(fingers_[group].group.data(), key.Data(), groupSize);
    fingers_[group].groupSize = groupSize;
    fingers_[group].at = {changes_.end(), changes_.end()};
  }
  std::array<ChangeMap::iterator, 2>& at = fingers_[group].at;
  // Writing the same change again leaves the finger alone; otherwise both slots would name one
  // change and the place of the other run would be lost.
  if (at[0] != change) {
    at = {change, at[0]};
  }
  return change;
}

// With the changes b, d and f and `at` on b, the key c gives d as not held, d gives d as held, and
// e gives nothing, as it lies past the neighbour. `at` must not be end().
std::optional<TransactionKeyStore::Place> TransactionKeyStore::PlaceAfter(ChangeMap::iterator at, MemRange key) {
  // Three-way comparisons: the one that places the key also tells whether
  // it is the change's own.
  const int fromAt = comparator_->Compare(key, at->first);
  if (fromAt <= 0) {
    // The key is the finger's own, or lies before it.
    if (fromAt < 0) {
      return std::nullopt;
    }
    return Place{at, true};
  }
  const ChangeMap::iterator next = std::next(at);
  // The key goes last, is the next one's, or goes between the two.
  if (next == changes_.end()) {
    return Place{next, false};
  }
  const int fromNext = comparator_->Compare(key, next->first);
  if (fromNext > 0) {
    return std::nullopt;
  }
  return Place{next, fromNext == 0};
}

void TransactionKeyStore::ClearChanges() {
  // The map goes first, since its nodes lie in the memory that release() gives back. Zeroing the
  // finger count is enough to retire the fingers, because HeldChange looks at none beyond it.
  changes_.clear();
  arena_.release();
  fingerCount_ = 0;
  nextFinger_ = 0;
}

MemRange TransactionKeyStore::Keep(MemRange bytes) {
  // An empty value put this way is still a held value: the optional around it is set, which tells
  // it from a deletion.
  if (bytes.IsEmpty()) {
    return MemRange();
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return MemRange(copy, bytes.Size());
}

std::shared_ptr<WriteBatch> TransactionKeyStore::CreateWriteBatch() {
  return std::make_shared<TransactionKeyStoreWriteBatch>(comparator_);
}

void TransactionKeyStore::CommitWrites(std::shared_ptr<WriteBatch> batch) {
  // A null batch ends in the same exception, as the cast of a null pointer is null. If an entry
  // throws during the replay, those before it stay held.
  auto* own = dynamic_cast<TransactionKeyStoreWriteBatch*>(batch.get());
  if (own == nullptr) {
    ORVIK_THROW(std::bad_cast());
  }
  own->ApplyAll(this);
}

std::unique_ptr<KeyStoreIterator> TransactionKeyStore::GetIterator(const KeyRange& range,
                                                                   const SnapshotHandle* /*snapshot*/) {
  // The store's iterator gets the range too, because the merge checks the bounds for the changes
  // alone.
  return std::make_unique<TransactionKeyStoreIterator>(&changes_, range, comparator_,
                                                       store_->GetIterator(range, View()));
}

std::unique_ptr<KeyStoreReverseIterator> TransactionKeyStore::GetReverseIterator(
    const KeyRange& range, const SnapshotHandle* /*snapshot*/) {
  return std::make_unique<TransactionKeyStoreReverseIterator>(&changes_, range, comparator_,
                                                              store_->GetReverseIterator(range, View()));
}

std::unique_ptr<SnapshotHandle> TransactionKeyStore::CreateSnapshot() { ThrowNotImplemented(); }

void TransactionKeyStore::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> /*handle*/) { ThrowNotImplemented(); }

std::shared_ptr<KeyComparator> TransactionKeyStore::GetComparator() { return comparator_; }

void TransactionKeyStore::DeleteAll() { ThrowNotImplemented(); }

void TransactionKeyStore::Backup(const boost::filesystem::path& /*destination*/) { ThrowNotImplemented(); }

void TransactionKeyStore::Quiesce() {}

void TransactionKeyStore::Reconfigure(const Config::SettingList& /*settings*/) { ThrowNotImplemented(); }

const SnapshotHandle* TransactionKeyStore::View() const {
  if (readScopes_ == 0) {
    return nullptr;
  }
  // The view is taken at the first read that gets through to the store, so a scope whose reads are
  // all answered by held changes opens none.
  if (view_ == nullptr) {
    view_ = store_->CreateSnapshot();
  }
  return view_.get();
}

void TransactionKeyStore::ReleaseViews() {
  if (view_ != nullptr && store_ != nullptr) {
    store_->ReleaseSnapshot(std::move(view_));
  }
  view_.reset();
}

TransactionKeyStore::ReadScope::ReadScope(TransactionKeyStore* store) : store_(store) {
  if (store_ != nullptr) {
    ++store_->readScopes_;
  }
}

TransactionKeyStore::ReadScope::~ReadScope() {
  // Only the end of the outermost scope releases the view; an inner one just lowers the count.
  if (store_ != nullptr && --store_->readScopes_ == 0) {
    try {
      store_->ReleaseViews();
    } catch (...) {
      // A destructor lets nothing out; the view is gone either way.
      store_->view_.reset();
    }
  }
}

void TransactionKeyStore::Reset() {
  comparator_ = store_->GetComparator();
  ClearChanges();
  // Clearing alone would keep the old key order, which is part of the map, so an empty map with
  // the new comparator takes its place, on the same arena.
  changes_ = ChangeMap(KeyLess(comparator_), &arena_);
}
