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
//
// Laid again on top of another node's version, the ranges keep both
// changes only where the two lie apart: where the other node changed bytes
// of the ranges too, or either cut the file, the result would be neither
// version. So the record also keeps what the ranges held before this
// node's writes, where a write read it (the blocks it began or ended
// inside): what it found outside the ranges, which the version the change
// grew from holds, and what it found over them, this node's own earlier
// bytes, which the hub may hold by then; the bytes written past the file's
// end, which that version reads as zeros; and a cut of the file among the
// changes, which lives as a range does.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"
#include "Common/FileId/FileId.h"
#include "FileStore/FileStoreTypes.h"
#include "ObjectLayout/Pointers.h"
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

  /// Bytes at their offsets, ascending and disjoint.
  using Pieces = std::vector<std::pair<uint64_t, std::string>>;
  /// begin -> end, disjoint, neighbours joined.
  using Set = std::map<uint64_t, uint64_t>;
  /// offset -> bytes, disjoint.
  using Bytes = std::map<uint64_t, std::string>;
  /// What a file's ranges held before this node's writes, where a write
  /// read it.
  struct Known {
    /// What the writes found outside the ranges, within them now.
    Bytes found;
    /// What the writes wrote past the file's end, within the ranges.
    Set past;
    /// What each write found over the ranges, oldest first, at most
    /// kEarlierKept.
    std::vector<Bytes> earlier;
    /// What this node's latest writes of the file wrote, oldest first, also
    /// once they reached the hub: another node's version made on one of
    /// them holds its bytes where it left them alone.
    std::vector<Bytes> own;
  };

  /// Notes a write of the bytes `interval` with `key`, which found the
  /// file `sizeBefore` long and `found` at its bytes where it read them,
  /// and wrote `written` (none: not kept).
  void Add(const FileId& file, const OffsetInterval& interval, const SecureString& key, uint64_t sizeBefore = 0,
           const Pieces& found = {}, MemRange written = {});
  /// The file now ends at `size`: nothing past it is laid again.
  void Cut(const FileId& file, uint64_t size);
  /// This node cut the file in a change its metadata took at `stamp`:
  /// until the hub holds it, the change lies apart from no other.
  void NoteCut(const FileId& file, const Version& stamp);
  /// Whether a cut of the file the hub may not hold is among the changes.
  bool HoldsCut(const FileId& file) const;
  /// What the file's ranges held before this node's writes; nothing for
  /// a file without ranges.
  Known KnownOf(const FileId& file) const;
  /// Whether `theirs`, another node's version's bytes at `offset` of the
  /// file, left this node's ranges there alone: each byte is one this
  /// node's writes found there or wrote there before, as `known` has it
  /// (any of them), or `ours` (what the ranges hold now, at the same
  /// offset) holds. Not where no write read a byte that differs (a write
  /// that covered whole blocks read none).
  static bool Agrees(const std::vector<const Known*>& known, uint64_t offset, const std::string& theirs,
                     const std::string& ours);
  void Forget(const FileId& file);
  /// Whether the file has ranges, fresh or stamped, or a cut.
  bool Holds(const FileId& file) const { return files_.contains(file); }
  /// Whether the file has fresh ranges, which a committed write-back stamps.
  bool HasFresh(const FileId& file) const;
  /// The fresh ranges of the file, stamped `modTime`; with `within`
  /// (ascending, disjoint) only their bytes that lie in it: a write-back
  /// that carried some blocks of the file leaves the ranges of the others,
  /// which still wait in the data cache, fresh. `builtOn` is the root the
  /// write-back's first commit was made on.
  void Stamp(const FileId& file, const Version& modTime, const std::vector<OffsetInterval>* within = nullptr,
             const ObjectLayout::Pointer& builtOn = {});
  /// The root the oldest commit of the stamped ranges was made on, which
  /// the hub held: the version this node's change that the hub may not
  /// hold grew from. None without stamped ranges.
  std::optional<ObjectLayout::Pointer> Base(const FileId& file) const;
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
  /// The writes over the ranges whose finding is kept: one that found
  /// bytes older still than those may agree with no version it knows.
  static constexpr size_t kEarlierKept = 32;
  /// The bytes of this node's own writes kept over every file: a write
  /// larger is not kept, and the oldest go first. Another node's version
  /// made on a write no longer kept counts as a change of its bytes.
  static constexpr size_t kOwnBytesKept = size_t{8} << 20;
  struct Stamped {
    Version stamp;
    Set ranges;
    /// The root the first commit of the ranges was made on.
    ObjectLayout::Pointer builtOn;
  };
  struct File {
    Set fresh;
    /// Ascending by stamp.
    std::vector<Stamped> stamped;
    SecureString key;
    Known known;
    /// The stamp of the latest cut.
    std::optional<Version> cut;
  };

  static void Insert(Set* set, uint64_t begin, uint64_t end);
  static Taken TakenOf(const Set& set, const SecureString& key);
  static void Erase(Set* set, uint64_t begin, uint64_t end);
  /// Every range of the file, whatever its stamp.
  static Set AllOf(const File& file);
  /// Those that reach into or touch `near`.
  static Set AllOf(const File& file, const OffsetInterval& near);
  /// Drops what was found, and written past the end, outside the file's
  /// ranges.
  static void KeepFoundWithin(File* file);
  /// The byte at `offset`, where `bytes` holds one.
  static std::optional<char> ByteAt(const Bytes& bytes, uint64_t offset);
  /// What of `bytes` lies within `set`.
  static Bytes BytesWithin(const Bytes& bytes, const Set& set);
  static Set SetWithin(const Set& from, const Set& set);
  void DropIfEmpty(std::map<FileId, File>::iterator entry);

  std::map<FileId, File> files_;
  /// Known::own of each file, apart from `files_`, whose records go once
  /// their ranges are at the hub; and their order over all files.
  std::map<FileId, std::deque<Bytes>> own_;
  std::deque<std::pair<FileId, size_t>> ownOrder_;
  size_t ownBytes_ = 0;
};

}  // namespace FileStore
