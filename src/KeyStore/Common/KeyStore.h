// The byte-level key store: an ordered map from byte keys to byte values with
// point reads, single writes, atomic write batches, consistent snapshots and
// forward and reverse range iteration. Every local store of the system rests
// on it: the in-memory store, the LMDB store, and wrappers around either.
//
// Keys and values cross the interface as MemRange views. A store never keeps
// a caller's range: what it stores it copies. A range a store hands out stays
// valid only as long as the object owning the bytes (the caller's buffer for
// Get, the iterator for Key and Value).
//
// Every failure is an exception: a missing key in Get std::out_of_range, an
// empty key in Put std::invalid_argument, an operation a store does not offer
// NotImplementedException "This operation is not implemented.".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/Common/KeyStoreStats.h"

namespace boost::filesystem {
class path;
}

namespace Config {
class Setting;
using SettingList = std::vector<Setting>;
}  // namespace Config

/// The bounds of an iteration, both inclusive and compared with the store's
/// comparator. An empty `start` means no lower bound. An empty `end` means no
/// upper bound; a reverse iterator with an empty `end` starts on the store's
/// greatest key.
struct KeyRange {
  KeyRange() = default;
  KeyRange(MemRange startKey, MemRange endKey) : start(startKey), end(endKey) {}

  MutableBuffer start;
  MutableBuffer end;
};

/// The kind of one write-batch entry. Visitors ignore any other value.
enum class KeyStoreOperation : uint8_t { Put = 1, Delete = 2 };

/// Called by a persistent store with the error's text when its files report
/// a fatal error (corrupted data).
using KeyStoreFatalErrorHandler = std::function<void(const std::string&)>;

/// The five values of KeyStore::GetStats; the stores of this system return
/// zeros.
using KeyStoreSummaryStats = std::array<uint64_t, 5>;

/// An opaque token of a frozen, consistent view of one store. The caller owns
/// it, passes it to reads and iterators and gives it back through
/// ReleaseSnapshot (destroying it has the same effect). It must not outlive
/// the store that made it.
class SnapshotHandle {
 public:
  virtual ~SnapshotHandle() = default;
};

/// Ascending iteration over a key range in one consistent view. The view is
/// fixed at creation and kept alive until the iterator is destroyed, which
/// must happen before the store is destroyed. One thread at a time.
class KeyStoreIterator {
 public:
  virtual ~KeyStoreIterator() = default;

  /// Back to the smallest key of the range.
  virtual void Reset() = 0;
  /// To the successor of the current key.
  virtual void MoveNext() = 0;
  /// True while the iterator stands on an entry of the range.
  virtual bool IsValid() = 0;
  /// True when iteration stopped at a limit while the range still holds
  /// entries; byte-store iterators have no limit and answer false.
  virtual bool StatusFlag() = 0;
  /// The current key and value; read them only while IsValid. Valid until
  /// the iterator moves or dies.
  virtual MemRange Key() = 0;
  virtual MemRange Value() = 0;
};

/// Descending iteration; the same contract as KeyStoreIterator with the
/// greatest key of the range first.
class KeyStoreReverseIterator {
 public:
  virtual ~KeyStoreReverseIterator() = default;

  virtual void Reset() = 0;
  virtual void MoveNext() = 0;
  virtual bool IsValid() = 0;
  virtual bool StatusFlag() = 0;
  virtual MemRange Key() = 0;
  virtual MemRange Value() = 0;
};

/// Pending changes, at most one per key, in the store's key order. A batch
/// dropped without commit changes nothing. Not synchronised: one thread fills
/// it at a time.
class WriteBatch {
 public:
  using Visitor = std::function<void(KeyStoreOperation, MemRange key, MemRange value)>;

  virtual ~WriteBatch() = default;

  /// Records a put of copies of key and value, replacing any earlier entry
  /// for the key.
  virtual void Put(MemRange key, MemRange value) = 0;
  /// Records a delete of the key, replacing any earlier entry for it.
  virtual void Delete(MemRange key) = 0;
  /// Calls the visitor once per key in key order; a delete passes an empty
  /// value.
  virtual void Visit(const Visitor& visitor) = 0;
  /// The number of keys with an entry.
  virtual size_t GetSize() = 0;
};

/// The ordered byte store. Which operations may run concurrently is decided
/// by each implementation (see there).
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  /// Copies the value of key, as the snapshot (or, when null, the current
  /// state) sees it, into buffer, growing the buffer as needed, and returns
  /// the view of the copy inside buffer. A missing key throws
  /// std::out_of_range.
  virtual MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const = 0;
  /// Whether key holds a value in that view.
  virtual bool Exists(MemRange key, const SnapshotHandle* snapshot) const = 0;
  /// A shortcut to the first entry of a walk over [key, key] in the
  /// snapshot's view: key's value when one direct search finds it, its bytes
  /// in place, valid while the snapshot lives. Anything else (a miss, a
  /// search that failed, no snapshot, a store without the shortcut) answers
  /// nothing and raises nothing, and the caller walks: on a damaged store a
  /// walk may find what a direct search misses, and it raises the store's
  /// errors where it always did. Copies nothing, so a damaged value is
  /// found out by whoever reads it. This base has no shortcut.
  virtual std::optional<MemRange> FindInPlace(MemRange /*key*/, const SnapshotHandle* /*snapshot*/) const {
    return std::nullopt;
  }
  /// What a walk over [key, key] in the view (the snapshot's, or the current
  /// state when null) finds: key's value, copied into buffer and viewed
  /// there, or nothing when the key is not stored. A store answers it by one
  /// direct search where it can, without an iterator, and raises what the
  /// walk raises; a miss is an answer too, so a caller that mostly misses
  /// (the previous values of new keys) walks nowhere. This base walks.
  virtual std::optional<MemRange> Lookup(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) {
    const std::unique_ptr<KeyStoreIterator> walk = GetIterator(KeyRange(key, key), snapshot);
    if (!walk->IsValid()) {
      return std::nullopt;
    }
    return CopyInto(walk->Value(), buffer);
  }
  /// Stores copies of key and value; an empty key throws
  /// std::invalid_argument.
  virtual void Put(MemRange key, MemRange value) = 0;
  /// Removes key; an absent key is no error.
  virtual void Delete(MemRange key) = 0;
  /// A new empty batch of this store's own kind, in the store's key order.
  virtual std::shared_ptr<WriteBatch> CreateWriteBatch() = 0;
  /// Applies every entry of the batch as one change: no reader sees part of
  /// it. The batch must come from this store's CreateWriteBatch.
  virtual void CommitWrites(std::shared_ptr<WriteBatch> batch) = 0;
  /// Iterators over the range in one view (the snapshot's, or the state at
  /// creation when null), positioned on the first entry of their direction.
  virtual std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) = 0;
  virtual std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                                      const SnapshotHandle* snapshot) = 0;
  /// Freezes the current state; later changes do not reach the snapshot.
  virtual std::unique_ptr<SnapshotHandle> CreateSnapshot() = 0;
  virtual KeyStoreSummaryStats GetStats() = 0;
  /// Gives a snapshot back; the handle is consumed.
  virtual void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) = 0;
  /// Makes committed data durable where the store has a disk.
  virtual void Flush() = 0;
  /// The comparator the store was built with (the same object).
  virtual std::shared_ptr<KeyComparator> GetComparator() = 0;
  /// A copy of the counters, open-object counts taken at the time of the call.
  virtual KeyStoreStats GetCounters() = 0;
  /// Removes every key.
  virtual void DeleteAll() = 0;
  /// Copies the store's data to the destination; a store without backup
  /// throws NotImplementedException.
  virtual void Backup(const boost::filesystem::path& destination) = 0;
  /// Stops new long-running work and waits until the running one has ended.
  virtual void Quiesce() = 0;
  /// Applies changed settings.
  virtual void Reconfigure(const Config::SettingList& settings) = 0;
  /// The longest key a commit takes: a longer one makes the commit throw.
  /// Stores without such a limit answer the largest 32-bit value.
  virtual uint32_t GetMaxKeySize() const { return std::numeric_limits<uint32_t>::max(); }

 protected:
  /// The copy Get and Lookup hand out: an empty value views the buffer's
  /// start.
  static MemRange CopyInto(MemRange value, MutableBufferBase* buffer) {
    return value.Size() == 0 ? MemRange(buffer->Data(), 0) : buffer->Copy(value);
  }
};

/// A store with files under a directory.
class PersistentKeyStore : public KeyStore {
 public:
  using path = boost::filesystem::path;

  /// How Open treats what is already in the directory.
  enum class ResourcePolicy : uint8_t {
    Keep = 0,
    Recreate = 1,  ///< remove the directory first: a fresh, empty store
  };

  /// Whether Open created the store's data file.
  enum class OpenResult : uint8_t { Existing = 0, Created = 1 };

  /// Opens or creates the store's files; opening an open store is an error.
  virtual OpenResult Open(const path& directory, ResourcePolicy policy) = 0;
  /// Quiesces, then closes the store.
  virtual void Close() = 0;
  /// Keeps a copy of the handler, replacing any earlier one; the store calls
  /// it with the error's text when its files report a fatal error.
  virtual void SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) = 0;
  /// A copy of the path given to Open.
  virtual path GetPath() = 0;
  /// A store object over the same files that only reads.
  virtual std::unique_ptr<PersistentKeyStore> CreateReadOnlyClone() const = 0;
};
