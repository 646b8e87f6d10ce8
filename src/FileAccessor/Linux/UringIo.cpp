#include "FileAccessor/Linux/UringIo.h"

#include <liburing.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/Dispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileAccessor/Linux/CompletionWait.h"
#include "FileAccessor/Unix/IoErrors.h"

struct UringIoProcessor::Ring {
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (ready) {
      ::io_uring_queue_exit(&ring);
    }
  }
  io_uring ring{};
  bool ready = false;
};

std::shared_ptr<UringIoProcessor> UringIoProcessor::TryMake() {
  ActorSystem* system = CurrentActor()->GetActorSystem();
  if (system == nullptr) {
    ORVIK_THROW(InvalidStateException("The asynchronous file accessor needs an actor system"));
  }
  auto ring = std::make_shared<Ring>();
  if (::io_uring_queue_init(kEntries, &ring->ring, 0) != 0) {
    return nullptr;
  }
  ring->ready = true;
  return std::shared_ptr<UringIoProcessor>(new UringIoProcessor(*system, std::move(ring)));
}

UringIoProcessor::UringIoProcessor(ActorSystem& system, std::shared_ptr<Ring> ring)
    : system_(&system), ring_(std::move(ring)), drained_(false) {}

UringIoProcessor::~UringIoProcessor() {
  if (broken_ != nullptr || !inFlight_.empty() || !abandoned_.empty()) {
    // The kernel may still hold these requests: their records, and the ring
    // it writes their completions into, are left to the process.
    new std::unordered_map<const AsyncIo*, std::shared_ptr<AsyncIo>>(std::move(inFlight_));
    new std::unordered_map<const AsyncIo*, std::shared_ptr<AsyncIo>>(std::move(abandoned_));
    new std::shared_ptr<Ring>(std::move(ring_));
  }
}

void UringIoProcessor::Start() { accepting_ = true; }

void UringIoProcessor::Stop() {
  accepting_ = false;
  drained_.Reset();
  IssuePending();
  drained_.Await();
  AwaitPageCacheWrites();
}

void UringIoProcessor::Submit(std::shared_ptr<AsyncIo> io) {
  if (!accepting_) {
    io->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Cannot accept more IOs")));
    return;
  }
  if (broken_ != nullptr) {
    io->SetException(broken_);
    return;
  }
  // Only with nothing ahead of it, so that no request overtakes another.
  if (pageCacheReads_ && queue_.empty() && inFlight_.empty() && WritesIdle() && TryReadFromPageCache(*io)) {
    return;
  }
  if (TryWriteToPageCache(io)) {
    return;
  }
  queue_.push_back(std::move(io));
  IssuePending();
}

void UringIoProcessor::IssuePending() {
  // Completions handled here free room in the ring for queued requests; the
  // ring is filled again until a pass completes nothing, since a wait is
  // started only for requests in flight and would leave the queue stranded.
  bool completedSome = true;
  while (completedSome) {
    if (broken_ == nullptr) {
      PlaceQueued();
      HandToKernel();
    }
    completedSome = pendingWait_ == nullptr && CompleteFinished() > 0 && broken_ == nullptr && !queue_.empty();
  }
  if (broken_ != nullptr) {
    while (!queue_.empty()) {
      std::shared_ptr<AsyncIo> io = std::move(queue_.front());
      queue_.pop_front();
      io->SetException(broken_);
    }
  }
  if (!accepting_ && IsDrained()) {
    drained_.Set();
  }
  AwaitCompletions();
}

void UringIoProcessor::PlaceQueued() {
  io_uring* ring = &ring_->ring;
  while (!queue_.empty() && inFlight_.size() + abandoned_.size() < kEntries) {
    std::shared_ptr<AsyncIo> io = queue_.front();
    if (!io->AcceptOperation()) {
      queue_.pop_front();
      continue;
    }
    io_uring_sqe* entry = ::io_uring_get_sqe(ring);
    if (entry == nullptr) {
      break;
    }
    if (io->IsVectored()) {
      const std::vector<iovec>& pieces = io->Pieces();
      if (io->Operation() == AsyncIo::kRead) {
        ::io_uring_prep_readv(entry, io->Descriptor(), pieces.data(), static_cast<unsigned>(pieces.size()),
                              io->Offset());
      } else {
        ::io_uring_prep_writev(entry, io->Descriptor(), pieces.data(), static_cast<unsigned>(pieces.size()),
                               io->Offset());
      }
    } else if (io->Operation() == AsyncIo::kRead) {
      ::io_uring_prep_read(entry, io->Descriptor(), io->Data(), static_cast<unsigned>(io->Length()), io->Offset());
    } else {
      ::io_uring_prep_write(entry, io->Descriptor(), io->Data(), static_cast<unsigned>(io->Length()), io->Offset());
    }
    ::io_uring_sqe_set_data(entry, io.get());
    if (inOrder_) {
      ::io_uring_sqe_set_flags(entry, IOSQE_IO_DRAIN);
    }
    queue_.pop_front();
    inFlight_.emplace(io.get(), std::move(io));
  }
}

bool UringIoProcessor::HandToKernel() {
  io_uring* ring = &ring_->ring;
  while (::io_uring_sq_ready(ring) > 0) {
    const int result = ::io_uring_submit(ring);
    if (result > 0) {
      continue;
    }
    if (result == -EINTR) {
      continue;
    }
    if (result == 0 || result == -EAGAIN || result == -EBUSY) {
      return false;
    }
    broken_ = HandleIoError("Failed to issue IO to kernel. ", -result);
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), ExceptionToString(broken_, "", ExceptionDetails::Level::Original));
    // The requests stay in the ring (the kernel may still take them), so
    // their records stay too; their callers learn of the failure now.
    for (auto& [address, io] : inFlight_) {
      io->SetException(broken_);
    }
    return false;
  }
  return true;
}

std::size_t UringIoProcessor::CompleteFinished() {
  io_uring* ring = &ring_->ring;
  // Collected first: completing a request may free its record.
  std::vector<std::pair<const AsyncIo*, int32_t>> finished;
  unsigned head;
  io_uring_cqe* completion;
  io_uring_for_each_cqe(ring, head, completion) {
    finished.emplace_back(static_cast<const AsyncIo*>(::io_uring_cqe_get_data(completion)), completion->res);
  }
  ::io_uring_cq_advance(ring, static_cast<unsigned>(finished.size()));
  for (const auto& [address, result] : finished) {
    if (address == nullptr) {
      continue;  // a cancellation's own completion
    }
    if (abandoned_.erase(address) > 0) {
      continue;
    }
    auto it = inFlight_.find(address);
    if (it == inFlight_.end()) {
      continue;
    }
    const std::shared_ptr<AsyncIo> io = std::move(it->second);
    inFlight_.erase(it);
    if (broken_ == nullptr) {
      io->Finish(result);
    }
  }
  return finished.size();
}

bool UringIoProcessor::IsDrained() const {
  if (broken_ != nullptr) {
    // What the kernel never took will not complete: nothing more to wait for.
    return queue_.empty();
  }
  return queue_.empty() && inFlight_.empty() && abandoned_.empty();
}

void UringIoProcessor::AwaitCompletions() {
  if (pendingWait_ != nullptr || broken_ != nullptr) {
    return;
  }
  if (::io_uring_sq_ready(&ring_->ring) > 0) {
    // The kernel could not take some requests, and perhaps none is running
    // whose completion would end a wait: hand them again after a pause.
    PostWait(FileAccessorInternal::PauseBeforeReissue);
    return;
  }
  if (inFlight_.empty() && abandoned_.empty()) {
    return;
  }
  // The wait holds the ring, not the processor: the processor goes on the
  // owner, whichever thread ends the wait.
  // A failed wait fails the requests in flight (see FailInFlight).
  PostWait([ring = ring_] {
    FileAccessorInternal::AwaitCompletion([&ring] {
      io_uring_cqe* completion = nullptr;
      return -::io_uring_wait_cqe(&ring->ring, &completion);
    });
  });
}

void UringIoProcessor::PostWait(std::function<void()> wait) {
  std::shared_ptr<Future<void>> future = PostAsyncFunction<void>(*system_, std::move(wait));
  pendingWait_ = future;
  future->Then([self = shared_from_this()](FutureMessage* done) { self->OnWaitCompleted(*done); });
}

void UringIoProcessor::OnWaitCompleted(FutureMessage& wait) {
  std::exception_ptr failure;
  if (wait.HasException()) {
    failure = wait.GetException();
    wait.SetConsumed();
  }
  pendingWait_ = nullptr;
  CompleteFinished();
  if (failure != nullptr) {
    FailInFlight(failure);
  }
  IssuePending();
}

void UringIoProcessor::FailInFlight(const std::exception_ptr& failure) {
  if (inFlight_.empty()) {
    return;
  }
  for (auto& [address, io] : inFlight_) {
    io->SetException(failure);
    abandoned_.emplace(address, std::move(io));
  }
  inFlight_.clear();
  io_uring_sqe* entry = ::io_uring_get_sqe(&ring_->ring);
  if (entry != nullptr) {
    ::io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
    ::io_uring_sqe_set_data(entry, nullptr);
  }
}
