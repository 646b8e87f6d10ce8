#include "BlockStore/Pipeline/MemCache/RangeLockTable.h"

namespace BlockStore {

std::shared_ptr<WaiterList> RangeLockTable::FindOverlap(const ExtendedObjectId& objectId,
                                                        BlockInterval range) const {
  const auto object = held_.find(objectId);
  if (object == held_.end()) {
    return nullptr;
  }
  for (const Held& held : object->second) {
    if (held.range.first < range.end && range.first < held.range.end) {
      return held.waiters;
    }
  }
  return nullptr;
}

bool RangeLockTable::IsLocked(const ExtendedObjectId& objectId, BlockInterval range) const {
  return FindOverlap(objectId, range) != nullptr;
}

void RangeLockTable::Lock(const ExtendedObjectId& objectId, BlockInterval range) {
  if (!(range.first < range.end)) {
    return;
  }
  // Woken calls search again: another waiter may have taken an overlapping
  // range first.
  while (std::shared_ptr<WaiterList> waiters = FindOverlap(objectId, range)) {
    waiters->Wait();
  }
  held_[objectId].push_back({range, std::make_shared<WaiterList>()});
}

void RangeLockTable::Unlock(const ExtendedObjectId& objectId, BlockInterval range) {
  const auto object = held_.find(objectId);
  if (object == held_.end()) {
    return;
  }
  for (auto held = object->second.begin(); held != object->second.end(); ++held) {
    if (held->range == range) {
      const std::shared_ptr<WaiterList> waiters = held->waiters;
      object->second.erase(held);
      if (object->second.empty()) {
        held_.erase(object);
      }
      waiters->NotifyAll();
      return;
    }
  }
}

}  // namespace BlockStore
