// The byte ranges of files that this node wrote and the hub may not hold
// yet, kept in memory only. Where another node's layout of a file meets
// this node's in a block both wrote, the block can hold only one side's
// copy: the merge keeps theirs, and this node's bytes of the ranges go on
// top again. A range ends its life once the hub holds a layout with it:
// laid again later, it would undo what a later writer of those bytes wrote
// over it.
//
// Three steps tell the life of a range: its write adds it as fresh; once a
// write-back of the file has committed a layout, the fresh bytes of the
// blocks it carried are stamped with this node's metadata time of then (a
// write of such a block made while its upload was out is stamped early: it
// is no longer looked for in a merge, as before this record existed); a
// stamp the hub has taken this node's changes up to ends them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "FileStore/FileStoreTypes.h"
#include "Platform/SecureString.h"

namespace FileStore {

/// On the file store's actor only.
class WrittenRanges {
 public:
  /// The ranges of one file, ascending and disjoint, and the key it was
  /// last written with.
  struct Taken {
    std::vector<OffsetInterval> ranges;
    SecureString key;
  };

  /// Notes a write of the bytes `interval` with `key`.
  void Add(const FileId& file, const OffsetInterval& interval, const SecureString& key);
  /// The file now ends at `size`: nothing past it is laid again.
  void Cut(const FileId& file, uint64_t size);
  void Forget(const FileId& file);
  /// Whether the file has ranges, fresh or stamped.
  bool Holds(const FileId& file) const { return files_.contains(file); }
  /// Whether the file has fresh ranges, which a committed write-back stamps.
  bool HasFresh(const FileId& file) const;
  /// The fresh ranges of the file, stamped `modTime`; with `within`
  /// (ascending, disjoint) only their bytes that lie in it: a write-back
  /// that carried some blocks of the file leaves the ranges of the others,
  /// which still wait in the data cache, fresh.
  void Stamp(const FileId& file, const Version& modTime, const std::vector<OffsetInterval>* within = nullptr);
  /// How many stamps the file's ranges carry.
  size_t StampCount(const FileId& file) const;
  /// Ends the ranges stamped at or below `syncTime`, the time up to which
  /// the hub holds this node's changes.
  void EndAtHub(const FileId& file, const Version& syncTime);
  /// Every range of the file that is left, whatever its stamp; empty
  /// ranges for a file without.
  Taken Peek(const FileId& file) const;
  /// The fresh ranges of the file only: written since its last committed
  /// write-back, so still in the data cache.
  Taken PeekFresh(const FileId& file) const;

 private:
  /// begin -> end, disjoint, neighbours joined.
  using Set = std::map<uint64_t, uint64_t>;
  struct File {
    Set fresh;
    /// Ascending by stamp.
    std::vector<std::pair<Version, Set>> stamped;
    SecureString key;
  };

  static void Insert(Set* set, uint64_t begin, uint64_t end);
  static Taken TakenOf(const Set& set, const SecureString& key);
  static void Erase(Set* set, uint64_t begin, uint64_t end);
  void DropIfEmpty(std::map<FileId, File>::iterator entry);

  std::map<FileId, File> files_;
};

}  // namespace FileStore
