/*
 * Keeps a map of held ranges for each locked object, in an order where overlapping ranges compare
 * equal, so one lower_bound finds a conflict. Lock parks on the conflicting range's event and
 * searches again after each wake; Unlock takes the range out first and then sets the event. An
 * object's entry lives while it has a range or a counted waiter. The guard pairs the two calls for
 * one scope.
 */
#include "BlockStore/Common/ObjectLockTable.h"

#include <utility>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace BlockStore {

ObjectLockTable::ObjectLocks& ObjectLockTable::EntryOf(const ExtendedObjectId& objectId) {
  if (const auto entry = objects_.find(objectId); entry != objects_.end()) {
    return entry->second;
  }
  if (spareObject_.empty()) {
    return objects_[objectId];
  }
  // A node's key can be changed only while it is outside the map. The insert cannot meet a
  // duplicate, as the find above missed, and it leaves the spare handle empty.
  spareObject_.key() = objectId;
  return objects_.insert(std::move(spareObject_)).position->second;
}

void ObjectLockTable::Lock(const ExtendedObjectId& objectId, const BlockInterval& range) {
  // This reference is kept across waits. It stays valid because map nodes do not move and Unlock
  // keeps an entry whose waiter count is not 0.
  ObjectLocks& entry = EntryOf(objectId);
  for (;;) {
    // Finds the first held range that ends after range.first; it conflicts if it also starts
    // before range.end. With [0,4) and [8,12) held, [4,8) finds [8,12), which starts at 8, and is
    // free; [3,5) finds [0,4) and waits.
    const auto held = entry.locks.lower_bound(range);
    if (held == entry.locks.end() || held->first.first >= range.end) {
      break;
    }
    // The event is made by the first waiter: most ranges are given back
    // before anyone waits for them.
    std::shared_ptr<ActorEvent>& event = held->second;
    if (event == nullptr) {
      event = owner_ != nullptr ? std::make_shared<ActorEvent>(owner_, false) : std::make_shared<ActorEvent>(false);
    }
    // A copy of its own, because Unlock moves the pointer out of the map and takes the node away
    // before this caller runs again.
    const std::shared_ptr<ActorEvent> released = event;
    ++entry.waiters;
    try {
      released->Await();
    } catch (...) {
      // The entry stays while waiters were counted; a failed waiter leaves
      // it as a finished one would.
      if (--entry.waiters == 0 && entry.locks.empty()) {
        objects_.erase(objectId);
      }
      throw;
    }
    --entry.waiters;
  }
  if (spareLock_.empty()) {
    entry.locks.emplace(range, nullptr);
  } else {
    spareLock_.key() = range;
    entry.locks.insert(std::move(spareLock_));
  }
}

void ObjectLockTable::Unlock(const ExtendedObjectId& objectId, const BlockInterval& range) {
  const auto entry = objects_.find(objectId);
  if (entry == objects_.end()) {
    return;
  }
  auto& locks = entry->second.locks;
  const auto held = locks.lower_bound(range);
  // Any overlap counts as a match, so callers must pass the range they locked: giving back [2,3)
  // while [0,4) is held would free all of [0,4).
  if (held != locks.end() && held->first.first < range.end) {
    const std::shared_ptr<ActorEvent> event = std::move(held->second);
    if (spareLock_.empty()) {
      spareLock_ = locks.extract(held);
    } else {
      locks.erase(held);
    }
    if (event != nullptr) {
      event->Set();
    }
  }
  if (locks.empty() && entry->second.waiters == 0) {
    if (spareObject_.empty()) {
      spareObject_ = objects_.extract(entry);
    } else {
      objects_.erase(entry);
    }
  }
}

bool ObjectLockTable::IsLocked(const ExtendedObjectId& objectId, const BlockInterval& range) const {
  const auto entry = objects_.find(objectId);
  if (entry == objects_.end()) {
    return false;
  }
  const auto held = entry->second.locks.lower_bound(range);
  return held != entry->second.locks.end() && held->first.first < range.end;
}

AwaitableBlockRangeGuard::AwaitableBlockRangeGuard(ObjectLockTable* table, const ExtendedObjectId& objectId,
                                                   const BlockInterval& range)
    : objectId_(objectId), range_(range) {
  if (table != nullptr && !range.IsEmpty()) {
    table->Lock(objectId, range);
    // Set only after Lock has returned, so table_ is non-null only for a range that is really
    // held.
    table_ = table;
  }
}

AwaitableBlockRangeGuard::~AwaitableBlockRangeGuard() { Release(); }

AwaitableBlockRangeGuard::AwaitableBlockRangeGuard(AwaitableBlockRangeGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), objectId_(other.objectId_), range_(other.range_) {}

AwaitableBlockRangeGuard& AwaitableBlockRangeGuard::operator=(AwaitableBlockRangeGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own range goes back before the other's is taken over, or it would stay locked
    // for good.
    Release();
    table_ = std::exchange(other.table_, nullptr);
    objectId_ = other.objectId_;
    range_ = other.range_;
  }
  return *this;
}

void AwaitableBlockRangeGuard::Release() noexcept {
  if (!HoldsLock()) {
    table_ = nullptr;
    return;
  }
  try {
    const Logger& root = LoggingSystem::Instance();
    ORVIK_LOG_DEBUG(root, "[" << static_cast<const void*>(this) << "] UNLOCKING block range");
  } catch (...) {
    // The range is given back whether or not the line could be written.
  }
  // Cleared before unlocking, so a second Release or the destructor finds nothing to give back.
  ObjectLockTable* table = std::exchange(table_, nullptr);
  table->Unlock(objectId_, range_);
}

}  // namespace BlockStore
