// Lets a caller wait until one object of the data cache has no dirty page
// left, and makes the write-back upload that object's pages before all
// others: it is the first iterator the write-back asks, and every page it
// hands out reports back to it when its upload ends.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "Actors/ActorEvent.h"
#include "BlockStore/DataCache/DirtyPageIterators.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

/// Told once for every page handed out with it as listener: when the page's
/// upload request ends, or when the write-back drops the page without one.
class BackendUpdateListener {
 public:
  virtual ~BackendUpdateListener() = default;
  virtual void OnBackendUpdate(const INodeId& objectId) = 0;
};

/// For a page handed out for write-back that gets no upload request (the
/// write-back drops it at a flush's time limit): tells its listener, as the
/// end of a request would, so that the flush waiting for it can complete.
void ReportUnsentPage(const PageDescriptor& page);

class ObjectFlushManagerBase {
 public:
  virtual ~ObjectFlushManagerBase() = default;
  /// Waits until the object has no dirty page left; false when a page of
  /// it could not be stored meanwhile (Fail).
  virtual bool AwaitFlush(const INodeId& objectId, const DirtyPageIterator::Marker& marker) = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
};

/// On the cache's actor only. A flush of an object is complete when every
/// dirty page of it after the caller's marker was handed out, none of those
/// uploads is still pending and the page index has no dirty page of it left.
class ObjectFlushManager : public ObjectFlushManagerBase, public BackendUpdateListener, public DirtyPageIterator {
 public:
  explicit ObjectFlushManager(DirtyPageSource source);
  ~ObjectFlushManager() override;

  /// Throws IoException "Object flushing is disabled" while disabled, and
  /// "Object flushing was interrupted" when disabled while waiting (the
  /// object id text as extra). Callers flushing one object share one wait.
  bool AwaitFlush(const INodeId& objectId, const DirtyPageIterator::Marker& marker) override;
  void Enable() override;
  /// Wakes every waiter, which then fails as interrupted, and forgets their
  /// flushes: a flush after the next Enable starts afresh.
  void Disable() override;
  void OnBackendUpdate(const INodeId& objectId) override;
  /// A page of the object was uploaded but could not be stored: its
  /// flush's waiters wake, and their AwaitFlush answers false. The flush
  /// goes; one asked after it starts afresh.
  void Fail(const INodeId& objectId);
  /// Every flush's iterator back to its object's first dirty page.
  void Reset() override;
  /// The next page of the oldest flush that has one; completes the flushes
  /// that have nothing left.
  PageDescriptor Next() override;

  bool IsEnabled() const { return enabled_; }
  size_t GetFlushCount() const { return flushEntries_.size(); }
  /// Uploads handed out for the object and not yet reported.
  uint32_t GetPending(const INodeId& objectId) const;

 private:
  struct FlushEntry {
    FlushEntry(DirtyPageSource source, const INodeId& objectId, const DirtyPageIterator::Marker& marker);
    ObjectPageIterator iterator;
    ActorEvent event;
    // Shared with the waiters, which outlive the entry: an Enable that runs
    // before a woken waiter must not turn its interruption or failure into
    // success.
    struct Outcome {
      bool interrupted = false;
      bool failed = false;
    };
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  };

  bool IsComplete(const INodeId& objectId) const;
  std::list<FlushEntry>::iterator Find(const INodeId& objectId);
  void Complete(std::list<FlushEntry>::iterator entry);

  DirtyPageSource source_;
  std::list<FlushEntry> flushEntries_;
  // Pending uploads by object, kept apart from the flushes: an upload handed
  // out before a Disable may end after the next Enable, and its report must
  // neither be lost nor lower another flush's count below what it handed out.
  std::map<INodeId, uint32_t> pending_;
  bool enabled_ = false;
};

}  // namespace BlockStore
