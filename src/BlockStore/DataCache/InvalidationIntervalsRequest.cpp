/*
 * Reads the object's pages, sends their block numbers and versions to the backend, then reads the
 * pages again and compares both lists in one walk, joining neighbouring changed blocks into
 * half-open intervals.
 */
#include "BlockStore/DataCache/InvalidationIntervalsRequest.h"

#include "Actors/CallAsync.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/DataCache/CacheBase.h"

namespace BlockStore {

std::list<BlockInterval> InvalidationIntervalsRequest::AwaitGet(CacheBase* cache, const FileId& objectId) {
  const ExtendedObjectId object(objectId);
  BlockVersionRequest request;
  request.id = objectId;
  {
    const PageDescriptors pages = cache->GetMapper().GetPages(object, {0, 0xFFFFFFFF});
    if (pages.empty()) {
      return {};
    }
    request.entries.reserve(pages.size());
    for (const PageDescriptor& page : pages) {
      request.entries.push_back({page.blockId, page.version});
    }
  }
  AwaitCallInCurrentActor(cache->GetBackend(), &BlockStoreAux::GetBlockVersions, &request);

  // The pages may have changed while the backend answered: only blocks
  // cached in both readings are judged.
  const PageDescriptors pages = cache->GetMapper().GetPages(
      object, {request.entries.front().blockIndex, request.entries.back().blockIndex + 1});
  std::list<BlockInterval> intervals;
  auto entry = request.entries.begin();
  // Relies on both lists ascending by block: `entry` only moves forward, and a page without an
  // entry, cached since the first reading, is skipped.
  for (const PageDescriptor& page : pages) {
    while (entry != request.entries.end() && entry->blockIndex < page.blockId) {
      ++entry;
    }
    if (entry == request.entries.end()) {
      break;
    }
    if (entry->blockIndex != page.blockId) {
      continue;
    }
    const bool changed = !(entry->version == page.version);
    ++entry;
    if (!changed) {
      continue;
    }
    // With blocks 3, 4 and 7 changed, 3 opens [3, 4), 4 extends it to [3, 5), and 7 opens [7, 8).
    if (!intervals.empty() && intervals.back().end == page.blockId) {
      intervals.back().end = page.blockId + 1;
    } else {
      intervals.push_back({page.blockId, page.blockId + 1});
    }
  }
  return intervals;
}

}  // namespace BlockStore
