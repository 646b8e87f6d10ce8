// A request that suspends between looking pages up and using them must keep
// the eviction away from them meanwhile. The guard marks each page it is
// given in the cache's table of pages in use and takes the mark away again
// when the page is released or the guard goes, also by an exception.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/DataCache/PageTable.h"

namespace BlockStore {

/// Owned by one request on the cache's actor; the table outlives it.
class PagesInUseGuard {
 public:
  /// Room for `expected` pages is made at once.
  explicit PagesInUseGuard(PageTable<bool>& table, size_t expected = 0) : table_(table) {
    pageIds_.reserve(expected);
  }
  /// Releases every page still held, in the order they were added.
  ~PagesInUseGuard() {
    for (const uint64_t pageId : pageIds_) {
      try {
        table_.Remove(pageId);
      } catch (...) {
        // The mark is gone; only the table's callback failed, and a
        // destructor lets nothing out.
      }
    }
  }

  PagesInUseGuard(const PagesInUseGuard&) = delete;
  PagesInUseGuard& operator=(const PagesInUseGuard&) = delete;

  /// Marks the page in use and keeps its number.
  void Add(const PageDescriptor& page) {
    table_.Set(page.pageId, true);
    pageIds_.push_back(page.pageId);
  }
  /// Takes the mark away now (the table's callback runs) and forgets every
  /// time the page was added.
  void Release(uint64_t pageId) {
    table_.Remove(pageId);
    pageIds_.erase(std::remove(pageIds_.begin(), pageIds_.end(), pageId), pageIds_.end());
  }

 private:
  PageTable<bool>& table_;
  // Most reads hold a page or a few: those numbers need no allocation.
  boost::container::small_vector<uint64_t, 4> pageIds_;
};

}  // namespace BlockStore
