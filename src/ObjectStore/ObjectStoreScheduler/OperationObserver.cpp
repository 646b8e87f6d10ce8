#include "ObjectStore/ObjectStoreScheduler/OperationObserver.h"

#include <chrono>

#include "Actors/PromiseMessage.h"

OperationObserver::OperationObserver(std::shared_ptr<ThresholdLogger> latencyLogger, OperationStats* stats)
    : latencyLogger_(std::move(latencyLogger)), stats_(stats) {}

OperationObserver::~OperationObserver() = default;

int64_t OperationObserver::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void OperationObserver::OnStarted(Message* message) {
  auto* query = dynamic_cast<QueryMessage*>(message);
  if (query == nullptr || query->GetPromise() == nullptr) {
    return;
  }
  running_.emplace_back(query->GetPromise()->GetFuture().get(), NowNs());
}

void OperationObserver::OnFinished(FutureMessage* future) {
  for (auto entry = running_.begin(); entry != running_.end(); ++entry) {
    if (entry->first == future) {
      const int64_t elapsedNs = NowNs() - entry->second;
      running_.erase(entry);
      Record(elapsedNs > 0 ? static_cast<uint64_t>(elapsedNs) / 1000 : 0);
      return;
    }
  }
  // A call failed while queued was never handed over: nothing to time.
}

void OperationObserver::Record(uint64_t elapsedUs) {
  const uint64_t elapsedMs = elapsedUs / 1000;
  if (latencyLogger_ != nullptr) {
    latencyLogger_->Update(static_cast<int64_t>(elapsedMs));
  }
  stats_->totalTimeUs += elapsedUs;
  stats_->latencies.Add(elapsedMs);
}
