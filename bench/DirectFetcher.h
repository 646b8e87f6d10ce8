// The baseline of the preload benchmarks: the data cache fetching a list of
// block requests itself, as many in flight as the preload manager allows,
// sent at the preload's priority from an actor of the same system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "BlockStore/Common/BlockRequests.h"
#include "CallableTestSupport.h"

namespace bench_support {

/// Fetches a list of block requests through the data cache, a bounded number
/// in flight, from inside its own call.
class DirectFetcher final : public CallableActor<callable_test::Runner> {
 public:
  static constexpr uint32_t kInFlight = 64;
  static constexpr MessagePriority kPriority = -5;

  void Run(std::function<void()> work) override { work(); }

  /// Returns once every request has answered; the number that failed.
  uint64_t FetchAll(const ActorRef& dataCache, const std::vector<BlockStore::GetRequest>& requests) {
    ActorEvent progress(this, false);
    uint32_t inFlight = 0;
    uint64_t failed = 0;
    size_t next = 0;
    std::vector<FutureMessageRef> futures;
    std::vector<std::shared_ptr<BlockStore::GetRequest>> held;
    futures.reserve(requests.size());
    held.reserve(requests.size());
    while (next < requests.size() || inFlight != 0) {
      while (next < requests.size() && inFlight < kInFlight) {
        held.push_back(std::make_shared<BlockStore::GetRequest>(requests[next++]));
        FutureMessageRef future =
            MakeQueryCall(*this, kPriority, dataCache, &BlockStore::BlockStoreBase::Get, held.back().get());
        inFlight += 1;
        future->Then([&](FutureMessage* done) {
          failed += done->HasException() ? 1 : 0;
          done->SetConsumed();
          inFlight -= 1;
          progress.Set();
        });
        futures.push_back(std::move(future));
      }
      progress.Reset();
      if (inFlight != 0) {
        progress.Await();
      }
    }
    return failed;
  }
};

}  // namespace bench_support
