#include "KeyStore/V3/VersionedKeyStore/ConflictResolver.h"

#include <algorithm>
#include <iterator>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreUpdateBatch.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

// Tagged records are left out: they hold no change of a user key's value
// that a resolution could restate, and the store keeps them as they came.
TransactionUpdates ReadUpdates(RawKeyStoreIterator& iterator) {
  TransactionUpdates updates;
  for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
    const ConstTuple key = iterator.GetKey();
    if (GetRecordKind(key) == RecordKind::Tagged) {
      continue;
    }
    KeyValueUpdate update;
    update.operation = key.Get(0).GetUInt8() == 1 ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
    update.key = Tuple(ConstTuple(key.Get(1)));
    update.version = key.Get(2).GetVersion();
    update.value = Tuple(iterator.GetValue());
    updates.push_back(std::move(update));
  }
  return updates;
}

}  // namespace

std::string TransactionUpdatesText(const TransactionUpdates& updates) {
  if (updates.empty()) {
    return " none.";
  }
  std::string text = "TransactionUpdates(size=" + std::to_string(updates.size()) + "\n";
  for (const KeyValueUpdate& update : updates) {
    text += "    " + KeyValueUpdate::ToString(update) + "\n";
  }
  return text + ")";
}

ConflictResolver::ConflictResolver(ConsistentKeyStoreBase* store, const VersionVector& ourSyncTime,
                                   const VersionVector& theirSyncTime, RawKeyStoreIterator& theirs,
                                   const TransactionConflicts& conflicts)
    : Logger("TransactionConflicts"),
      store_(store),
      ourSyncTime_(&ourSyncTime),
      theirSyncTime_(&theirSyncTime),
      conflicts_(&conflicts) {
  ORVIK_LOG_WARNING(*this, "TransactionConflicts detected:");
  ORVIK_LOG_WARNING(*this, "Our sync time = " << ourSyncTime);
  ORVIK_LOG_WARNING(*this, "Their sync time = " << theirSyncTime);
  for (const auto& [ours, theirs_] : conflicts) {
    ORVIK_LOG_WARNING(*this, "Our key = " << KeyValueUpdate::ToString(ours));
    ORVIK_LOG_WARNING(*this, "Their key = " << KeyValueUpdate::ToString(theirs_));
    if (std::find(ourTransactions_.begin(), ourTransactions_.end(), ours.version) == ourTransactions_.end()) {
      ourTransactions_.push_back(ours.version);
    }
    if (theirTransaction_.IsNil()) {
      theirTransaction_ = theirs_.version;
    } else if (theirs_.version != theirTransaction_) {
      ORVIK_THROW(InternalErrorException("The conflict affects multiple transactions on their side."),
                  theirTransaction_.ToString(), theirs_.version.ToString());
    }
  }
  // One incoming transaction may meet several local ones (edits made one
  // after the other while offline, met by one move on another node). Their
  // transaction is then resolved against all of them as one: refusing it
  // would fetch and refuse the same transaction on every pass for ever.
  // Each key has one live record, so no key appears twice among ours.
  std::sort(ourTransactions_.begin(), ourTransactions_.end());
  if (ourTransactions_.size() > 1) {
    ORVIK_LOG_INFO(*this, "The conflict meets " << ourTransactions_.size() << " local transactions");
  }
  theirUpdates_ = ReadUpdates(theirs);
  for (const Version& transaction : ourTransactions_) {
    VersionVector from;
    from.Add(transaction - 1);
    VersionVector to;
    to.Add(transaction);
    KeyStoreUpdateIterator ours(this, store_, from, to, 0, 0, {}, nullptr);
    TransactionUpdates updates = ReadUpdates(ours);
    ourUpdates_.insert(ourUpdates_.end(), std::make_move_iterator(updates.begin()),
                       std::make_move_iterator(updates.end()));
  }
  ORVIK_LOG_DEBUG(*this, "");
  ORVIK_LOG_DEBUG(*this, "Our updates:" << TransactionUpdatesText(ourUpdates_));
  ORVIK_LOG_DEBUG(*this, "Our non-conflicting:" << TransactionUpdatesText(NonConflicting(ourUpdates_)));
  ORVIK_LOG_DEBUG(*this, "");
  ORVIK_LOG_DEBUG(*this, "Their updates:" << TransactionUpdatesText(theirUpdates_));
  ORVIK_LOG_DEBUG(*this, "Their non-conflicting:" << TransactionUpdatesText(NonConflicting(theirUpdates_)));
}

ConflictResolver::~ConflictResolver() = default;

TransactionUpdates ConflictResolver::NonConflicting(const TransactionUpdates& updates) const {
  TransactionUpdates result;
  for (const KeyValueUpdate& update : updates) {
    bool conflicting = false;
    for (const auto& [ours, theirs] : *conflicts_) {
      if (ConstTuple::Compare(update.key, ours.key, true) == 0 ||
          ConstTuple::Compare(update.key, theirs.key, true) == 0) {
        conflicting = true;
        break;
      }
    }
    if (!conflicting) {
      result.push_back(update);
    }
  }
  return result;
}

TransactionUpdates ConflictResolver::GetOurUpdates(bool all) const {
  return all ? ourUpdates_ : NonConflicting(ourUpdates_);
}

TransactionUpdates ConflictResolver::GetTheirUpdates(bool all) const {
  return all ? theirUpdates_ : NonConflicting(theirUpdates_);
}

DefaultConflictResolver::DefaultConflictResolver() : Logger("Conflicts.Default") {}

DefaultConflictResolver::~DefaultConflictResolver() = default;

std::vector<TransactionUpdates> DefaultConflictResolver::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  TransactionUpdates transaction = conflicts.GetTheirUpdates(false);
  for (const auto& [ours, theirs] : conflicts.GetConflicts()) {
    if (ours.operation == KeyStoreOperation::Delete) {
      transaction.push_back(ours);
    } else if (theirs.operation == KeyStoreOperation::Delete) {
      transaction.push_back(theirs);
    } else {
      transaction.push_back(ours.version > theirs.version ? ours : theirs);
    }
  }
  for (KeyValueUpdate& update : transaction) {
    update.version = Version::Nil;
  }
  return {transaction};
}

}  // namespace V3
