// A request that suspends between looking pages up and using them must keep
// the eviction away from them meanwhile. The guard marks each page it is
// given in the cache's table of pages in use and takes the mark away again
// when the page is released or the guard goes, also by an exception.
#pragma once

#include <algorithm>
#include <cstdint>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/DataCache/PageTable.h"

namespace BlockStore {

/// Owned by one request on the cache's actor; the table outlives it.
class PagesInUseGuard {
 public:
  explicit PagesInUseGuard(PageTable<bool>& table) : table_(table) {}
  /// Releases every page still held, in the order they were added.
  ~PagesInUseGuard() {
    for (const PageDescriptor& page : pages_) {
      try {
        table_.Remove(page.pageId);
      } catch (...) {
        // The mark is gone; only the table's callback failed, and a
        // destructor lets nothing out.
      }
    }
  }

  PagesInUseGuard(const PagesInUseGuard&) = delete;
  PagesInUseGuard& operator=(const PagesInUseGuard&) = delete;

  /// Marks the page in use and keeps a copy of it.
  void Add(const PageDescriptor& page) {
    table_.Set(page.pageId, true);
    pages_.push_back(page);
  }
  /// Takes the mark away now (the table's callback runs) and forgets every
  /// copy of the page.
  void Release(uint64_t pageId) {
    table_.Remove(pageId);
    pages_.erase(std::remove_if(pages_.begin(), pages_.end(),
                                [pageId](const PageDescriptor& page) { return page.pageId == pageId; }),
                 pages_.end());
  }
  const PageDescriptors& GetPages() const { return pages_; }

 private:
  PageTable<bool>& table_;
  PageDescriptors pages_;
};

}  // namespace BlockStore
