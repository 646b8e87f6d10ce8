/*
 * Keeps blocks in a hash index whose entries are also chained by recency of use, so finding,
 * refreshing or evicting one block needs no walk along the chain. Everything hangs off one body
 * that exists from Start to Stop; without it look-ups miss, and stores and invalidations do
 * nothing but trace. Put adds at the newest end and evicts from the oldest, while Get moves what
 * it finds to the newest end. A single entry has to leave the chain before it leaves the index,
 * because its neighbours point at it.
 */
#include "BlockStore/Pipeline/MemCache/BlockMemCache.h"

#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

constexpr uint32_t kNoBlock = 0xFFFFFFFF;

void TraceObject(EventTracer& tracer, const char* operation, const ExtendedObjectId& objectId) {
  if (tracer.IsTracing()) {
    Tuple ids;
    ids.Append(static_cast<const Version&>(objectId.objectId));
    ids.Append(objectId.snapshotId);
    tracer.Trace(std::string(operation), TupleElement(static_cast<const ConstTuple&>(ids)));
  }
}

void TraceBlock(EventTracer& tracer, const char* operation, const ExtendedObjectId& objectId, uint32_t index) {
  if (tracer.IsTracing()) {
    Tuple ids;
    ids.Append(static_cast<const Version&>(objectId.objectId));
    ids.Append(objectId.snapshotId);
    tracer.Trace(std::string(operation), TupleElement(static_cast<const ConstTuple&>(ids)), index);
  }
}

}  // namespace

// RemoveObjectRange relies on the block index being compared last: the keys between two bounds of
// one object and snapshot are then exactly that object's blocks in the interval.
bool BlockMemCache::Key::operator<(const Key& other) const {
  if (!(objectId.objectId == other.objectId.objectId)) {
    return objectId.objectId < other.objectId.objectId;
  }
  if (objectId.snapshotId != other.objectId.snapshotId) {
    return objectId.snapshotId < other.objectId.snapshotId;
  }
  return blockIndex < other.blockIndex;
}

size_t BlockMemCache::KeyHash::operator()(const Key& key) const {
  const uint64_t object = MixHash64(key.objectId.objectId.ToInode(), key.objectId.snapshotId);
  return static_cast<size_t>(MixHash64(object, key.blockIndex));
}

BlockMemCache::BlockMemCache() : tracer_(EventTracerManager::Instance().GetTracer("FileStoreCache")) {}

BlockMemCache::~BlockMemCache() { Stop(); }

void BlockMemCache::Start(uint64_t bytes) {
  if (body_ != nullptr) {
    ORVIK_THROW(InvalidStateException("Already running!"));
  }
  if (bytes == 0) {
    return;
  }
  const uint64_t blockSize = BlockBuffer::BlockDataSize();
  // Before the kelsum's block size is known every block counts as one byte,
  // which only makes the cache larger than asked, never unusable.
  const uint64_t divisor = blockSize == 0 ? 1 : blockSize;
  // Filled in aside and assigned last, so a count that does not fit 32 bits throws with the cache
  // still stopped.
  auto body = std::make_unique<Body>();
  // Rounds up without adding to bytes, which could overflow: with blocks of 40, a budget of 100
  // gives 99 / 40 + 1 = 3 and one of 80 gives 2. A budget of 0 must have returned above, since
  // bytes - 1 would wrap.
  body->capacity = boost::numeric_cast<uint32_t>((bytes - 1) / divisor + 1);
  body->index.max_load_factor(1.0);
  body_ = std::move(body);
}

void BlockMemCache::Stop() { body_.reset(); }

uint32_t BlockMemCache::Capacity() const {
  return body_ == nullptr ? 0 : boost::numeric_cast<uint32_t>(body_->capacity);
}

const Block* BlockMemCache::Get(const ExtendedObjectId& objectId, uint32_t blockIndex, int32_t* hits,
                                std::shared_ptr<const Block>* owner) const {
  TraceBlock(tracer_, "Get", objectId, blockIndex);
  if (body_ == nullptr) {
    return nullptr;
  }
  const auto found = body_->index.find(Key{objectId, blockIndex});
  if (found == body_->index.end()) {
    return nullptr;
  }
  Entry* entry = &found->second;
  if (entry != body_->newest) {
    Unlink(entry);
    PushNewest(entry);
  }
  // Counts since the block was stored, so the first look-up after a Put reports 1; GetCachedBlocks
  // tells a first hit by that.
  ++entry->hits;
  if (hits != nullptr) {
    *hits = entry->hits;
  }
  if (owner != nullptr) {
    *owner = entry->block;
  }
  return entry->block.get();
}

const Block* BlockMemCache::Put(const ExtendedObjectId& objectId, uint32_t blockIndex, Block&& block) {
  TraceBlock(tracer_, "Put", objectId, blockIndex);
  if (body_ == nullptr) {
    return nullptr;
  }
  const auto [position, added] = body_->index.try_emplace(Key{objectId, blockIndex});
  Entry* entry = &position->second;
  if (added) {
    // Points at the key inside the node, so eviction can get from an entry back to its place in
    // the index.
    entry->key = &position->first;
  } else {
    Unlink(entry);
  }
  // A block stored again replaces the old one, its hits start afresh; the
  // old one lives on, unchanged, while a reader still shares it.
  entry->block = std::make_shared<const Block>(std::move(block));
  entry->hits = 0;
  PushNewest(entry);
  // The new entry is at the newest end and the capacity is at least 1, so this loop cannot evict
  // it and the pointer returned below is good.
  while (body_->index.size() > body_->capacity) {
    Remove(body_->oldest);
  }
  return entry->block.get();
}

// The entry must be in the chain. One already taken out has two null links, and unlinking it again
// would set both ends of the list to null.
void BlockMemCache::Unlink(Entry* entry) const {
  (entry->newer != nullptr ? entry->newer->older : body_->newest) = entry->older;
  (entry->older != nullptr ? entry->older->newer : body_->oldest) = entry->newer;
  entry->newer = nullptr;
  entry->older = nullptr;
}

void BlockMemCache::PushNewest(Entry* entry) const {
  entry->older = body_->newest;
  entry->newer = nullptr;
  if (body_->newest != nullptr) {
    body_->newest->newer = entry;
  } else {
    body_->oldest = entry;
  }
  body_->newest = entry;
}

void BlockMemCache::Remove(Entry* entry) {
  Unlink(entry);
  // Found before the erase: the key lives in the node that goes.
  body_->index.erase(body_->index.find(*entry->key));
}

// Needs a running cache; the callers check. The index has no order, so the cost grows with all
// cached entries, not with the interval. The end is exclusive: [2, 5) drops blocks 2, 3 and 4.
void BlockMemCache::RemoveObjectRange(const ExtendedObjectId& objectId, Interval<uint32_t> interval) {
  const Key lower{objectId, interval.first};
  const Key upper{objectId, interval.end};
  for (auto position = body_->index.begin(); position != body_->index.end();) {
    if (!(position->first < lower) && position->first < upper) {
      Unlink(&position->second);
      position = body_->index.erase(position);
    } else {
      ++position;
    }
  }
}

void BlockMemCache::InvalidateRange(const ExtendedObjectId& objectId, Interval<uint32_t> interval) {
  TraceObject(tracer_, "InvalidateRange", objectId);
  if (body_ == nullptr) {
    return;
  }
  RemoveObjectRange(objectId, interval);
}

void BlockMemCache::InvalidateBlocks(const ExtendedObjectId& objectId, const std::vector<uint32_t>& indices) {
  TraceObject(tracer_, "InvalidateBlocks", objectId);
  if (body_ == nullptr) {
    return;
  }
  // One look-up per index instead of a walk over the whole cache. An index that is not cached, or
  // is listed twice, is simply not found.
  for (const uint32_t index : indices) {
    const auto found = body_->index.find(Key{objectId, index});
    if (found != body_->index.end()) {
      Unlink(&found->second);
      body_->index.erase(found);
    }
  }
}

void BlockMemCache::InvalidateAll() {
  if (tracer_.IsTracing()) {
    const Tuple none;
    tracer_.Trace(std::string("InvalidateAll"), TupleElement(static_cast<const ConstTuple&>(none)));
  }
  if (body_ == nullptr) {
    return;
  }
  body_->index.clear();
  // The entries went with the index, so both ends must be reset or the next Put would link to
  // freed memory.
  body_->newest = nullptr;
  body_->oldest = nullptr;
}

void BlockMemCache::InvalidateFile(const ExtendedObjectId& objectId) {
  TraceObject(tracer_, "InvalidateFile", objectId);
  if (body_ == nullptr) {
    return;
  }
  // The same removal as InvalidateRange over [0, 0xFFFFFFFF), without a
  // second trace event.
  RemoveObjectRange(objectId, {0, kNoBlock});
}

}  // namespace BlockStore
