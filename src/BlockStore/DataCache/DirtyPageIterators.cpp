#include "BlockStore/DataCache/DirtyPageIterators.h"

#include <utility>

namespace BlockStore {

CacheMapper::PageVisitor PageTraversalContext::GetVisitor() {
  return [this](const PageDescriptor& page) {
    if (source_.flushingPages->Get(page.pageId) != FlushingState::None) {
      return false;
    }
    cursor = DirtyPageIterator::Marker{page.modTime, page.pageId + 1};
    foundPage = page;
    foundPage.listener = nullptr;
    return false;
  };
}

void ChronologicalPageIterator::Reset() {
  ++resetCount_;
  context_.cursor = Marker();
  if (!immediate_ && resetCount_ % 1000 != 0) {
    // The steady clock starts at the boot: on a machine up for less than the
    // minimum age no page can be that old, and the limit stays at 0 instead
    // of wrapping to one every page meets.
    const uint64_t now = context_.Source().mapper->GetModTime();
    maxModTimeLimit_ = now > minAgeNs_ ? now - minAgeNs_ : 0;
  } else {
    maxModTimeLimit_ = UINT64_MAX;
  }
}

PageDescriptor ChronologicalPageIterator::Next() {
  const uint64_t limit = maxModTimeLimit_;
  context_.foundPage = PageDescriptor();
  CacheMapper& mapper = *context_.Source().mapper;
  // The traversal includes the records of endTime - 1: the limit itself
  // qualifies, so the end is one above it (all ones stays all ones).
  const auto end = [](uint64_t newest) { return newest == UINT64_MAX ? UINT64_MAX : newest + 1; };
  mapper.TraverseDirtyPagesByTime(context_.GetVisitor(), context_.cursor.modTime, context_.cursor.pageId,
                                  end(limit));
  if (context_.foundPage.HasPage()) {
    return context_.foundPage;
  }
  Reset();
  context_.foundPage = PageDescriptor();
  mapper.TraverseDirtyPagesByTime(context_.GetVisitor(), context_.cursor.modTime, context_.cursor.pageId,
                                  end(maxModTimeLimit_));
  return context_.foundPage;
}

void ChronologicalPageIterator::SetImmediate(bool immediate) {
  immediate_ = immediate;
  Reset();
}

ObjectPageIterator::ObjectPageIterator(DirtyPageSource source, const INodeId& objectId, const Marker& after)
    : objectId_(objectId), context_(source) {
  context_.cursor = Marker{after.modTime, after.pageId + 1};
}

void ObjectPageIterator::Reset() { context_.cursor = Marker(); }

PageDescriptor ObjectPageIterator::Next() {
  context_.foundPage = PageDescriptor();
  context_.Source().mapper->TraverseObjectDirtyPages(context_.GetVisitor(), objectId_, context_.cursor.modTime,
                                                     context_.cursor.pageId, UINT64_MAX);
  return context_.foundPage;
}

void CompositeDirtyPageIterator::Reset() {
  for (DirtyPageIterator* iterator : iterators_) {
    iterator->Reset();
  }
}

PageDescriptor CompositeDirtyPageIterator::Next() {
  for (DirtyPageIterator* iterator : iterators_) {
    PageDescriptor page = iterator->Next();
    if (page.HasPage()) {
      return page;
    }
  }
  return PageDescriptor();
}

}  // namespace BlockStore
