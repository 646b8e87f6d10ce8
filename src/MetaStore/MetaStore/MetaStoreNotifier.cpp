#include "MetaStore/MetaStore/MetaStoreNotifier.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/MetaStoreUpdates.h"

namespace {

// Unboxes and copies each update once; every observer shares the copies.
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
    transaction.push_back(std::move(remote));
  }
  return transaction;
}

bool RemoveEntry(std::vector<MetaStoreObserverEntry>& entries, uint32_t id) {
  auto found = std::find_if(entries.begin(), entries.end(),
                            [id](const MetaStoreObserverEntry& entry) { return entry.id == id; });
  if (found == entries.end()) {
    return false;
  }
  entries.erase(found);
  return true;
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

void MetaStoreNotifier::Deliver(const MetaStoreObserverEntry& entry,
                                const MetaStoreObserver::MetaStoreTransaction& updates, uint64_t* messages) {
  // Kept alive while the filter runs, whatever the filter does.
  const ActorRef observer = entry.observer;
  MetaStoreObserver::MetaStoreTransaction kept;
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : updates) {
    if (entry.filter(update->key)) {
      kept.push_back(update);
    }
  }
  if (kept.empty()) {
    return;
  }
  ResumableActor* caller = CurrentActor();
  static_cast<void>(MakeQueryCall(*caller, 0, observer, &MetaStoreObserver::OnRemoteUpdates, std::move(kept)));
  ++*messages;
}

std::pair<uint64_t, uint64_t> MetaStoreNotifier::GetNotificationCounts() const {
  return {cachedKeysMessages_, allKeysMessages_};
}

uint32_t MetaStoreNotifier::RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) {
  const uint32_t id = nextId_++;
  MetaStoreObserverEntry entry{id, filter, std::move(observer)};
  if (scope == Scope::AllKeys) {
    allKeysObservers_.push_back(std::move(entry));
  } else {
    cachedKeysObservers_.push_back(std::move(entry));
  }
  return id;
}

void MetaStoreNotifier::DeregisterObserver(uint32_t id) {
  if (!RemoveEntry(allKeysObservers_, id) && !RemoveEntry(cachedKeysObservers_, id)) {
    ORVIK_THROW(InvalidArgumentException("Invalid registration id"), id);
  }
}
