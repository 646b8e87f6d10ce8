// The checks that the snapshot stage of the metadata store runs before it
// creates or deletes a snapshot: whether snapshots are enabled, whether a
// label is acceptable, whether the snapshot to delete exists and is not the
// protected migration snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Config {
class Setting;
}

/// The position of the record with that id in a snapshot list (records
/// whose `id` member is their unsigned 32-bit id), or the list's end. A
/// binary search on ascending ids comes first; when it misses, the whole
/// list is scanned, so a list out of id order is still searched correctly.
template <typename SnapshotList>
typename SnapshotList::iterator FindSnapshotById(uint32_t id, SnapshotList& list) {
  auto low = list.begin();
  auto count = list.end() - low;
  while (count > 0) {
    const auto half = count / 2;
    auto middle = low + half;
    if (middle->id < id) {
      low = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (low != list.end() && low->id == id) {
    return low;
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      return it;
    }
  }
  return list.end();
}

/// A plain value owned by the snapshot stage and used only from the calls
/// of the actor that owns it; it takes no locks. It changes only through
/// ApplySettings; every check throws and changes nothing.
class SnapshotValidator {
 public:
  /// Keeps the first "FsMigration.Snapshot" (the protected snapshot id) and
  /// the first "Snapshots.Enabled" of the changed settings; a value whose
  /// setting is absent stays.
  void ApplySettings(const std::vector<Config::Setting>& settings);

  /// Throws InvalidStateException "Snapshots are disabled" when snapshots
  /// are off, then checks the label.
  void ValidateCreation(const std::string& label) const;

  /// The whole label must be 0 to 40 characters, each alphanumeric or one of
  /// "-_ ()"; otherwise throws InvalidArgumentException "Invalid snapshot
  /// label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40).".
  static void ValidateSnapshotLabel(const std::string& label);

  /// Throws SnapshotDoesNotExistException "Snapshot does not exist" (keeping
  /// the id) when `found` is `end`, then AuthorizationException "Snapshot is
  /// protected" when the id is the protected snapshot's (0 protects none).
  template <typename Iterator>
  void ValidateDelete(uint32_t id, Iterator found, Iterator end) const {
    if (found == end) {
      ThrowDoesNotExist(id);
    }
    if (protectedSnapshotId_ != 0 && protectedSnapshotId_ == id) {
      ThrowProtected(id);
    }
  }

  /// FindSnapshotById, then ValidateDelete; returns the record's position.
  template <typename SnapshotList>
  typename SnapshotList::iterator FindForDelete(uint32_t id, SnapshotList& list) const {
    auto found = FindSnapshotById(id, list);
    ValidateDelete(id, found, list.end());
    return found;
  }

  uint32_t GetProtectedSnapshotId() const { return protectedSnapshotId_; }
  bool AreSnapshotsEnabled() const { return snapshotsEnabled_; }

 private:
  [[noreturn]] static void ThrowDoesNotExist(uint32_t id);
  [[noreturn]] static void ThrowProtected(uint32_t id);

  uint32_t protectedSnapshotId_ = 0;
  bool snapshotsEnabled_ = true;
};
