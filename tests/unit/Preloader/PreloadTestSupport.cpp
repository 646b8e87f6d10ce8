/*
 * Drives one preloader from Start to its end and serves as its controller. RunPreloader grants
 * IssueIo turns up to the bound on requests in flight, then sleeps on progress_ until an answer
 * arrives. The controller methods count each request in outstanding_, record it in report_, and
 * either send it to an actor or queue a planned failure in heldFailures_. Sent requests are
 * answered from their futures, which end in Completed; held failures are answered by the loop
 * itself. A run drains outstanding_ to zero before it returns, which the next run relies on, since
 * nothing resets that count.
 */
#include "PreloadTestSupport.h"

#include <exception>

#include "Common/ExceptionWrapper.h"

namespace PreloadTest {

namespace {

constexpr MessagePriority kPreloadPriority = -5;

// An exception_ptr can be read only by rethrowing it. The pointer must not be null, so the caller
// checks HasException first.
std::string TextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

RunReport PreloadDriver::RunPreloader(const Make& make, PreloadType type, const TreeEntry& root,
                                      const Options& options) {
  report_ = RunReport();
  failures_ = options.failures;
  rangeFailures_ = options.rangeFailures;
  heldFailures_.clear();
  progress_ = std::make_unique<ActorEvent>(this, false);
  SecureString key;
  ActorRef fileSystem = fileSystem_;
  const Preloader::Params params(this, std::move(fileSystem), logger_, type,
                                 PreloadEntry{root.entry, root.path, SecureString()}, key);
  std::unique_ptr<Preloader> preloader = make(params);
  {
    // The iterator is chosen by the process's format as the walk starts.
    KvHelpersTest::KelsumScope format(options.format);
    preloader->Start();
  }
  if (options.started) {
    options.started(*preloader);
  }
  while (preloader->IsActive()) {
    while (outstanding_ < options.maxOutstanding && preloader->IsActive() && preloader->IssueIo()) {
      const uint64_t sent =
          report_.fetches.size() + report_.unpins.size() + report_.pinRequests + report_.unpinRequests;
      // The check follows the turn, so a limit of 40 ends the run at the 41st request at the
      // earliest. Requests with planned failures count too.
      if (sent > options.requestLimit) {
        report_.runaway = true;
        break;
      }
    }
    if (report_.runaway) {
      preloader->Abort();
      break;
    }
    // Held failures have no future to set progress_, so awaiting while only they are outstanding
    // would never end. They are answered first, and the loop then offers new turns.
    if (DeliverHeldFailures()) {
      if (options.failed) {
        options.failed(*preloader);
      }
      continue;
    }
    if (!preloader->IsActive()) {
      break;
    }
    if (outstanding_ == 0) {
      // Nothing in flight will ever give the preloader another turn.
      report_.stuck = true;
      break;
    }
    // Answers that came earlier are already reflected in outstanding_, so clearing their signal
    // loses nothing.
    progress_->Reset();
    progress_->Await();
  }
  // Whatever is still in flight answers before the preloader goes.
  while (outstanding_ != 0) {
    if (DeliverHeldFailures()) {
      continue;
    }
    progress_->Reset();
    progress_->Await();
  }
  // Read after the drain, so that late answers are included in the totals.
  report_.info = preloader->GetInfo();
  if (options.ended) {
    options.ended(*preloader);
  }
  futures_.clear();
  preloader.reset();
  return report_;
}

bool PreloadDriver::DeliverHeldFailures() {
  if (heldFailures_.empty()) {
    return false;
  }
  // A callback may queue another failure while it runs. Swapping the queue out keeps the iteration
  // valid and leaves the new one for the next call.
  std::deque<std::function<void()>> held;
  held.swap(heldFailures_);
  for (auto& fail : held) {
    fail();
  }
  return true;
}

bool PreloadDriver::HoldRangeFailure(const DoneCallback& onFailure) {
  if (rangeFailures_ == 0) {
    return false;
  }
  // Pins and unpins draw on this one counter. The callback is captured by copy because it runs
  // after the caller has returned.
  rangeFailures_ -= 1;
  heldFailures_.push_back([this, onFailure] {
    outstanding_ -= 1;
    onFailure();
  });
  return true;
}

void PreloadDriver::Completed() {
  outstanding_ -= 1;
  progress_->Set();
}

void PreloadDriver::FetchAsync(const std::shared_ptr<BlockStore::GetRequest>& request, RequestCallback onSuccess,
                               RequestCallback onFailure) {
  outstanding_ += 1;
  report_.fetches.push_back(
      SentRequest{request->id.objectId, request->interval.first, request->interval.end, request->flags});
  auto planned = failures_.find({request->id.objectId, request->interval.first});
  // With 4 planned failures the first four requests are held and the fifth goes to the cache.
  if (planned != failures_.end() && planned->second != 0) {
    planned->second -= 1;
    heldFailures_.push_back([this, request, onFailure] {
      outstanding_ -= 1;
      onFailure(request);
    });
    return;
  }
  FutureMessageRef future =
      MakeQueryCall(*this, kPreloadPriority, dataCache_, &BlockStore::BlockStoreBase::Get, request.get());
  futures_.push_back(future);
  // The call was given a raw pointer, so the captured shared_ptr keeps the request alive until the
  // answer.
  future->Then([this, request, onSuccess, onFailure](FutureMessage* done) {
    const bool failed = done->HasException();
    if (failed) {
      report_.fetchErrors.push_back(TextOf(done->GetException()));
    }
    done->SetConsumed();
    // A pin the cache could not keep is a failure of the pin.
    const bool unpinned = (request->flags & BlockStore::GetRequest::kPin) != 0 && !request->pinned;
    if (failed || unpinned) {
      onFailure(request);
    } else {
      onSuccess(request);
    }
    Completed();
  });
}

void PreloadDriver::OnPreloaderFinished(Preloader* /*preloader*/) {
  report_.finishedNotices += 1;
  // The notice changes no count, but it must wake the loop so that it sees the preloader is no
  // longer active.
  if (progress_) {
    progress_->Set();
  }
}

void PreloadDriver::UnpinAsync(const FileId& id, DoneCallback onDone) {
  outstanding_ += 1;
  report_.unpins.push_back(id);
  FutureMessageRef future = MakeQueryCall(*this, kPreloadPriority, dataCache_, &BlockStore::CacheControl::Unpin, id);
  futures_.push_back(future);
  future->Then([this, onDone](FutureMessage* done) {
    done->SetConsumed();
    // There is no failure callback here, so onDone runs however the call ended.
    onDone();
    Completed();
  });
}

void PreloadDriver::PinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess,
                              DoneCallback onFailure) {
  outstanding_ += 1;
  report_.pinRequests += 1;
  report_.rangeRequests.push_back(ranges.empty() ? std::string() : ranges.front().ToString());
  if (HoldRangeFailure(onFailure)) {
    return;
  }
  FutureMessageRef future = MakeQueryCall(*this, kPreloadPriority, fileSystem_, &MetaStoreCacheControl::PinRanges,
                                          ranges, MetaStorePinType::SoftPin);
  futures_.push_back(future);
  future->Then([this, onSuccess, onFailure](FutureMessage* done) {
    const bool failed = done->HasException();
    done->SetConsumed();
    failed ? onFailure() : onSuccess();
    Completed();
  });
}

void PreloadDriver::UnpinRanges(const std::vector<TupleRange>& ranges, DoneCallback onSuccess,
                                DoneCallback onFailure) {
  outstanding_ += 1;
  report_.unpinRequests += 1;
  report_.rangeRequests.push_back(ranges.empty() ? std::string() : ranges.front().ToString());
  if (HoldRangeFailure(onFailure)) {
    return;
  }
  FutureMessageRef future =
      MakeQueryCall(*this, kPreloadPriority, fileSystem_, &MetaStoreCacheControl::UnpinRanges, ranges);
  futures_.push_back(future);
  future->Then([this, onSuccess, onFailure](FutureMessage* done) {
    const bool failed = done->HasException();
    done->SetConsumed();
    failed ? onFailure() : onSuccess();
    Completed();
  });
}

}  // namespace PreloadTest
