// The write-back of one dirty page: checks under the page's backend lock that
// the page still holds what the updater found, reads and verifies its block,
// hands it to the stage below the cache, and once that stage has taken it
// applies the file's metadata change globally, records the version the stage
// gave the block and turns the page clean, in one cache transaction. A page
// written again or removed while its upload runs is left dirty or gone, as
// its flushing state tells.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/DataCache/PageTable.h"
#include "Common/FileId/FileId.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

template <typename T>
class Future;

namespace BlockStore {

class CacheBase;
struct PutRequest;

enum class BackendUpdateStatus : uint8_t {
  Succeeded = 0,
  Failed = 1,
  FailedByDependency = 2,  ///< the stage failed it for an earlier failure of its object
};

/// Owned by the cache updater, on the cache's actor only.
class BackendUpdateRequest {
 public:
  /// A copy of the page as the updater found it; the cache outlives the
  /// request.
  BackendUpdateRequest(CacheBase* cache, const PageDescriptor& page);
  /// Drops a flushing entry still held for the page and tells the page's
  /// listener that its upload has ended.
  ~BackendUpdateRequest();

  BackendUpdateRequest(const BackendUpdateRequest&) = delete;
  BackendUpdateRequest& operator=(const BackendUpdateRequest&) = delete;

  /// The future of the upload, or null when nothing was sent (the page
  /// changed, or was bad and discarded). A failed read of the page from the
  /// data file is logged and rethrown.
  std::shared_ptr<Future<void>> Send();
  /// Takes the upload's outcome into the status and marks the request
  /// completed.
  void OnUploadFinished(const FutureMessageRef& future);
  /// Marks the request when it belongs to `objectId`: an earlier update of
  /// that object failed, so this one must not be applied as a success.
  void MarkFailedByPrevious(const INodeId& objectId);
  /// Finishes the request; the updater calls it for the completed requests
  /// of one object in send order. Only a succeeded request not marked
  /// failed-by-previous is applied; the page's flushing entry goes in every
  /// case. An exception inside the transaction rolls it back and passes on.
  void Complete();
  /// After a successful upload: the page turns clean (and evictable unless
  /// pinned) when it was neither written again nor removed meanwhile.
  void CleanupFlushingPage(FlushingState state) const;

  const PageDescriptor& GetPage() const { return page_; }
  const INodeId& GetObjectId() const { return page_.objectId; }
  BackendUpdateStatus GetStatus() const { return status_; }
  bool IsCompleted() const { return completed_; }
  bool IsFailedByPrevious() const { return failedByPrevious_; }
  /// Whether Complete found the block uploaded but its owner could not
  /// store the file's metadata (its metadata store's disk full, say): the
  /// page stays dirty.
  bool IsMetadataRefused() const { return metadataRefused_; }
  uint64_t GetBytesSent() const { return bytesSent_; }
  /// The page's modification time when its block was sent; 0 before.
  uint64_t GetModTime() const { return modTime_; }
  /// The upload's future; null before Send.
  const FutureMessageRef& GetFuture() const { return future_; }

 private:
  bool Prepare();
  bool HasPageChanged() const;
  void RecordBackendVersion();
  void RemoveFlushingEntry();

  CacheBase* cache_;
  PageDescriptor page_;
  std::unique_ptr<PutRequest> putRequest_;
  std::chrono::system_clock::time_point startTime_;
  uint64_t bytesSent_ = 0;
  uint64_t modTime_ = 0;
  FileMetadataOperation metadataOperation_;
  BackendUpdateStatus status_ = BackendUpdateStatus::Failed;
  bool completed_ = false;
  bool failedByPrevious_ = false;
  bool metadataRefused_ = false;
  FutureMessageRef future_;
};

}  // namespace BlockStore
