// The write-back takes the pages it uploads from dirty-page iterators. None
// holds a snapshot of the page index: each Next runs a short traversal from
// a remembered position, so pages written, cleaned or removed in between are
// seen as they are now, and a page whose upload is running stops the
// traversal without being taken (the write-back issues nothing more until an
// upload ends).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/DataCache/PageTable.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

/// What the iterators read: the page index and the uploads running. Both
/// outlive the iterators.
struct DirtyPageSource {
  CacheMapper* mapper = nullptr;
  const PageTable<FlushingState>* flushingPages = nullptr;
};

/// Owner actor only.
class DirtyPageIterator {
 public:
  /// A position among dirty pages; (0, 0) is the beginning.
  struct Marker {
    uint64_t modTime = 0;
    uint64_t pageId = 0;
  };

  virtual ~DirtyPageIterator() = default;
  /// Starts again from the beginning.
  virtual void Reset() = 0;
  /// The next page, or a descriptor without a page when there is none now.
  virtual PageDescriptor Next() = 0;
};

/// The position and the page of the last traversal of a page iterator.
class PageTraversalContext {
 public:
  explicit PageTraversalContext(DirtyPageSource source) : source_(source) {}

  /// Stops at the first page met: takes it (and moves the cursor past it)
  /// unless its upload is running.
  CacheMapper::PageVisitor GetVisitor();

  const DirtyPageSource& Source() const { return source_; }

  DirtyPageIterator::Marker cursor;
  PageDescriptor foundPage;

 private:
  DirtyPageSource source_;
};

/// Every dirty page of the cache, oldest first, wrapping around after the
/// newest one that is old enough.
class ChronologicalPageIterator : public DirtyPageIterator {
 public:
  explicit ChronologicalPageIterator(DirtyPageSource source) : context_(source) {}

  /// Back to the oldest page; the pass takes pages up to `minAgeNs` younger
  /// than the next modification time, or of any age when immediate or on
  /// every thousandth reset.
  void Reset() override;
  PageDescriptor Next() override;
  /// Stores the flag and resets.
  void SetImmediate(bool immediate);
  /// In modification-time units (nanoseconds).
  void SetMinAge(uint64_t minAgeNs) { minAgeNs_ = minAgeNs; }
  uint64_t GetMaxModTimeLimit() const { return maxModTimeLimit_; }

 private:
  uint64_t minAgeNs_ = 0;
  bool immediate_ = false;
  PageTraversalContext context_;
  uint64_t maxModTimeLimit_ = UINT64_MAX;
  uint64_t resetCount_ = 0;
};

/// The dirty pages of one object, oldest first, without wrapping around.
class ObjectPageIterator : public DirtyPageIterator {
 public:
  /// Starts just after the marker.
  ObjectPageIterator(DirtyPageSource source, const INodeId& objectId, const Marker& after);

  /// Back to the object's first dirty page (not to the marker).
  void Reset() override;
  PageDescriptor Next() override;
  const INodeId& GetObjectId() const { return objectId_; }

 private:
  INodeId objectId_;
  PageTraversalContext context_;
};

/// Asks its iterators (not owned) in order; the first page wins.
class CompositeDirtyPageIterator : public DirtyPageIterator {
 public:
  explicit CompositeDirtyPageIterator(std::vector<DirtyPageIterator*> iterators)
      : iterators_(std::move(iterators)) {}

  void Reset() override;
  PageDescriptor Next() override;

 private:
  std::vector<DirtyPageIterator*> iterators_;
};

}  // namespace BlockStore
