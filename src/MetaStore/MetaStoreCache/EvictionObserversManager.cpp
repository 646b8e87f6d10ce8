/*
 * Keeps eviction observers in a vector and passes an evicted range to those whose filter accepts
 * it, in the order they registered.
 */
#include "MetaStore/MetaStoreCache/EvictionObserversManager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

uint32_t EvictionObserversManager::RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                                            std::function<void(const BoxedRange&)> callback) {
  const uint32_t id = nextId_++;
  observers_.push_back(EvictionObserver{id, std::move(callback), std::move(filter)});
  return id;
}

void EvictionObserversManager::DeregisterEvictionObserver(uint32_t id) {
  const auto found =
      std::find_if(observers_.begin(), observers_.end(), [id](const EvictionObserver& o) { return o.id == id; });
  if (found == observers_.end()) {
    ORVIK_THROW(InvalidArgumentException("Invalid registration id"), std::to_string(id));
  }
  // Erasing moves the later observers down one place, so the rest keep their order.
  observers_.erase(found);
}

void EvictionObserversManager::NotifyEvicted(const BoxedRange& range) {
  // The loop walks observers_ itself, so a filter or callback must not register or deregister an
  // observer from here.
  for (const EvictionObserver& observer : observers_) {
    if (observer.filter(range)) {
      observer.callback(range);
    }
  }
}
