// The rules of the conflict strategy, shared by every record format.
#include "Metadata/FileSystemConflicts.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

namespace {

// Goes after the whole name, extension included: "a.txt" becomes "a.txt_conflicted".
constexpr char kConflictedSuffix[] = "_conflicted";

using Transactions = std::vector<TransactionUpdates>;

bool IsPut(const KeyValueUpdate& update) { return update.operation == KeyStoreOperation::Put; }
bool IsDelete(const KeyValueUpdate& update) { return update.operation == KeyStoreOperation::Delete; }

bool SameKey(const ConstTuple& a, const ConstTuple& b) { return ConstTuple::Compare(a, b, true) == 0; }

// Hands back a copy, so the result stays usable after the list, often a temporary returned by the
// provider, is gone.
std::optional<KeyValueUpdate> First(const TransactionUpdates& updates, KeyStoreOperation operation) {
  for (const KeyValueUpdate& update : updates) {
    if (update.operation == operation) {
      return update;
    }
  }
  return std::nullopt;
}

KeyValueUpdate FirstOf(const TransactionUpdates& updates, KeyStoreOperation operation) {
  std::optional<KeyValueUpdate> found = First(updates, operation);
  // Only called on a Move side, which holds one update of each operation.
  if (!found) {
    ORVIK_THROW(AssertionFailedException("A move without its put or delete"));
  }
  return std::move(*found);
}

bool HasDelete(const TransactionUpdates& updates) { return std::any_of(updates.begin(), updates.end(), IsDelete); }

// Sets only these three fields and leaves the rest at their defaults, so a put built here does not
// carry over the version of the update it stands for.
KeyValueUpdate MakeUpdate(KeyStoreOperation operation, Tuple key, Tuple value) {
  KeyValueUpdate update;
  update.operation = operation;
  update.key = std::move(key);
  update.value = std::move(value);
  return update;
}

/// A transaction of one DELETE of the record, with the zero version.
void AppendDelete(Transactions& result, const KeyValueUpdate& record) {
  result.push_back({MakeUpdate(KeyStoreOperation::Delete, record.key, record.value)});
}

/// A transaction per PUT of the list, copied with its version.
void AppendPuts(Transactions& result, const TransactionUpdates& updates) {
  for (const KeyValueUpdate& update : updates) {
    if (IsPut(update)) {
      result.push_back({update});
    }
  }
}

}  // namespace

// Counts puts and deletes and gives up at the second of either kind. A put and a delete in any
// order give Move, two puts give None, and so does an empty list.
TransactionShape GetTransactionShape(const TransactionUpdates& updates) {
  int puts = 0;
  int deletes = 0;
  for (const KeyValueUpdate& update : updates) {
    if (IsPut(update)) {
      if (++puts > 1) {
        return TransactionShape::None;
      }
    } else if (IsDelete(update)) {
      if (++deletes > 1) {
        return TransactionShape::None;
      }
    }
  }
  if (puts == 1 && deletes == 1) {
    return TransactionShape::Move;
  }
  if (puts == 1) {
    return TransactionShape::Put;
  }
  if (deletes == 1) {
    return TransactionShape::Delete;
  }
  return TransactionShape::None;
}

// The mixed pairs match in either order, so the kind does not tell which side did what. That is
// why ResolveMovePut and ResolveMoveDelete also receive the shape of one side. A None on either
// side ends in Other.
ConflictKind GetConflictKind(TransactionShape ours, TransactionShape theirs) {
  using S = TransactionShape;
  const auto is = [&](S a, S b) { return (ours == a && theirs == b) || (ours == b && theirs == a); };
  if (ours == S::Put && theirs == S::Put) {
    return ConflictKind::PutPut;
  }
  if (is(S::Put, S::Move)) {
    return ConflictKind::MovePut;
  }
  if (is(S::Put, S::Delete)) {
    return ConflictKind::PutDelete;
  }
  if (ours == S::Move && theirs == S::Move) {
    return ConflictKind::MoveMove;
  }
  if (is(S::Move, S::Delete)) {
    return ConflictKind::MoveDelete;
  }
  if (ours == S::Delete && theirs == S::Delete) {
    return ConflictKind::DeleteDelete;
  }
  return ConflictKind::Other;
}

bool FileSystemConflictsBase::IsEntryKey(const ConstTuple& key) { return KvKeyIsKind40(key); }

FileSystemConflictsBase::FileSystemConflictsBase(TupleKeyStore& store)
    : Logger("Conflicts.FileSystem"), store_(store) {}

FileSystemConflictsBase::~FileSystemConflictsBase() = default;

ResolutionStrategy::KeyFilter FileSystemConflictsBase::GetKeyFilter() {
  return [](const ConstTuple& key) { return IsEntryKey(key); };
}

// An empty result means this strategy does not handle the conflict. The two checks at the top also
// serve the rules below, which read pairs.front() without testing for an empty list.
Transactions FileSystemConflictsBase::ResolveConflict(const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  if (pairs.empty()) {
    return {};
  }
  // A single key of another kind is enough to decline the whole conflict, because the rules decode
  // values as directory entries.
  for (const auto& pair : pairs) {
    if (!IsEntryKey(pair.first.key)) {
      return {};
    }
  }
  // The shape comes from all updates of a side, not just the conflicting ones: a move whose target
  // alone is in conflict must still be seen as a move.
  const TransactionShape ourShape = GetTransactionShape(conflicts.GetOurUpdates(true));
  const TransactionShape theirShape = GetTransactionShape(conflicts.GetTheirUpdates(true));
  switch (GetConflictKind(ourShape, theirShape)) {
    case ConflictKind::PutPut:
      return ResolvePutPut(conflicts);
    case ConflictKind::MovePut:
      return ResolveMovePut(conflicts, theirShape);
    case ConflictKind::PutDelete:
      return ResolvePutDelete(conflicts);
    case ConflictKind::MoveMove:
      return ResolveMoveMove(conflicts);
    case ConflictKind::MoveDelete:
      return ResolveMoveDelete(conflicts, ourShape);
    // Two deletes have no rule of their own. ResolveDefault then picks their side, since ours wins
    // only when it alone holds a delete.
    case ConflictKind::DeleteDelete:
    case ConflictKind::Other:
      break;
  }
  return ResolveDefault(conflicts);
}

// Keeps one side whole and undoes what the other side wrote elsewhere. Calling the provider with
// false gives the updates outside the conflicting keys, as the rules here use it.
Transactions FileSystemConflictsBase::ResolveDefault(const TransactionConflictsProvider& conflicts) const {
  const TransactionUpdates ours = conflicts.GetOurUpdates(true);
  const TransactionUpdates theirs = conflicts.GetTheirUpdates(true);
  // A delete beats a side without one. With our delete against their put, ours wins; with deletes
  // on both sides or on neither, theirs does.
  const bool ourSideWins = HasDelete(ours) && !HasDelete(theirs);
  Transactions result{ourSideWins ? ours : theirs};
  // The winner already settles the conflicting keys. Each remaining key of the loser gets a delete
  // in a transaction of its own, so no half of the losing change is left behind.
  for (const KeyValueUpdate& update :
       ourSideWins ? conflicts.GetTheirUpdates(false) : conflicts.GetOurUpdates(false)) {
    AppendDelete(result, update);
  }
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const auto& first = pairs.front();
  ORVIK_LOG_INFO(*this, (ourSideWins ? "Resolved default conflict by using our side: "
                                     : "Resolved default conflict by using their side: ")
                            << KeyValueUpdateToString(ourSideWins ? first.first : first.second));
  return result;
}

Transactions FileSystemConflictsBase::ResolvePutDelete(const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const auto& [ours, theirs] = pairs.front();
  // If their delete removed A from a name where we put B, only the put of B is returned. Replaying
  // the delete of that same key could remove B.
  if (GetEntryId(ours.value) != GetEntryId(theirs.value)) {
    // The put writes another entry under the name than the one the delete
    // removed: both stand.
    Transactions result;
    AppendPuts(result, conflicts.GetOurUpdates(true));
    AppendPuts(result, conflicts.GetTheirUpdates(true));
    if (!result.empty()) {
      ORVIK_LOG_INFO(*this, "Resolved trivial put-delete conflict by keeping updates from sides");
      return result;
    }
  }
  // Both sides mean the same entry here. Exactly one of them holds a delete, so the default rule
  // lets the delete win, whichever side it came from.
  return ResolveDefault(conflicts);
}

// First tries to merge the two puts into one record. Failing that, both entries are kept and ours
// is renamed.
Transactions FileSystemConflictsBase::ResolvePutPut(const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const auto& [ours, theirs] = pairs.front();
  if (std::optional<std::pair<Tuple, Tuple>> record = ResolveIncidentalConflict(ours, theirs)) {
    return {{MakeUpdate(KeyStoreOperation::Put, std::move(record->first), std::move(record->second))}};
  }
  return ResolveNameConflict(NameConflict{ours, theirs, std::nullopt, std::nullopt});
}

// An empty result is no error: it tells the caller that the two records cannot be merged and that
// its next rule applies.
std::optional<std::pair<Tuple, Tuple>> FileSystemConflictsBase::ResolveIncidentalConflict(
    const KeyValueUpdate& ours, const KeyValueUpdate& theirs) const {
  // Tested before decoding, since ResolveMoveManyConflicts may pass a pair in which one side is a
  // delete.
  if (!IsPut(ours) || !IsPut(theirs)) {
    return std::nullopt;
  }
  const ConflictEntry our = ParseEntryKeyValue(ours.key, ours.value);
  const ConflictEntry their = ParseEntryKeyValue(theirs.key, theirs.value);
  // Link targets are compared without regard to letter case, so "Docs/A" and "docs/a" still count
  // as the same link.
  if (our.entry != their.entry || our.type != their.type ||
      Utf8ToLower(our.linkTarget) != Utf8ToLower(their.linkTarget)) {
    return std::nullopt;
  }
  ORVIK_LOG_INFO(*this, "Using their value in incidental conflict for " << theirs.key.ToString());
  // The flag is the OR of both sides: if only our record is shared, their value is returned with
  // the flag set, so the merge cannot drop a share.
  return std::make_pair(Tuple(theirs.key), WithShared(theirs.value, our.shared || their.shared));
}

// Returns two transactions: their put keeps the name, and our entry goes under a free one. If both
// sides create "plan", theirs stays "plan" and ours becomes "plan_conflicted".
Transactions FileSystemConflictsBase::ResolveNameConflict(const NameConflict& conflict) const {
  TransactionUpdates first{MakeUpdate(KeyStoreOperation::Put, conflict.theirs.key, conflict.theirs.value)};
  if (conflict.theirDelete) {
    first.push_back(*conflict.theirDelete);
  }
  auto [key, value] = MakeConflictedEntry(conflict.ours.key, conflict.ours.value);
  TransactionUpdates second{MakeUpdate(KeyStoreOperation::Put, std::move(key), std::move(value))};
  if (conflict.ourDelete) {
    // The delete of our old name travels with the renamed put, so that one transaction both adds
    // the new name and removes the old one.
    second.push_back(*conflict.ourDelete);
  }
  ORVIK_LOG_INFO(*this, "Resolved conflicting names by creating _conflicted entry");
  return {std::move(first), std::move(second)};
}

bool FileSystemConflictsBase::IsTaken(const ConstTuple& key) const {
  // The store shows live records only: a deleted name is free.
  const std::unique_ptr<IteratorBase<ConstTuple>> found =
      store_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  // Both ends of the range are the key itself, so a valid iterator means that a record with
  // exactly this key exists.
  return found->IsValid();
}

std::pair<Tuple, Tuple> FileSystemConflictsBase::MakeConflictedEntry(const ConstTuple& key,
                                                                     const ConstTuple& value) const {
  const ConflictEntry entry = ParseEntryKeyValue(key, value);
  // The suffix is added to the decrypted name as it stands, so an entry already called
  // "plan_conflicted" becomes "plan_conflicted_conflicted".
  const std::string base = entry.name + kConflictedSuffix;
  std::pair<Tuple, Tuple> record = MakeEntryUnderName(entry, base);
  // Names are compared by their hash, which ignores letter case, so a
  // candidate is free exactly when no record has its key.
  for (uint64_t number = 2; IsTaken(record.first); ++number) {
    // Each number is appended to base, not to the previous candidate: "plan_conflicted",
    // "plan_conflicted2", "plan_conflicted3". The whole record is made anew each time, because its
    // key and its encryption depend on the name.
    record = MakeEntryUnderName(entry, base + std::to_string(number));
  }
  ORVIK_LOG_INFO(*this, "Resolved name conflict by renaming our entry to '_conflicted'");
  return record;
}

// Changes the winner in place, and only ever sets the flag: an unshared loser leaves it as it is.
void FileSystemConflictsBase::TransferSharedFlag(const KeyValueUpdate& loser, KeyValueUpdate& winner) const {
  // These checks must come before the values are read, because GetEntryId throws for a value that
  // holds no entry id.
  if (!IsPut(loser) || !IsPut(winner) || !IsEntryKey(loser.key) || !IsEntryKey(winner.key)) {
    return;
  }
  if (!IsShared(loser.value) || GetEntryId(loser.value) != GetEntryId(winner.value)) {
    return;
  }
  winner.value = WithShared(winner.value, true);
  ORVIK_LOG_INFO(*this,
                 "On detected conflict transfering shared flag on winning side: " << KeyValueUpdateToString(winner));
}

// Sorts the cases by whether the put hit the move's target, where both updates are puts, or its
// source, where one is a delete, and by whether both concern the same entry.
Transactions FileSystemConflictsBase::ResolveMovePut(const TransactionConflictsProvider& conflicts,
                                                     TransactionShape theirShape) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const auto& [ours, theirs] = pairs.front();
  const bool bothPuts = IsPut(ours) && IsPut(theirs);
  const bool sameEntry = GetEntryId(ours.value) == GetEntryId(theirs.value);
  // The put reuses the name the move left. If they move A from "x" to "y" while we put B at "x",
  // the result is A at "y" and B at "x"; the move's delete of "x" is dropped, as it would hit B.
  if (!bothPuts && !sameEntry) {
    Transactions result;
    AppendPuts(result, conflicts.GetOurUpdates(true));
    AppendPuts(result, conflicts.GetTheirUpdates(true));
    ORVIK_LOG_INFO(*this, "Resolved trivial move-put conflict by keeping updates from sides");
    return result;
  }
  if (bothPuts) {
    // The put lands on the move's target; only the moving side has a delete.
    const std::optional<KeyValueUpdate> ourDelete = First(conflicts.GetOurUpdates(false), KeyStoreOperation::Delete);
    const std::optional<KeyValueUpdate> theirDelete =
        First(conflicts.GetTheirUpdates(false), KeyStoreOperation::Delete);
    // Two entries want the move's target. Whichever side moved supplies its delete, so its old
    // name still goes away.
    if (!sameEntry) {
      return ResolveNameConflict(NameConflict{ours, theirs, ourDelete, theirDelete});
    }
    // One entry under one name, differing in type or link target, has no
    // incidental record; it goes to their side below, which keeps one entry.
    if (std::optional<std::pair<Tuple, Tuple>> record = ResolveIncidentalConflict(ours, theirs)) {
      TransactionUpdates transaction{
          MakeUpdate(KeyStoreOperation::Put, std::move(record->first), std::move(record->second))};
      // One side is a plain put, so at most one of the two deletes exists. It joins the merged put
      // in the same transaction, which completes the move.
      if (ourDelete) {
        transaction.push_back(*ourDelete);
      } else if (theirDelete) {
        transaction.push_back(*theirDelete);
      }
      ORVIK_LOG_INFO(*this, "Resolved a move-put same id conflict by keeping "
                                << (ourDelete ? "our delete." : "their delete."));
      return {std::move(transaction)};
    }
  }
  // What is left concerns one entry on both sides, and their updates win whole.
  Transactions result{conflicts.GetTheirUpdates(true)};
  const TransactionUpdates allOurs = conflicts.GetOurUpdates(true);
  // Our side is about to be discarded, so a shared flag set on our put is first carried over to
  // their put of the same entry.
  for (KeyValueUpdate& winner : result.front()) {
    for (const KeyValueUpdate& loser : allOurs) {
      TransferSharedFlag(loser, winner);
    }
  }
  // If we moved A from "x" to "y" and they put A at "x", their record stays and this deletes "y",
  // so that A does not appear under two names.
  for (const KeyValueUpdate& update : conflicts.GetOurUpdates(false)) {
    AppendDelete(result, update);
  }
  ORVIK_LOG_INFO(*this, "Resolved move-put conflict by getting their updates (winning operation is "
                            << (theirShape == TransactionShape::Move ? "move" : "put") << ").");
  return result;
}

// Compares the source and target keys of both moves, then takes the first rule that fits: keep
// both, settle two conflicting keys, settle a shared target, untangle a chain, or let their move
// win.
Transactions FileSystemConflictsBase::ResolveMoveMove(const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const TransactionUpdates allOurs = conflicts.GetOurUpdates(true);
  const TransactionUpdates allTheirs = conflicts.GetTheirUpdates(true);
  const KeyValueUpdate ourPut = FirstOf(allOurs, KeyStoreOperation::Put);
  const KeyValueUpdate ourDelete = FirstOf(allOurs, KeyStoreOperation::Delete);
  const KeyValueUpdate theirPut = FirstOf(allTheirs, KeyStoreOperation::Put);
  const KeyValueUpdate theirDelete = FirstOf(allTheirs, KeyStoreOperation::Delete);
  const bool sameSource = SameKey(ourDelete.key, theirDelete.key);
  const bool ourSourceIsTheirTarget = SameKey(ourDelete.key, theirPut.key);
  const bool ourTargetIsTheirSource = SameKey(ourPut.key, theirDelete.key);
  const bool sameTarget = SameKey(ourPut.key, theirPut.key);
  // The deletes carry the value of the record they remove, so their ids tell which entry each side
  // moved.
  const bool sameEntryMoved = GetEntryId(ourDelete.value) == GetEntryId(theirDelete.value);

  const auto& [ours, theirs] = pairs.front();
  bool trivial = false;
  if (GetEntryId(ours.value) != GetEntryId(theirs.value)) {
    // Crossing means that one side's source is the other's target. Swapping "x" and "y" crosses
    // twice and counts as trivial; a chain crosses once and needs the ordering rule further down.
    const bool exactlyOneCrossing = ourSourceIsTheirTarget != ourTargetIsTheirSource;
    trivial = (sameSource || sameTarget || !exactlyOneCrossing) && !sameTarget;
  }
  if (trivial) {
    TransactionUpdates theirTransaction;
    // With one conflicting key the moves share a source that neither put fills again, so it must
    // still be deleted. In a swap both keys conflict and each source receives the other entry, so
    // both deletes are left out.
    if (pairs.size() == 1) {
      theirTransaction.push_back(theirDelete);
    }
    theirTransaction.push_back(theirPut);
    ORVIK_LOG_INFO(*this, "Resolved a trivial move conflict by keeping updates from both sides");
    return {{ourPut}, std::move(theirTransaction)};
  }
  if (pairs.size() > 1) {
    return ResolveMoveManyConflicts(conflicts);
  }

  // Only the target conflicts here, so each side's source lies outside the conflict and is looked
  // up there.
  if (sameTarget) {
    const std::optional<KeyValueUpdate> ourSource = First(conflicts.GetOurUpdates(false), KeyStoreOperation::Delete);
    const std::optional<KeyValueUpdate> theirSource =
        First(conflicts.GetTheirUpdates(false), KeyStoreOperation::Delete);
    // If we move A and they move B to "t", B keeps "t", A becomes "t_conflicted", and both old
    // names are deleted.
    if (!sameEntryMoved) {
      return ResolveNameConflict(NameConflict{ours, theirs, ourSource, theirSource});
    }
    // The same entry reached one target from two different names. One merged put is enough, but
    // both old names have to go, each in its own side's transaction.
    if (std::optional<std::pair<Tuple, Tuple>> record = ResolveIncidentalConflict(ours, theirs)) {
      TransactionUpdates first{
          MakeUpdate(KeyStoreOperation::Put, std::move(record->first), std::move(record->second))};
      if (theirSource) {
        first.push_back(*theirSource);
      }
      TransactionUpdates second;
      if (ourSource) {
        second.push_back(*ourSource);
      }
      ORVIK_LOG_INFO(
          *this, "Resolved move conflict (to same target) by using both sides and incidental conflict resolution");
      return {std::move(first), std::move(second)};
    }
    ORVIK_LOG_INFO(*this, "Resolved move conflict (to same target) by getting their updates");
    return {allTheirs};
  }

  // A chain of two entries: we move A from "a" to "b" while they move B from "c" to "a". The
  // result puts A at "b" and B at "a" and deletes "c"; our delete of "a" is dropped.
  if (!sameEntryMoved && !sameSource) {
    TransactionUpdates ourTransaction{ourPut};
    TransactionUpdates theirTransaction{theirPut};
    // A delete of a name the other side moved an entry onto would remove
    // that entry: only the delete of a name nobody takes is kept.
    if (ourSourceIsTheirTarget) {
      theirTransaction.push_back(theirDelete);
    }
    if (ourTargetIsTheirSource) {
      ourTransaction.push_back(ourDelete);
    }
    ORVIK_LOG_INFO(*this,
                   "Resolved move conflict (different source and destination, but with equal our src and their dst "
                   "or vice versa)");
    return {std::move(ourTransaction), std::move(theirTransaction)};
  }

  // One entry was moved to two places. If we took it from "x" to "y" and they took it to "z",
  // their put of "z" and delete of "x" stand, and the loop adds a delete of "y".
  Transactions result{allTheirs};
  for (const KeyValueUpdate& update : conflicts.GetOurUpdates(false)) {
    if (IsPut(update)) {
      AppendDelete(result, update);
    }
  }
  ORVIK_LOG_INFO(*this, "Resolved move conflict (to different targets) by getting their updates and deleting ours");
  return result;
}

// Reached when both keys of our move are in conflict: the moves share source and target, or they
// run in opposite directions.
Transactions FileSystemConflictsBase::ResolveMoveManyConflicts(const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  // The pairs may come in either order, so our own operation tells which is which: the pair with
  // our put is the target, the one with our delete the source.
  const bool firstIsTarget = !IsDelete(pairs[0].first);
  const auto& target = firstIsTarget ? pairs[0] : pairs[1];
  const auto& source = firstIsTarget ? pairs[1] : pairs[0];
  if (std::optional<std::pair<Tuple, Tuple>> record = ResolveIncidentalConflict(target.first, target.second)) {
    // Both sides delete the same source in this case, so our delete alone is enough beside the
    // merged put.
    return {{MakeUpdate(KeyStoreOperation::Put, std::move(record->first), std::move(record->second)), source.first}};
  }
  // Equal operations mean that both moves had the same source and target but their records could
  // not be merged. In opposite moves a put faces a delete, and their side is taken instead.
  if (pairs[0].first.operation == pairs[0].second.operation) {
    return ResolveNameConflict(NameConflict{target.first, target.second, source.first, source.second});
  }
  ORVIK_LOG_INFO(*this, "Resolved move conflict using their side.");
  return {conflicts.GetTheirUpdates(true)};
}

Transactions FileSystemConflictsBase::ResolveMoveDelete(const TransactionConflictsProvider& conflicts,
                                                        TransactionShape ourShape) const {
  const TransactionConflicts pairs = conflicts.GetConflicts();
  const auto& [ours, theirs] = pairs.front();
  const bool weMove = ourShape == TransactionShape::Move;
  // The delete removed a different entry from the one the move handles. If we move A to "y" and
  // they delete B at "y", the move is kept whole and the delete is dropped.
  if (GetEntryId(ours.value) != GetEntryId(theirs.value)) {
    ORVIK_LOG_DEBUG(*this, "Resolved a trivial move-delete conflict by keeping the move updates");
    return {weMove ? conflicts.GetOurUpdates(true) : conflicts.GetTheirUpdates(true)};
  }
  // For the same entry the delete wins, whichever side made it. If we moved A from "x" to "y" and
  // they deleted it at "x", their delete is kept and the loop also deletes "y", so A does not live
  // on under its new name.
  Transactions result{weMove ? conflicts.GetTheirUpdates(true) : conflicts.GetOurUpdates(true)};
  for (const KeyValueUpdate& update : weMove ? conflicts.GetOurUpdates(false) : conflicts.GetTheirUpdates(false)) {
    AppendDelete(result, update);
  }
  ORVIK_LOG_INFO(
      *this, "Resolved move-delete conflict by deleting (winning side is " << (weMove ? "theirs" : "ours") << ").");
  return result;
}
