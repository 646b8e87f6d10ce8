// One write of a run of consecutive blocks into the data cache. A write is
// acknowledged once its blocks sit in dirty pages, so the request must leave
// the page index telling the truth whatever way it ends: pages are mapped in
// one transaction before any byte is written, every page written gets its
// new size, checksum and dirty mark in a second one (also when a later page
// fails), and the new pages that never got their bytes are unmapped again.
// It runs on the cache's actor and suspends there for the locks, the page
// reservation and the page writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class CacheBase;

/// What one update writes: a run of blocks whose indices increase by one.
struct UpdateParams {
  FileId objectId;
  const Block* blocks = nullptr;  ///< the first block of the run, not owned
  size_t blockCount = 0;          ///< at least 1
  /// The write comes from a truncation: pages being uploaded are marked
  /// removed rather than written again.
  bool truncation = false;
  bool pin = false;
  /// Take the front-end lock of the range; the truncation holds it already.
  bool lockFrontend = true;
};

/// What an update did, added up by the cache over the runs of a put.
struct UpdateOutcome {
  uint64_t pagesWritten = 0;
  /// Data bytes written, without the blocks' aux areas.
  uint64_t bytesWritten = 0;
  uint64_t newlyPinned = 0;
  uint64_t failedPins = 0;
  /// The pin reservation succeeded, so the written pages are pinned.
  bool pinned = false;
  /// The time each written page took, in block order.
  std::vector<BlockPageTime> pageTimes;
};

/// How the pages of a request are written: Sequential hands them to the
/// store as one batch in block order (pages that follow each other in the
/// data file go in one request, and a page the store refuses stops the
/// pages after it); Concurrent issues one save per page and awaits them all.
enum class SavePolicy : uint32_t {
  Sequential = 0,
  Concurrent = 1,
};

/// Lives on the stack of one run: constructed, AwaitExecute once, destroyed.
/// Cache actor only.
class UpdateRequest {
 public:
  UpdateRequest(CacheBase* cache, const UpdateParams& params);
  /// Gives back the reservation that did not become held pages.
  ~UpdateRequest();

  UpdateRequest(const UpdateRequest&) = delete;
  UpdateRequest& operator=(const UpdateRequest&) = delete;

  /// Writes the run into dirty pages. Errors of the locks and the
  /// reservation pass unchanged; a failed page write passes as it came,
  /// after the pages written before it were recorded and the new pages not
  /// written were unmapped.
  UpdateOutcome AwaitExecute();

 private:
  void ReservePages();
  void AwaitStoreBlocks(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages,
                        SavePolicy policy);
  void PreparePages(PageDescriptors& pages);
  void SavePages(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages);
  void SavePagesAsync(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages);
  // Moves each page of `pages` whose write is done (saved[i] for pages[i])
  // to the end of `savedPages`, and out of `newPages`; the others stay, in
  // their order.
  void PagesSaved(PageDescriptors& pages, const std::vector<bool>& saved, PageDescriptors& savedPages,
                  PageDescriptors& newPages);
  void UpdatePagesMetadata(PageDescriptors& pages);
  void UpdateUploadState(const PageDescriptor& page);
  void DiscardUnwrittenPages(PageDescriptors& newPages, const std::string& message);
  ExtendedObjectId Xid() const { return ExtendedObjectId(objectId_); }

  CacheBase* cache_;
  FileId objectId_;
  const Block* blocks_;
  size_t blockCount_;
  bool truncation_;
  bool pin_;
  bool lockFrontend_;
  BlockInterval range_;
  uint64_t reservedPages_ = 0;
  UpdateOutcome outcome_;
};

}  // namespace BlockStore
