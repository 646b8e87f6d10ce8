#include "MetaStore/Common/ConflictResolver.h"

#include <utility>

namespace {

bool SameKey(const ConstTuple& a, const ConstTuple& b) { return ConstTuple::Compare(a, b, true) == 0; }

KeyValueUpdate WithNilVersion(const KeyValueUpdate& update) {
  KeyValueUpdate copy = update;
  copy.version = Version::Nil;
  return copy;
}

}  // namespace

bool ConflictResolver::IsConflictKey(const ConstTuple& key) const {
  for (const auto& [ours, theirs] : conflicts_) {
    if (SameKey(key, theirs.key) || SameKey(key, ours.key)) {
      return true;
    }
  }
  return false;
}

TransactionUpdates ConflictResolver::Select(const TransactionUpdates& updates, bool all) const {
  if (all) {
    return updates;
  }
  TransactionUpdates selected;
  for (const KeyValueUpdate& update : updates) {
    if (!IsConflictKey(update.key)) {
      selected.push_back(update);
    }
  }
  return selected;
}

TransactionUpdates ConflictResolver::GetOurUpdates(bool all) const { return Select(ourUpdates_, all); }

TransactionUpdates ConflictResolver::GetTheirUpdates(bool all) const { return Select(theirUpdates_, all); }

void ConflictResolver::SetConflicts(TransactionConflicts&& conflicts) noexcept {
  conflicts_ = std::move(conflicts);
  conflicts.clear();
}

void ConflictResolver::SetTheirUpdates(TransactionUpdates&& updates) noexcept {
  theirUpdates_ = std::move(updates);
  updates.clear();
}

void ConflictResolver::SetOurUpdates(TransactionUpdates&& updates) noexcept {
  ourUpdates_ = std::move(updates);
  updates.clear();
}

DefaultConflictResolver::DefaultConflictResolver(const std::string& loggerName) : Logger(loggerName) {}

std::vector<TransactionUpdates> DefaultConflictResolver::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  TransactionUpdates batch;
  for (const KeyValueUpdate& update : conflicts.GetTheirUpdates(false)) {
    batch.push_back(WithNilVersion(update));
  }
  // A deletion on our side always survives; otherwise their side wins.
  for (const auto& [ours, theirs] : conflicts.GetConflicts()) {
    batch.push_back(WithNilVersion(ours.operation == KeyStoreOperation::Delete ? ours : theirs));
  }
  std::vector<TransactionUpdates> batches;
  batches.push_back(std::move(batch));
  return batches;
}
