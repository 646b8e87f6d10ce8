#include "BlockStore/DataCache/CacheUpdater.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/DataCache/BackendUpdateRequest.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/CacheSettings.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"

namespace BlockStore {

namespace {

constexpr uint32_t kWindowFactor = 10;
constexpr uint32_t kWindowFloor = 640;
constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;

}  // namespace

uint32_t ClampUpdateRequests(uint32_t value, uint32_t factor, uint32_t floor) {
  const uint64_t product = uint64_t{value} * factor;
  const uint64_t bound = std::max(value, floor);
  return static_cast<uint32_t>(std::min(product, bound));
}

CacheUpdater::CacheUpdater(CacheBase* cache)
    : cache_(cache),
      logger_(cache->GetLogger()),
      processMutex_(cache->GetCurrentActor()),
      flushAsked_(cache->GetCurrentActor(), false),
      chronologicalIterator_(DirtyPageSource{&cache->GetMapper(), &cache->GetFlushingPages()}),
      objectFlushManager_(DirtyPageSource{&cache->GetMapper(), &cache->GetFlushingPages()}),
      dirtyPages_({&objectFlushManager_, &chronologicalIterator_}) {}

CacheUpdater::~CacheUpdater() {
  try {
    DisableBackendWrites();
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger_, "Disabling cache backend writes failed: " << error.what());
  }
  // The requests report to the flush manager's listeners while it exists.
  requests_.clear();
}

void CacheUpdater::EnableBackendWrites(const CacheSettings& settings) {
  if (enabled_) {
    return;
  }
  chronologicalIterator_.SetMinAge(settings.uploadDelay * kNanosecondsPerMillisecond);
  rescheduleDelayMs_ = settings.scheduleUploadInterval;
  ORVIK_LOG_INFO(logger_, "Enabling cache backend writes. updateDelay="
                              << settings.uploadDelay << "ms, rescheduleDelay = " << settings.scheduleUploadInterval
                              << "ms");
  enabled_ = true;
  objectFlushManager_.Enable();
  dirtyPages_.Reset();
  ScheduleUpdates(false);
}

void CacheUpdater::DisableBackendWrites() {
  if (!enabled_) {
    return;
  }
  objectFlushManager_.Disable();
  enabled_ = false;
  ORVIK_LOG_INFO(logger_,
                 "Disabling cache backend writes. Waiting for " << activeWrites_.size() << " active writes...");
  // A running pass holds the mutex until its uploads have drained.
  processMutex_.Lock();
  processMutex_.Unlock();
}

void CacheUpdater::SetMaxUpdateRequests(uint32_t putLimit) {
  const uint32_t window = ClampUpdateRequests(putLimit, kWindowFactor, kWindowFloor);
  if (window == maxUpdateRequests_) {
    return;
  }
  if (maxUpdateRequests_ == 0) {
    ORVIK_LOG_INFO(logger_, "Cache updates resumed.");
    objectFlushManager_.Enable();
  } else if (window == 0) {
    objectFlushManager_.Disable();
    ORVIK_LOG_INFO(logger_, "Cache updates paused.");
  }
  maxUpdateRequests_ = window;
  ORVIK_LOG_DEBUG(logger_, "Max update requests = " << window);
}

void CacheUpdater::ScheduleUpdates(bool immediate) {
  if (!enabled_) {
    return;
  }
  // Taken first: an updater without a shared owner fails here with its
  // counters untouched.
  std::shared_ptr<CacheUpdater> self = shared_from_this();
  uint64_t delayMs = 0;
  if (immediate) {
    if (immediateScheduled_) {
      return;
    }
    immediateScheduled_ = true;
  } else {
    if (scheduledCalls_ > 0) {
      return;
    }
    delayMs = rescheduleDelayMs_;
  }
  DeferredUpdateHelper* helper = cache_->GetDeferredUpdateHelper();
  if (helper == nullptr) {
    // An owner without a timer runs no scheduled passes; only flushes write.
    immediateScheduled_ = false;
    return;
  }
  ++scheduledCalls_;
  helper->ScheduleProcessUpdates(delayMs, std::move(self));
}

void CacheUpdater::ScheduleUpdatesForPages() {
  if (!enabled_) {
    return;
  }
  pagesWanted_ = true;
  ScheduleUpdates(true);
}

void CacheUpdater::ProcessUpdates() { ProcessUpdatesImpl(false, nullptr); }

void CacheUpdater::ProcessUpdatesImpl(bool immediate, const uint64_t* maxModTime) {
  ORVIK_DEBUG_POINT("Cache.CacheUpdater.beginProcessUpdates");
  if (!enabled_) {
    --scheduledCalls_;
    immediateScheduled_ = false;
    return;
  }
  // Declared first, so it runs last: the mutex is released on every way out.
  MutexLock release(processMutex_);
  UpdatePassResult result = UpdatePassResult::Done;
  {
    // The counters settle however the pass ends, before the next pass is
    // asked for, so that it is not refused as still pending.
    struct Settle {
      CacheUpdater& updater;
      ~Settle() {
        --updater.scheduledCalls_;
        updater.immediateScheduled_ = false;
      }
    } settle{*this};
    chronologicalIterator_.SetImmediate(immediate || std::exchange(pagesWanted_, false));
    result = RunUpdates(maxModTime);
  }
  if (result == UpdatePassResult::Done) {
    return;
  }
  ScheduleUpdates(false);
  if (result == UpdatePassResult::DirtyDataLeft && immediate) {
    ORVIK_THROW(IoException("Cache failed to flush."), "dirtyBytes=" + std::to_string(GetDirtyBytes()));
  }
}

int64_t CacheUpdater::GetDirtyBytes() const { return cache_->GetMapper().GetDirtyBytes(); }

UpdatePassResult CacheUpdater::RunUpdates(const uint64_t* maxModTime) {
  // A wake-up that fired after the last pass had stopped listening is not
  // this pass's: what it asked for, this pass's first issue takes.
  if (wake_ != nullptr && wake_->IsReady()) {
    wake_ = nullptr;
  }
  flushAsked_.Reset();
  passRunning_ = true;
  roundEnded_ = false;
  struct Stop {
    CacheUpdater& updater;
    ~Stop() {
      updater.passRunning_ = false;
      updater.takenPages_.clear();
    }
  } stop{*this};
  bool limitReached = IssueUpdates(maxModTime) == UpdatePassResult::LimitReached;
  while (!activeWrites_.empty()) {
    const FutureMessageRef finished = AwaitNextCompletion();
    if (finished == nullptr) {
      // Without this the flush's pages would wait for the next upload in
      // flight to end: writers closing files at once would see their
      // uploads go one after the other.
      flushAsked_.Reset();
      if (IssueUpdates(maxModTime) == UpdatePassResult::LimitReached) {
        limitReached = true;
      }
      continue;
    }
    activeWrites_.remove(finished);
    const auto position = FindUpdate(finished);
    if (position == requests_.end()) {
      continue;
    }
    BackendUpdateRequest& request = **position;
    request.OnUploadFinished(finished);
    ++completedCount_;
    if (request.GetStatus() != BackendUpdateStatus::Succeeded || request.IsFailedByPrevious()) {
      FailLaterUpdates(position);
      if (!HasEarlierUpdate(position)) {
        RetireFrom(position);
      }
      limitReached = false;
      continue;
    }
    if (!HasEarlierUpdate(position)) {
      RetireFrom(position);
    }
    if (IssueUpdates(maxModTime) == UpdatePassResult::LimitReached) {
      limitReached = true;
    }
  }
  // A page the pass could not send is dirty data the pass leaves, whatever
  // limit it met besides.
  if (limitReached && !roundEnded_) {
    return UpdatePassResult::LimitReached;
  }
  return GetDirtyBytes() > 0 ? UpdatePassResult::DirtyDataLeft : UpdatePassResult::Done;
}

UpdatePassResult CacheUpdater::IssueUpdates(const uint64_t* maxModTime) {
  UpdatePassResult result = UpdatePassResult::Done;
  DirtyPageIterator* pages = &dirtyPages_;
  while (true) {
    if (roundEnded_) {
      return UpdatePassResult::DirtyDataLeft;
    }
    if (activeWrites_.size() >= maxUpdateRequests_ || !enabled_) {
      return result;
    }
    const PageDescriptor page = pages->Next();
    if (!page.HasPage()) {
      return result;
    }
    if (maxModTime != nullptr && page.modTime > *maxModTime) {
      // No request will report this page back: its object's flush must hear
      // of it here and meet the page again in a later pass, or it never
      // completes (its count stays up, and a pass that uploads the page
      // through the chronological order tells it nothing).
      ReportUnsentPage(page);
      objectFlushManager_.Reset();
      result = UpdatePassResult::LimitReached;
      if (page.listener == &objectFlushManager_) {
        // A flushed object written again after the limit says nothing of
        // the pages of other objects written before it: the chronological
        // order goes on, up to its own first page over the limit.
        pages = &chronologicalIterator_;
        continue;
      }
      return result;
    }
    const auto [taken, first] = takenPages_.try_emplace(page.pageId, page.modTime);
    if (!first && taken->second == page.modTime) {
      // The page is as this pass took it before: its upload failed, its
      // metadata could not be applied (the metadata store's disk is full,
      // say) or it could not be sent at all (a truncation holds it back).
      // The iterators would hand it out again and again, without end while
      // nothing changes; the round ends here instead, and the pass asked for
      // after the schedule interval tries again. Its object's flush hears of
      // the page, as of one left at a limit, and meets it in that pass.
      ReportUnsentPage(page);
      objectFlushManager_.Reset();
      roundEnded_ = true;
      return UpdatePassResult::DirtyDataLeft;
    }
    taken->second = page.modTime;
    auto request = std::make_unique<BackendUpdateRequest>(cache_, page);
    std::shared_ptr<Future<void>> future = request->Send();
    if (future == nullptr) {
      continue;
    }
    requests_.push_back(std::move(request));
    activeWrites_.push_back(std::move(future));
  }
}

FutureMessageRef CacheUpdater::AwaitNextCompletion() {
  // The first upload already finished in send order, else the first to
  // finish.
  std::vector<FutureMessageRef> pending(activeWrites_.begin(), activeWrites_.end());
  if (wake_ == nullptr) {
    wake_ = flushAsked_.MakeFuture();
  }
  // Last, so that a finished upload is taken first.
  pending.push_back(wake_);
  const FutureMessageRef next = AwaitAnyFuture(*cache_->GetCurrentActor(), pending);
  if (next == wake_) {
    wake_ = nullptr;
    return nullptr;
  }
  return next;
}

CacheUpdater::Requests::iterator CacheUpdater::FindUpdate(const FutureMessageRef& future) {
  return std::find_if(
      requests_.begin(), requests_.end(),
      [&future](const std::unique_ptr<BackendUpdateRequest>& request) { return request->GetFuture() == future; });
}

bool CacheUpdater::HasEarlierUpdate(Requests::const_iterator position) const {
  const INodeId& objectId = (*position)->GetObjectId();
  return std::any_of(requests_.cbegin(), position,
                     [&objectId](const std::unique_ptr<BackendUpdateRequest>& request) {
                       return request->GetObjectId() == objectId;
                     });
}

void CacheUpdater::FailLaterUpdates(Requests::iterator position) {
  dirtyPages_.Reset();
  const INodeId objectId = (*position)->GetObjectId();
  for (const std::unique_ptr<BackendUpdateRequest>& request : requests_) {
    request->MarkFailedByPrevious(objectId);
  }
}

void CacheUpdater::ReportOutcome(const BackendUpdateRequest& update) {
  if (update.GetStatus() == BackendUpdateStatus::Failed) {
    cache_->CountFailedBackendRequest();
  } else if (update.GetStatus() == BackendUpdateStatus::Succeeded && !update.IsFailedByPrevious()) {
    cache_->AddBackendBytesWritten(update.GetBytesSent());
  }
}

void CacheUpdater::RetireFrom(Requests::iterator position) {
  const INodeId objectId = (*position)->GetObjectId();
  for (auto request = position; request != requests_.end();) {
    if ((*request)->GetObjectId() != objectId) {
      ++request;
      continue;
    }
    if (!(*request)->IsCompleted()) {
      return;
    }
    ReportOutcome(**request);
    // The request leaves the list even when its completion throws.
    std::unique_ptr<BackendUpdateRequest> retired = std::move(*request);
    request = requests_.erase(request);
    --completedCount_;
    retired->Complete();
    if (retired->IsMetadataRefused()) {
      // The page stays dirty until its metadata can be stored: a flush of
      // its file that waited for it would wait while every pass uploads it
      // again. It fails, as a whole-cache flush does; the passes go on.
      objectFlushManager_.Fail(objectId);
    }
  }
}

void CacheUpdater::Flush() {
  if (!enabled_) {
    const int64_t dirtyBytes = GetDirtyBytes();
    if (dirtyBytes > 0) {
      // Nothing can be written while write-back is off: a flush that
      // returned would claim data uploaded that is only in dirty pages.
      ORVIK_THROW(InvalidStateException("Backend writes disabled"), "dirtyBytes=" + std::to_string(dirtyBytes));
    }
    return;
  }
  ++scheduledCalls_;
  const uint64_t limit = cache_->GetMapper().GetModTime();
  ProcessUpdatesImpl(true, &limit);
}

void CacheUpdater::FlushObject(const INodeId& objectId) { AwaitObjectFlush(objectId); }

void CacheUpdater::AwaitSentUploads(const INodeId& objectId) {
  constexpr int64_t kLookAgainMs = 5;
  const auto underWay = [this, &objectId] {
    return std::any_of(requests_.begin(), requests_.end(), [&objectId](const auto& request) {
      return request->GetObjectId() == objectId && request->GetFuture() != nullptr &&
             !request->GetFuture()->IsReady();
    });
  };
  while (underWay()) {
    cache_->GetCurrentActor()->AwaitDelay(kLookAgainMs);
  }
}

void CacheUpdater::AwaitObjectFlush(const INodeId& objectId) {
  ScheduleUpdates(true);
  if (passRunning_) {
    // The pass runs on only once this call has parked below, with its flush
    // registered.
    flushAsked_.Set();
  }
  DirtyPageIterator::Marker marker;
  for (const std::unique_ptr<BackendUpdateRequest>& request : requests_) {
    if (request->GetObjectId() == objectId && request->GetModTime() > marker.modTime) {
      marker = DirtyPageIterator::Marker{request->GetModTime(), request->GetPage().pageId};
    }
  }
  bool stored = false;
  try {
    stored = objectFlushManager_.AwaitFlush(objectId, marker);
  } catch (const IoException& e) {
    // The flush failed, not the write: the pages stay dirty in the cache and
    // the write-back sends them as soon as it may upload again. A caller
    // told only of the failure would take the data for lost.
    const bool storeGone = maxUpdateRequests_ == 0;
    ORVIK_THROW(
        IoException(std::string(GetOriginalExceptionMessage(e)) + ": " +
                    (storeGone ? "the object store is not accessible" : "uploads are switched off") +
                    ". The written data is kept in the local cache and is uploaded once " +
                    (storeGone ? "the object store is accessible again." : "uploads are switched on again.")),
        objectId.ToString());
  }
  if (!stored) {
    ORVIK_THROW(IoException("Cache failed to flush."), "dirtyBytes=" + std::to_string(GetDirtyBytes()));
  }
}

}  // namespace BlockStore
