// The in-memory store of whole file blocks behind the memory-cache stage: a
// bounded number of decrypted, decompressed blocks under (object, block
// index), replaced in least-recently-used order.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"

class EventTracer;

namespace BlockStore {

/// A plain object used only on its owner actor's turns: no lock, no thread,
/// no message. A block handed out by Get or Put points into its entry and
/// stays valid until that entry is removed or replaced. Stored blocks are
/// never written again: a block stored anew replaces the old one, so that a
/// reader given shared ownership of the old one, on any thread, sees it
/// whole.
class BlockMemCache {
 public:
  struct Key {
    ExtendedObjectId objectId;
    uint32_t blockIndex = 0;

    bool operator==(const Key& other) const { return objectId == other.objectId && blockIndex == other.blockIndex; }
    /// File id, then snapshot id, then block index.
    bool operator<(const Key& other) const;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  /// Stopped; fetches the tracer "FileStoreCache".
  BlockMemCache();
  ~BlockMemCache();
  BlockMemCache(const BlockMemCache&) = delete;
  BlockMemCache& operator=(const BlockMemCache&) = delete;

  /// Starts with room for ceil(bytes / block size) blocks; a budget of 0
  /// stays stopped. InvalidStateException "Already running!" while running;
  /// boost::numeric::positive_overflow when the count exceeds 32 bits.
  void Start(uint64_t bytes);
  /// Drops every block; nothing when stopped.
  void Stop();
  bool IsRunning() const { return body_ != nullptr; }
  /// Entries at most; 0 when stopped.
  uint32_t Capacity() const;

  /// The cached block, made the most recently used, its hit count raised and
  /// written to `hits` when given and shared to `owner` when given; null on a
  /// miss or when stopped.
  const Block* Get(const ExtendedObjectId& objectId, uint32_t blockIndex, int32_t* hits = nullptr,
                   std::shared_ptr<const Block>* owner = nullptr) const;
  /// Stores the block (taking its buffer) as the most recently used, evicting
  /// what exceeds the capacity; null, the block untouched, when stopped.
  const Block* Put(const ExtendedObjectId& objectId, uint32_t blockIndex, Block&& block);
  /// Drops the object's blocks in [first, end); walks every entry.
  void InvalidateRange(const ExtendedObjectId& objectId, Interval<uint32_t> interval);
  void InvalidateBlocks(const ExtendedObjectId& objectId, const std::vector<uint32_t>& indices);
  /// Drops every block; the capacity stays.
  void InvalidateAll();
  /// Drops every block of the object (this snapshot id only).
  void InvalidateFile(const ExtendedObjectId& objectId);

 private:
  // One node per block: the index owns the entries and the recency list runs
  // through them, so that a look-up reaches its block in one node instead of
  // an index node and then a list node. Nodes of an unordered map never
  // move, so the links stay valid until their entry is erased.
  struct Entry {
    std::shared_ptr<const Block> block;
    int32_t hits = 0;
    const Key* key = nullptr;  // the index's own copy
    Entry* newer = nullptr;
    Entry* older = nullptr;
  };
  struct Body {
    uint64_t capacity = 1;
    std::unordered_map<Key, Entry, KeyHash> index;
    Entry* newest = nullptr;  // the most recently used
    Entry* oldest = nullptr;
  };

  void Unlink(Entry* entry) const;
  void PushNewest(Entry* entry) const;
  void Remove(Entry* entry);
  /// Drops the object's blocks in [first, end).
  void RemoveObjectRange(const ExtendedObjectId& objectId, Interval<uint32_t> interval);

  EventTracer& tracer_;
  // Lookups reorder the recency list; they count as reads for the owner.
  mutable std::unique_ptr<Body> body_;
};

}  // namespace BlockStore
