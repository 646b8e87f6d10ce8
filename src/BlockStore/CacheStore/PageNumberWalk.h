// Reading one record of a family keyed by page number for each of many pages
// costs a seek of a new merged iterator per page; the pages of one request
// mostly lie close together, so one walk over their range reads them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

inline std::vector<uint64_t> PageIdsOf(const PageDescriptors& pages) {
  std::vector<uint64_t> pageIds;
  pageIds.reserve(pages.size());
  for (const PageDescriptor& page : pages) {
    pageIds.push_back(page.pageId);
  }
  return pageIds;
}

inline bool HasRepeats(std::vector<uint64_t> pageIds) {
  std::sort(pageIds.begin(), pageIds.end());
  return std::adjacent_find(pageIds.begin(), pageIds.end()) != pageIds.end();
}

/// One walk over the records keyed keyOf(lowest) to keyOf(highest) of the
/// numbers given, calling visit(i, value) for every position i whose number
/// has a record (a number given twice, at both positions), in key order; the
/// value is valid only during the call. Answers false, visiting nothing, for
/// fewer than two numbers or numbers so far apart that the walk would visit
/// many more records than they are (more than 2n + 32 numbers between the
/// lowest and the highest): those are better read one by one. Only the
/// records asked for are visited, so that the walk decodes nothing a look-up
/// of each would not have read.
template <typename KeyOf, typename NumberOf, typename Visit>
bool WalkPageNumbers(KeyStore& store, const std::vector<uint64_t>& pageIds, KeyOf keyOf, NumberOf numberOf,
                     Visit visit) {
  if (pageIds.size() < 2) {
    return false;
  }
  const auto [lowestAt, highestAt] = std::minmax_element(pageIds.begin(), pageIds.end());
  const uint64_t lowest = *lowestAt;
  const uint64_t highest = *highestAt;
  const uint64_t span = highest - lowest;
  if (span > 2 * pageIds.size() + 32) {
    return false;
  }
  // The positions of each number of the window, chained: first[n] is the
  // first position holding lowest + n, next[i] the following one.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> first(span + 1, kNone);
  std::vector<size_t> next(pageIds.size(), kNone);
  for (size_t i = pageIds.size(); i-- > 0;) {
    size_t& head = first[pageIds[i] - lowest];
    next[i] = head;
    head = i;
  }
  const Tuple lowKey = keyOf(lowest);
  const Tuple highKey = keyOf(highest);
  auto walk = store.GetIterator(KeyRange(lowKey.GetRange(), highKey.GetRange()), nullptr);
  for (; walk->IsValid(); walk->MoveNext()) {
    const uint64_t pageId = numberOf(walk->Key());
    if (pageId < lowest || pageId > highest) {
      continue;
    }
    for (size_t i = first[pageId - lowest]; i != kNone; i = next[i]) {
      visit(i, walk->Value());
    }
  }
  return true;
}

}  // namespace BlockStore
