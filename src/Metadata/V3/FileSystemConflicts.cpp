/*
 * Settles write conflicts in the path records by building one replacement transaction.
 * ResolveConflict sorts the conflicting pairs: pairs that say the same thing take their value at
 * once, and the rest go first to the rename of our entry and, where that does not apply, to the
 * choice of a winning side. The steps append to one shared update list, in which a later update of
 * a key is meant to override an earlier one, so the order of appending matters.
 */
#include "Metadata/V3/FileSystemConflicts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/V3/AttributeKvHelper.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/V3/PathKvHelperWrapper.h"

namespace V3 {

namespace {

bool IsPut(const KeyValueUpdate& update) { return update.operation == KeyStoreOperation::Put; }

// The version is left at its default instead of being carried over from the conflicting update.
KeyValueUpdate Copy(const KeyValueUpdate& update) { return {update.operation, update.key, update.value, Version()}; }

KeyValueUpdate MakePut(const Tuple& key, const Tuple& value) {
  return {KeyStoreOperation::Put, key, value, Version()};
}

// Judged by the backward record because a move also deletes a forward record but puts the backward
// one again; a deleted backward record means that the entry itself is gone.
bool IsEntryDelete(const KeyValueUpdate& update) { return !IsPut(update) && PathKvHelper::IsBwdKey(update.key); }

}  // namespace

FileSystemConflicts::FileSystemConflicts(const PathKvHelperWrapper& paths)
    : Logger("Conflicts.FileSystem"), paths_(paths) {}

ResolutionStrategy::KeyFilter FileSystemConflicts::GetKeyFilter() {
  const MutableBufferPair range = PathKvHelper::GetKeyRange();
  // The bounds are held as tuples inside the filter, since the local range ends with this call.
  // Both ends are included.
  return [begin = Tuple(ConstTuple(range.first.GetRange())),
          end = Tuple(ConstTuple(range.second.GetRange()))](const ConstTuple& key) {
    return ConstTuple::Compare(begin, key, true) <= 0 && ConstTuple::Compare(key, end, true) <= 0;
  };
}

std::vector<TransactionUpdates> FileSystemConflicts::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  const TransactionConflicts all = conflicts.GetConflicts();
  static const AttributeKvHelper attributes;
  // The first conflict decides for the whole set. The filter above lets path keys through only,
  // yet an attribute conflict is accepted here too and is then settled by the default rule.
  if (all.empty() ||
      (!PathKvHelper::IsPathKey(all.front().first.key) && !attributes.IsAttributeKey(all.front().first.key))) {
    return {};
  }
  TransactionUpdates updates;
  TransactionConflicts remaining;
  for (const auto& [ours, theirs] : all) {
    if (IsIncidental(ours, theirs)) {
      updates.push_back(Copy(theirs));
      ORVIK_LOG_INFO(*this, "Using their value in incidental conflict for " << theirs.key.ToString());
    } else {
      remaining.emplace_back(ours, theirs);
    }
  }
  // ResolveNameConflict returns false before it appends anything, so the default rule starts from
  // a list that holds incidental values only.
  if (!remaining.empty() && !ResolveNameConflict(remaining, conflicts, &updates)) {
    ResolveDefaultConflict(conflicts, &updates);
  }
  return {std::move(updates)};
}

bool FileSystemConflicts::IsIncidental(const KeyValueUpdate& ours, const KeyValueUpdate& theirs) const {
  // A pair with a delete on either side, or with an attribute key, is never incidental and stays
  // for the later rules.
  if (!PathKvHelper::IsPathKey(ours.key) || !IsPut(ours) || !IsPut(theirs)) {
    return false;
  }
  switch (PathKvHelper::GetPathKeyType(ours.key)) {
    case PathKvHelper::kFwdKind: {
      FileId ourParent, theirParent;
      std::string ourName, theirName;
      EntryKey ourEntry, theirEntry;
      paths_.ParseFwdKeyValue(ours.key, ours.value, &ourParent, &ourName, &ourEntry);
      paths_.ParseFwdKeyValue(theirs.key, theirs.value, &theirParent, &theirName, &theirEntry);
      // The entry key is not compared here, but it is for backward records below. Names that
      // differ in case only, such as "Notes" and "notes", count as equal.
      return ourParent == theirParent && Utf8ToLower(ourName) == Utf8ToLower(theirName) &&
             ourEntry.fileId == theirEntry.fileId && ourEntry.type == theirEntry.type;
    }
    case PathKvHelper::kBwdKind: {
      FileId ourParent, theirParent;
      std::string ourName, theirName;
      EntryKey ourEntry, theirEntry;
      std::vector<boost::uuids::uuid> ourShares, theirShares;
      paths_.ParseBwdKeyValue(ours.key, ours.value, &ourEntry, &ourParent, &ourName, &ourShares);
      paths_.ParseBwdKeyValue(theirs.key, theirs.value, &theirEntry, &theirParent, &theirName, &theirShares);
      return ourParent == theirParent && Utf8ToLower(ourName) == Utf8ToLower(theirName) &&
             ourShares == theirShares && ourEntry.key == theirEntry.key;
    }
    case PathKvHelper::kLinkKind:
      return PathKvHelper::ParseLinkKey(ours.key) == PathKvHelper::ParseLinkKey(theirs.key) &&
             Utf8ToLower(paths_.ParseLinkKeyValue(ours.key, ours.value)) ==
                 Utf8ToLower(paths_.ParseLinkKeyValue(theirs.key, theirs.value));
    default:
      return false;
  }
}

bool FileSystemConflicts::ResolveNameConflict(const TransactionConflicts& remaining,
                                              const TransactionConflictsProvider& conflicts,
                                              TransactionUpdates* updates) const {
  // A rename fits one situation only: a single real conflict, with both sides putting a forward
  // record. Two or more remaining pairs go to the default rule.
  if (remaining.size() != 1) {
    return false;
  }
  const auto& [ours, theirs] = remaining.front();
  if (!PathKvHelper::IsFwdKey(ours.key) || !IsPut(ours) || !IsPut(theirs)) {
    return false;
  }
  FileId parent;
  std::string name;
  EntryKey entry;
  paths_.ParseFwdKeyValue(ours.key, ours.value, &parent, &name, &entry);
  updates->push_back(MakePut(theirs.key, theirs.value));

  const TransactionUpdates ourUpdates = conflicts.GetOurUpdates(true);
  std::vector<boost::uuids::uuid> shares;
  // The backward record of our entry must be in our own batch, because the entry's key and shares
  // are taken from it to write the renamed records.
  const auto bwd = std::find_if(ourUpdates.begin(), ourUpdates.end(), [&](const KeyValueUpdate& update) {
    return PathKvHelper::IsBwdKey(update.key) && PathKvHelper::ParseBwdKey(update.key) == entry.fileId;
  });
  if (bwd == ourUpdates.end()) {
    ORVIK_THROW(ConflictException("Unsupported conflict in the path manager."),
                "Trying to resolve conflict in PATH_FWD space but no PATH_BWD key could be found in the same update "
                "batch!");
  }
  EntryKey withKey;
  paths_.ParseBwdKeyValue(bwd->key, bwd->value, &withKey, nullptr, nullptr, &shares);
  // Id, link and type stay as parsed from the forward record; only the key comes from the backward
  // one.
  entry.key = withKey.key;

  // The suffix goes after the whole name, extension included: if both sides created "a.txt",
  // theirs keeps "a.txt" and ours becomes "a.txt_conflicted". The forward and backward records
  // must both carry the new name, or lookups by name and by id would disagree.
  const std::string renamed = name + "_conflicted";
  updates->push_back(MakePut(paths_.MakeFwdKey(parent, renamed), paths_.MakeFwdValue(parent, renamed, entry)));
  for (const KeyValueUpdate& update : conflicts.GetTheirUpdates(false)) {
    updates->push_back(Copy(update));
  }
  updates->push_back(
      MakePut(PathKvHelper::MakeIdKeyTuple(entry.fileId), paths_.MakeBwdValue(entry, parent, renamed, shares)));
  ORVIK_LOG_INFO(
      *this, "Resolved name conflict by renaming our entry (" << entry.fileId.ToString() << ") to '_conflicted'");
  return true;
}

void FileSystemConflicts::ResolveDefaultConflict(const TransactionConflictsProvider& conflicts,
                                                 TransactionUpdates* updates) const {
  const TransactionUpdates ours = conflicts.GetOurUpdates(true);
  const TransactionUpdates theirs = conflicts.GetTheirUpdates(true);
  // One deleted entry on our side is enough to win, whatever they did. With no such delete on our
  // side, theirs wins, whether or not it deleted an entry.
  const bool ourSideWins = std::any_of(ours.begin(), ours.end(), IsEntryDelete);
  const TransactionUpdates& winner = ourSideWins ? ours : theirs;
  const TransactionUpdates& loser = ourSideWins ? theirs : ours;
  // The log line below reads the first pair; ResolveConflict has already returned if there are no
  // conflicts.
  const TransactionConflicts all = conflicts.GetConflicts();
  ORVIK_LOG_INFO(*this, (ourSideWins ? "Resolved default conflict by using our side: "
                                     : "Resolved default conflict by using their side: ")
                            << KeyValueUpdate::ToString(ourSideWins ? all.front().first : all.front().second));
  // Deletes come before the winner's updates so that a key written by both sides ends with the
  // winner's value. If ours wins, a key settled as incidental goes through their put, this delete
  // and then our put.
  for (const KeyValueUpdate& update : loser) {
    updates->push_back({KeyStoreOperation::Delete, update.key, Tuple(), Version()});
  }
  for (const KeyValueUpdate& update : winner) {
    updates->push_back(Copy(update));
  }
}

}  // namespace V3
