#include "MetaStore/MetaStore/MetaStoreNotifier.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/MetaStoreUpdates.h"

namespace {

// Unboxes and copies each update once; every observer shares the copies,
// each reading them on its own thread while the next observers' filters
// still read them here. A tuple counts its elements on its first Size() and
// keeps the count in itself, so each count is taken here, before the copies
// are shared: after that, every reader only reads.
MetaStoreObserver::MetaStoreTransaction ToTransaction(const MetaStoreNotifierBase::UpdateList& updates) {
  MetaStoreObserver::MetaStoreTransaction transaction;
  transaction.reserve(updates.size());
  for (const std::shared_ptr<MetaStoreUpdate>& update : updates) {
    auto remote = std::make_shared<MetaStoreRemoteUpdate>();
    remote->operation = update->GetOperation();
    remote->key = Tuple(update->GetKey().Unbox());
    if (update->IsPut()) {
      remote->value = Tuple(update->GetValue().Unbox());
    }
    if (const std::optional<BoxedValue>& previous = update->GetPreviousValue()) {
      remote->previousValue = Tuple(previous->Unbox());
      remote->previousState = previous->GetFourthElementByte();
    }
    remote->key.Size();
    for (const std::optional<Tuple>* tuple : {&remote->value, &remote->previousValue}) {
      if (tuple->has_value()) {
        (*tuple)->Size();
      }
    }
    transaction.push_back(std::move(remote));
  }
  return transaction;
}

// The registration taken out of `entries`; null when it is not there.
std::shared_ptr<MetaStoreObserverOutbox> RemoveEntry(std::vector<MetaStoreObserverEntry>& entries, uint32_t id) {
  auto found = std::find_if(entries.begin(), entries.end(),
                            [id](const MetaStoreObserverEntry& entry) { return entry.id == id; });
  if (found == entries.end()) {
    return nullptr;
  }
  std::shared_ptr<MetaStoreObserverOutbox> outbox = found->outbox;
  entries.erase(found);
  return outbox;
}

}  // namespace

void MetaStoreNotifier::NotifyRemoteUpdates(const UpdateList& allKeys, const UpdateList& cachedKeys) {
  const MetaStoreObserver::MetaStoreTransaction allKeysUpdates = ToTransaction(allKeys);
  const MetaStoreObserver::MetaStoreTransaction cachedKeysUpdates = ToTransaction(cachedKeys);
  for (const MetaStoreObserverEntry& entry : allKeysObservers_) {
    Deliver(entry, allKeysUpdates, &allKeysMessages_);
  }
  if (!cachedKeys.empty()) {
    for (const MetaStoreObserverEntry& entry : cachedKeysObservers_) {
      Deliver(entry, cachedKeysUpdates, &cachedKeysMessages_);
    }
  }
}

MetaStoreNotifier::MetaStoreNotifier(std::chrono::milliseconds deliveryBound)
    : logger_("MetaStore.Notifier"), deliveryBound_(deliveryBound), deliveries_(std::make_shared<Deliveries>()) {}

MetaStoreNotifier::~MetaStoreNotifier() {
  deliveries_->alive = false;
  for (std::vector<MetaStoreObserverEntry>* entries : {&allKeysObservers_, &cachedKeysObservers_}) {
    for (MetaStoreObserverEntry& entry : *entries) {
      Discard(*entry.outbox);
    }
  }
  deliveries_->delivered.NotifyAll();
}

void MetaStoreNotifier::Deliver(const MetaStoreObserverEntry& entry,
                                const MetaStoreObserver::MetaStoreTransaction& updates, uint64_t* messages) {
  // Kept alive while the filter runs, whatever the filter does.
  const std::shared_ptr<MetaStoreObserverOutbox> outbox = entry.outbox;
  MetaStoreObserver::MetaStoreTransaction kept;
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (entry.filter(update->key)) {
      kept.push_back(update);
    }
  }
  if (kept.empty()) {
    return;
  }
  // Checked before the message is queued, as a direct send would be; the
  // answers, which send the queued ones, come back to this actor.
  outbox->owner = CurrentActor();
  ++*messages;
  if (outbox->unanswered < kMaxUnanswered) {
    Send(deliveries_, outbox, std::move(kept));
    outbox->progress->meant.fetch_add(1, std::memory_order_release);
    return;
  }
  outbox->progress->meant.fetch_add(1, std::memory_order_release);
  MetaStoreDeliveryStats& stats = deliveries_->stats;
  stats.waitingUpdates += kept.size();
  stats.waitingHighWater = std::max(stats.waitingHighWater, stats.waitingUpdates);
  outbox->waiting.push_back(std::move(kept));
}

void MetaStoreNotifier::Send(const std::shared_ptr<Deliveries>& deliveries,
                             const std::shared_ptr<MetaStoreObserverOutbox>& outbox,
                             MetaStoreObserver::MetaStoreTransaction updates) {
  ResumableActor* caller = outbox->owner;
  // The answer is not read: a failure is logged when the future goes.
  const std::shared_ptr<Future<void>> answer =
      MakeQueryCall(*caller, 0, outbox->observer, &MetaStoreObserver::OnRemoteUpdates, std::move(updates));
  ++outbox->unanswered;
  answer->Then([deliveries, outbox](FutureMessage* /*done*/) { OnAnswer(deliveries, outbox); });
}

void MetaStoreNotifier::OnAnswer(const std::shared_ptr<Deliveries>& deliveries,
                                 const std::shared_ptr<MetaStoreObserverOutbox>& outbox) {
  --outbox->unanswered;
  if (!deliveries->alive || outbox->removed || outbox->waiting.empty()) {
    return;
  }
  MetaStoreObserver::MetaStoreTransaction next = std::move(outbox->waiting.front());
  outbox->waiting.pop_front();
  ++deliveries->handedOn;
  deliveries->stats.waitingUpdates -= std::min<uint64_t>(deliveries->stats.waitingUpdates, next.size());
  try {
    Send(deliveries, outbox, std::move(next));
  } catch (...) {
    // The observer is gone or can no longer be told: what waits for it
    // would never leave.
    for (const MetaStoreObserver::MetaStoreTransaction& left : outbox->waiting) {
      deliveries->stats.waitingUpdates -= std::min<uint64_t>(deliveries->stats.waitingUpdates, left.size());
    }
    outbox->progress->meant.fetch_sub(outbox->waiting.size() + 1, std::memory_order_release);
    outbox->waiting.clear();
  }
  if (deliveries->stats.waitingUpdates == 0) {
    deliveries->delivered.NotifyAll();
  }
}

void MetaStoreNotifier::Discard(MetaStoreObserverOutbox& outbox) {
  for (const MetaStoreObserver::MetaStoreTransaction& left : outbox.waiting) {
    deliveries_->stats.waitingUpdates -= std::min<uint64_t>(deliveries_->stats.waitingUpdates, left.size());
  }
  outbox.progress->meant.fetch_sub(outbox.waiting.size(), std::memory_order_release);
  outbox.waiting.clear();
  outbox.removed = true;
  // The registration held the only reference that keeps the observer
  // alive for the notifier's sake.
  outbox.observer.reset();
}

void MetaStoreNotifier::AwaitDelivered() {
  const std::shared_ptr<Deliveries> deliveries = deliveries_;
  // Bounded from the last message an answer let go, not from the start: an
  // observer that works through a long backlog on a loaded machine answers
  // slowly but steadily, and only one that lets nothing go for a whole bound
  // holds the cycle no longer.
  auto end = std::chrono::steady_clock::now() + deliveryBound_;
  uint64_t handedOn = deliveries->handedOn;
  while (deliveries->alive && deliveries->stats.waitingUpdates > 0) {
    ++deliveries->stats.heldBack;
    ORVIK_DEBUG_POINT("MetaStore.AwaitDelivered");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() > 0 && deliveries->delivered.WaitWithin(left.count())) {
      continue;
    }
    if (deliveries->handedOn == handedOn) {
      break;
    }
    handedOn = deliveries->handedOn;
    end = std::chrono::steady_clock::now() + deliveryBound_;
  }
  // Gone meanwhile: the notifier's owner is tearing down, nothing waits.
  if (deliveries->alive && deliveries->stats.waitingUpdates > 0) {
    FailUndelivered();
  }
}

void MetaStoreNotifier::FailUndelivered() const {
  std::string holders;
  for (const std::vector<MetaStoreObserverEntry>* entries : {&allKeysObservers_, &cachedKeysObservers_}) {
    for (const MetaStoreObserverEntry& entry : *entries) {
      const MetaStoreObserverOutbox& outbox = *entry.outbox;
      if (outbox.waiting.empty()) {
        continue;
      }
      uint64_t updates = 0;
      for (const MetaStoreObserver::MetaStoreTransaction& message : outbox.waiting) {
        updates += message.size();
      }
      const std::string name = outbox.observer != nullptr ? outbox.observer->GetUri() : std::string("?");
      ORVIK_LOG_WARNING(logger_, "Observer " << name << " (registration " << entry.id << ") has not answered "
                                             << outbox.unanswered << " messages for " << deliveryBound_.count()
                                             << " ms; " << updates << " remote updates wait for it");
      holders += (holders.empty() ? "" : ", ") + name;
    }
  }
  ORVIK_THROW(TimeoutException("Remote updates were not handed to their observers within " +
                               std::to_string(deliveryBound_.count()) + " ms: " + holders));
}

MetaStoreDeliveryStats MetaStoreNotifier::GetDeliveryStats() const { return deliveries_->stats; }

std::pair<uint64_t, uint64_t> MetaStoreNotifier::GetNotificationCounts() const {
  return {cachedKeysMessages_, allKeysMessages_};
}

uint32_t MetaStoreNotifier::RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) {
  const uint32_t id = nextId_++;
  auto outbox = std::make_shared<MetaStoreObserverOutbox>();
  outbox->observer = observer;
  MetaStoreObserverEntry entry{id, filter, std::move(observer), std::move(outbox)};
  if (scope == Scope::AllKeys) {
    allKeysObservers_.push_back(std::move(entry));
  } else {
    cachedKeysObservers_.push_back(std::move(entry));
  }
  return id;
}

std::shared_ptr<const MetaStoreObserverProgress> MetaStoreNotifier::GetObserverProgress(uint32_t id) {
  for (const std::vector<MetaStoreObserverEntry>* entries : {&allKeysObservers_, &cachedKeysObservers_}) {
    for (const MetaStoreObserverEntry& entry : *entries) {
      if (entry.id == id) {
        return entry.outbox->progress;
      }
    }
  }
  return nullptr;
}

void MetaStoreNotifier::DeregisterObserver(uint32_t id) {
  std::shared_ptr<MetaStoreObserverOutbox> outbox = RemoveEntry(allKeysObservers_, id);
  if (outbox == nullptr) {
    outbox = RemoveEntry(cachedKeysObservers_, id);
  }
  if (outbox == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Invalid registration id"), id);
  }
  Discard(*outbox);
  if (deliveries_->stats.waitingUpdates == 0) {
    deliveries_->delivered.NotifyAll();
  }
}
