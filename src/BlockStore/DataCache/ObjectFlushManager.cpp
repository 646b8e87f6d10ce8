/*
 * AwaitFlush parks its caller on a list entry, and the write-back moves that entry along by
 * pulling pages through Next, each counted as pending for its object. OnBackendUpdate lowers the
 * count as uploads end, and whichever of the two finds the object drained completes the entry and
 * wakes the waiters. Fail and Disable end entries early, leaving the reason in an outcome that the
 * waiters read after waking. A new manager is disabled, so Enable must come first.
 */
#include "BlockStore/DataCache/ObjectFlushManager.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace BlockStore {

void ReportUnsentPage(const PageDescriptor& page) {
  if (page.listener != nullptr) {
    page.listener->OnBackendUpdate(page.objectId);
  }
}

ObjectFlushManager::FlushEntry::FlushEntry(DirtyPageSource source, const INodeId& objectId,
                                           const DirtyPageIterator::Marker& marker)
    : iterator(source, objectId, marker), event(false) {}

ObjectFlushManager::ObjectFlushManager(DirtyPageSource source) : source_(source) {}

ObjectFlushManager::~ObjectFlushManager() = default;

std::list<ObjectFlushManager::FlushEntry>::iterator ObjectFlushManager::Find(const INodeId& objectId) {
  for (auto entry = flushEntries_.begin(); entry != flushEntries_.end(); ++entry) {
    if (entry->iterator.GetObjectId() == objectId) {
      return entry;
    }
  }
  return flushEntries_.end();
}

uint32_t ObjectFlushManager::GetPending(const INodeId& objectId) const {
  const auto pending = pending_.find(objectId);
  return pending == pending_.end() ? 0 : pending->second;
}

// Zero pending alone is not enough: pages not yet handed out are still dirty in the index.
bool ObjectFlushManager::IsComplete(const INodeId& objectId) const {
  return GetPending(objectId) == 0 && !source_.mapper->HasDirtyPages(objectId);
}

void ObjectFlushManager::Complete(std::list<FlushEntry>::iterator entry) {
  // Set wakes the waiters through their promises; the event may go then.
  entry->event.Set();
  flushEntries_.erase(entry);
}

bool ObjectFlushManager::AwaitFlush(const INodeId& objectId, const DirtyPageIterator::Marker& marker) {
  if (!enabled_) {
    ORVIK_THROW(IoException("Object flushing is disabled"), objectId.ToString());
  }
  // Even an object without dirty pages gets an entry and parks; a later Next or OnBackendUpdate
  // finds it complete.
  auto entry = Find(objectId);
  if (entry == flushEntries_.end()) {
    entry = flushEntries_.emplace(flushEntries_.end(), source_, objectId, marker);
  }
  // Copied before parking, because Complete erases the entry and the iterator is invalid once
  // Await returns.
  const std::shared_ptr<FlushEntry::Outcome> outcome = entry->outcome;
  entry->event.Await();
  // A flush that completed normally also throws if the manager is disabled by the time its waiter
  // resumes.
  if (outcome->interrupted || !enabled_) {
    ORVIK_THROW(IoException("Object flushing was interrupted"), objectId.ToString());
  }
  return !outcome->failed;
}

void ObjectFlushManager::Enable() {
  enabled_ = true;
  const Logger& root = LoggingSystem::Instance();
  ORVIK_LOG_DEBUG(root, "Object flushing enabled.");
}

void ObjectFlushManager::Disable() {
  enabled_ = false;
  const Logger& root = LoggingSystem::Instance();
  ORVIK_LOG_DEBUG(root, "Interrupting " << flushEntries_.size() << " object flush calls...");
  // The interrupted flushes go: left in place, a flush after the next
  // Enable would find its object's old, already set entry and return at
  // once with dirty pages left.
  while (!flushEntries_.empty()) {
    flushEntries_.front().outcome->interrupted = true;
    Complete(flushEntries_.begin());
  }
}

void ObjectFlushManager::OnBackendUpdate(const INodeId& objectId) {
  const auto pending = pending_.find(objectId);
  // With three uploads out, the third report brings the count to 0 and erases it; a report without
  // a count changes nothing.
  if (pending != pending_.end() && --pending->second == 0) {
    pending_.erase(pending);
  }
  if (!enabled_) {
    return;
  }
  const auto entry = Find(objectId);
  if (entry != flushEntries_.end() && IsComplete(objectId)) {
    Complete(entry);
  }
}

// The pending count is left alone here; only OnBackendUpdate lowers it.
void ObjectFlushManager::Fail(const INodeId& objectId) {
  const auto entry = Find(objectId);
  if (entry != flushEntries_.end()) {
    entry->outcome->failed = true;
    Complete(entry);
  }
}

void ObjectFlushManager::Reset() {
  for (FlushEntry& entry : flushEntries_) {
    entry.iterator.Reset();
  }
}

PageDescriptor ObjectFlushManager::Next() {
  if (!enabled_) {
    return PageDescriptor();
  }
  for (auto entry = flushEntries_.begin(); entry != flushEntries_.end();) {
    PageDescriptor page = entry->iterator.Next();
    if (page.HasPage()) {
      ++pending_[page.objectId];
      page.listener = this;
      return page;
    }
    // Taken first, because Complete erases the entry. A flush with uploads still pending stays
    // listed, and the loop moves on to the next one.
    auto next = std::next(entry);
    if (IsComplete(entry->iterator.GetObjectId())) {
      Complete(entry);
    }
    entry = next;
  }
  return PageDescriptor();
}

}  // namespace BlockStore
