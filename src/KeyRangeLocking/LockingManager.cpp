#include "KeyRangeLocking/LockingManager.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"

// Times the enclosing scope under a fixed profiler name rather than the
// function's signature.
#define KRL_PROFILE_AS(name)                         \
  static std::atomic<Profiler*> krl_profiler_site_{nullptr}; \
  ::ProfileScope krl_profile_scope_(krl_profiler_site_, "void " name "()")

namespace KeyRangeLocking {

namespace {

constexpr std::array<LockType, 5> kAscending = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                                LockType::ProtectedRead, LockType::ProtectedWrite,
                                                LockType::Exclusive};

void CheckRequestable(LockType type) {
  if (type > LockType::Exclusive) {
    ORVIK_THROW(std::out_of_range("Invalid lock type"), static_cast<unsigned>(type));
  }
}

}  // namespace

// ---- LockedIntervalsBag ------------------------------------------------------

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(TupleKeyStore* store,
                                                        MakeRecord makeRecord,
                                                        std::vector<LockedIntervalT> initial)
    : store_(store), makeRecord_(std::move(makeRecord)), intervals_(std::move(initial)) {}

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(std::unique_ptr<TupleKeyStore> ownedStore,
                                                        MakeRecord makeRecord,
                                                        std::vector<LockedIntervalT> initial)
    : ownedStore_(std::move(ownedStore)),
      store_(ownedStore_.get()),
      makeRecord_(std::move(makeRecord)),
      intervals_(std::move(initial)) {}

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::~LockedIntervalsBag() = default;
template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(LockedIntervalsBag&&) noexcept = default;
template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>& LockedIntervalsBag<LockedIntervalT>::operator=(
    LockedIntervalsBag&&) noexcept = default;

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::Visit(const Visitor& visitor) const {
  ORVIK_PROFILE_FUNCTION();
  for (const LockedIntervalT& interval : intervals_) {
    if (visitor(interval) == VisitCondition::Stop) {
      return;
    }
  }
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::AddInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  intervals_.push_back(interval);
  if (store_ == nullptr) {
    return;
  }
  try {
    PersistInterval(intervals_.back());
  } catch (...) {
    // A lock the store does not hold would vanish at the next restart while
    // this process goes on enforcing it; the caller hears of the failure.
    intervals_.pop_back();
    throw;
  }
}

template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::RemoveFirstInterval(const RemovePred& predicate) {
  ORVIK_PROFILE_FUNCTION();
  for (auto it = intervals_.begin(); it != intervals_.end(); ++it) {
    if (predicate(*it)) {
      // Record first: when the store refuses, the lock is still held in both.
      if (store_ != nullptr) {
        DeletePersistedInterval(*it);
      }
      intervals_.erase(it);
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveAllIntervals(const RemovePred& predicate) {
  ORVIK_PROFILE_FUNCTION();
  std::vector<bool> doomed(intervals_.size(), false);
  std::vector<const LockedIntervalT*> removed;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    if (predicate(intervals_[i])) {
      doomed[i] = true;
      removed.push_back(&intervals_[i]);
    }
  }
  if (removed.empty()) {
    return 0;
  }
  if (store_ != nullptr) {
    DeletePersistedIntervals(removed);
  }
  size_t kept = 0;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    if (!doomed[i]) {
      if (kept != i) {
        intervals_[kept] = std::move(intervals_[i]);
      }
      ++kept;
    }
  }
  intervals_.resize(kept);
  return removed.size();
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::SetStore(TupleKeyStore* store) {
  store_ = store;
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::PersistInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  const std::pair<Tuple, Tuple> record = makeRecord_(interval);
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Put(record.first, record.second);
  store_->Commit(std::move(batch));
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::DeletePersistedInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  const std::pair<Tuple, Tuple> record = makeRecord_(interval);
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Delete(record.first);
  store_->Commit(std::move(batch));
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::DeletePersistedIntervals(
    const std::vector<const LockedIntervalT*>& intervals) {
  ORVIK_PROFILE_FUNCTION();
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  for (const LockedIntervalT* interval : intervals) {
    batch->Delete(makeRecord_(*interval).first);
  }
  store_->Commit(std::move(batch));
}

// ---- LockingManager ------------------------------------------------------------

template <typename LockedIntervalT>
LockingManager<LockedIntervalT>::LockingManager() : Logger("LockingManager") {
  for (LockType requested : kAscending) {
    for (size_t column = 0; column < kAscending.size(); ++column) {
      const LockType held = kAscending[column];
      conflicts_[static_cast<size_t>(requested) - 1][column] =
          AreCompatible(requested, held) ? nullptr : &BagOf(held);
    }
  }
}

template <typename LockedIntervalT>
LockingManager<LockedIntervalT>::~LockingManager() = default;

template <typename LockedIntervalT>
typename LockingManager<LockedIntervalT>::Bag& LockingManager<LockedIntervalT>::BagOf(
    LockType type) {
  return const_cast<Bag&>(static_cast<const LockingManager*>(this)->BagOf(type));
}

template <typename LockedIntervalT>
const typename LockingManager<LockedIntervalT>::Bag& LockingManager<LockedIntervalT>::BagOf(
    LockType type) const {
  switch (type) {
    case LockType::ConcurrentRead:
      return concurrentRead_;
    case LockType::ConcurrentWrite:
      return concurrentWrite_;
    case LockType::ProtectedRead:
      return protectedRead_;
    case LockType::ProtectedWrite:
      return protectedWrite_;
    case LockType::Exclusive:
      return exclusive_;
    case LockType::Nil:
      break;
  }
  ORVIK_THROW(std::out_of_range("No intervals are kept for this lock type"),
              static_cast<unsigned>(type));
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::ReplaceBag(LockType type, Bag&& bag) {
  BagOf(type) = std::move(bag);
}

template <typename LockedIntervalT>
std::array<typename LockingManager<LockedIntervalT>::Bag*, 5>
LockingManager<LockedIntervalT>::StrongestFirst() {
  return {&exclusive_, &protectedWrite_, &protectedRead_, &concurrentWrite_, &concurrentRead_};
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::Lock(const LockedIntervalT& interval, LockType type,
                                           const RemovePred& exclude) {
  KRL_PROFILE_AS("LockingManager::Lock");
  if (type == LockType::Nil) {
    return true;
  }
  CheckRequestable(type);
  if (!CanAcquireLock(type, interval, exclude).first) {
    return false;
  }
  BagOf(type).AddInterval(interval);
  return true;
}

template <typename LockedIntervalT>
std::pair<bool, const LockedIntervalT*> LockingManager<LockedIntervalT>::CanAcquireLock(
    LockType type, const LockedIntervalT& interval, const RemovePred& exclude) const {
  KRL_PROFILE_AS("LockingManager::CanAcquireLock");
  if (type == LockType::Nil) {
    return {true, nullptr};
  }
  CheckRequestable(type);
  const LockedIntervalT* oldest = nullptr;
  for (const Bag* bag : conflicts_[static_cast<size_t>(type) - 1]) {
    if (bag == nullptr) {
      continue;
    }
    const LockedIntervalT* found = nullptr;
    bag->Visit([&](const LockedIntervalT& held) {
      if ((exclude && exclude(held)) || !held.Intersects(interval)) {
        return VisitCondition::Continue;
      }
      found = &held;
      return VisitCondition::Stop;
    });
    // Strictly older only: on equal times the earlier column stays.
    if (found != nullptr && (oldest == nullptr || found->lockTime < oldest->lockTime)) {
      oldest = found;
    }
  }
  return {oldest == nullptr, oldest};
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::Unlock(const LockOwner& owner) {
  KRL_PROFILE_AS("LockingManager::UnlockOwner");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Unlock called for lockowner " << owner;
    return text.str();
  });
  for (Bag* bag : StrongestFirst()) {
    bag->RemoveAllIntervals([&](const LockedIntervalT& held) { return held.owner == owner; });
  }
}

template <typename LockedIntervalT>
uint64_t LockingManager<LockedIntervalT>::Unlock(NodeId node) {
  KRL_PROFILE_AS("LockingManager::UnlockNode");
  const ScopedAction after =
      TraceCall([&] { return "Unlock called for nodeId " + std::to_string(node); });
  uint64_t removed = 0;
  for (Bag* bag : StrongestFirst()) {
    removed += bag->RemoveAllIntervals(
        [&](const LockedIntervalT& held) { return held.owner.nodeId == node; });
  }
  return removed;
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::UnlockExactRange(const LockOwner& owner,
                                                       const ConstTuple& startKey,
                                                       const ConstTuple& endKey) {
  KRL_PROFILE_AS("LockingManager::UnlockExactRange");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Unlock called for " << owner << " startKey " << startKey << " endKey " << endKey;
    return text.str();
  });
  const LockedIntervalT wanted(owner, startKey, endKey);
  for (Bag* bag : StrongestFirst()) {
    if (bag->RemoveFirstInterval([&](const LockedIntervalT& held) {
          return held.owner == owner && held.SameRange(wanted);
        })) {
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::UnlockAllWithinRange(const LockOwner& owner,
                                                           const TupleRange& range) {
  KRL_PROFILE_AS("LockingManager::UnlockAllWithinRange");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "UnlockAllWithinRange called for " << owner << " range " << range;
    return text.str();
  });
  const LockedIntervalT wanted(owner, ConstTuple(range.start), ConstTuple(range.end));
  for (Bag* bag : StrongestFirst()) {
    bag->RemoveAllIntervals([&](const LockedIntervalT& held) {
      return held.owner == owner && held.Intersects(wanted);
    });
  }
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocks(const LockOwner& owner) const {
  return HasActiveLocksImpl([&](const LockedIntervalT& held) { return held.owner == owner; });
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocks(NodeId node) const {
  return HasActiveLocksImpl(
      [&](const LockedIntervalT& held) { return held.owner.nodeId == node; });
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocksImpl(const RemovePred& predicate) const {
  bool found = false;
  for (LockType type : kAscending) {
    BagOf(type).Visit([&](const LockedIntervalT& held) {
      found = predicate(held);
      return found ? VisitCondition::Stop : VisitCondition::Continue;
    });
    if (found) {
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
std::vector<typename LockingManager<LockedIntervalT>::LockedRange>
LockingManager<LockedIntervalT>::ListLockedRanges() const {
  std::vector<LockedRange> ranges;
  for (LockType type : kAscending) {
    for (const LockedIntervalT& held : BagOf(type).Intervals()) {
      ranges.emplace_back(held, type);
    }
  }
  return ranges;
}

template <typename LockedIntervalT>
std::string LockingManager<LockedIntervalT>::GetLockingStateDescription(
    const std::string& prefix) const {
  std::ostringstream text;
  text << prefix << " LockingManager state:";
  bool any = false;
  for (LockType type : kAscending) {
    const Bag& bag = BagOf(type);
    if (bag.Empty()) {
      continue;
    }
    any = true;
    text << '\n' << LockTypeName(type) << " intervals: ";
    for (const LockedIntervalT& held : bag.Intervals()) {
      text << held << ' ';
    }
  }
  if (!any) {
    text << "\nNo locks acquired in locking manager";
  }
  return text.str();
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::TraceBefore(const std::string& call) const {
  ORVIK_LOG_TRACE(*this, call);
  ORVIK_LOG_TRACE(*this, GetLockingStateDescription("Before operation"));
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::TraceAfter() const {
  ORVIK_LOG_TRACE(*this, GetLockingStateDescription("After operation"));
}

template class LockedIntervalsBag<LockedInterval>;
template class LockingManager<LockedInterval>;

}  // namespace KeyRangeLocking
