#include "KeyStore/V3/KeyStoreSynchronizer/PrioritySpacesConflicts.h"

#include <algorithm>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace V3 {

PrioritySpacesConflicts::PrioritySpacesConflicts(std::vector<uint8_t> prioritySpaces)
    : Logger("Conflicts.PrioritySpaces"), prioritySpaces_(std::move(prioritySpaces)) {}

bool PrioritySpacesConflicts::InSpace(uint8_t space, const ConstTuple& key) {
  Tuple first;
  first.Append(TupleElement(space)).Append(TupleElement::Min());
  Tuple last;
  last.Append(TupleElement(space)).Append(TupleElement::Max());
  return ConstTuple::Compare(first, key, true) <= 0 && ConstTuple::Compare(key, last, true) <= 0;
}

bool PrioritySpacesConflicts::IsPrioritySpace(const KeyValueUpdate& update) const {
  return std::any_of(prioritySpaces_.begin(), prioritySpaces_.end(),
                     [&](uint8_t space) { return InSpace(space, update.key); });
}

std::vector<TransactionUpdates> PrioritySpacesConflicts::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  TransactionConflicts pairs = conflicts.GetConflicts();
  if (pairs.empty() || !IsPrioritySpace(pairs.front().first)) {
    return {};
  }
  TransactionUpdates batch;
  for (auto& [ours, theirs] : pairs) {
    if (theirs.operation == KeyStoreOperation::Delete) {
      ORVIK_LOG_INFO(*this,
                     "Resolved priority space conflict by using their side: " << KeyValueUpdate::ToString(theirs));
      batch.push_back(std::move(theirs));
    } else {
      ORVIK_LOG_INFO(*this,
                     "Resolved priority space conflict by using our side: " << KeyValueUpdate::ToString(ours));
      batch.push_back(std::move(ours));
    }
    batch.back().version = Version();
  }
  for (KeyValueUpdate& update : conflicts.GetTheirUpdates(false)) {
    update.version = Version();
    batch.push_back(std::move(update));
  }
  return {std::move(batch)};
}

}  // namespace V3
