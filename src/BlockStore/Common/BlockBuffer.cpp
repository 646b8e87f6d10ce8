#include "BlockStore/Common/BlockBuffer.h"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

// The idle stack is a lock-free LIFO list whose nodes live in the first
// cache line of each raw allocation, ahead of its aux area: a release pushes
// the allocation itself and an allocation pops it, with no node to find or
// free on either path. The node also remembers the allocation's capacity, so
// storage made for another block data size (tests change it; a file system
// sets it once) is freed instead of handed out too small.
struct alignas(64) Node {
  std::atomic<uint64_t> next{0};
  size_t capacity = 0;
};
constexpr size_t kNodeSize = sizeof(Node);
static_assert(kNodeSize == 64);

char* RawOf(Node* node) { return reinterpret_cast<char*>(node) + kNodeSize; }
Node* NodeOf(char* raw) { return reinterpret_cast<Node*>(raw - kNodeSize); }

Node* NewAllocation(size_t rawSize) {
  void* memory = ::operator new (kNodeSize + rawSize, std::align_val_t{64});
  Node* node = new (memory) Node();
  node->capacity = rawSize;
  return node;
}

void DeleteAllocation(Node* node) noexcept {
  node->~Node();
  ::operator delete (node, std::align_val_t{64});
}

// A head is one 64-bit word: the node's address in the low 48 bits, a tag
// in the high 16 that every pop increments, so a head that was popped and
// pushed back between a reader's load and its exchange does not compare
// equal (ABA). A stale reader may look at a node that another thread has
// popped meanwhile: idle storage is only freed while no thread allocates
// (a drain at file-system teardown, the pool's end).
constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;

Node* AddressOf(uint64_t head) { return reinterpret_cast<Node*>(head & kAddressMask); }
uint64_t TagOf(uint64_t head) { return head >> 48; }
uint64_t Pack(Node* node, uint64_t tag) { return (reinterpret_cast<uint64_t>(node) & kAddressMask) | (tag << 48); }

class TaggedStack {
 public:
  void Push(Node* node) noexcept { PushChain(node, node); }

  /// Pushes nodes already linked from first to last through `next`, in one
  /// exchange: first becomes the top.
  void PushChain(Node* first, Node* last) noexcept {
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
      last->next.store(reinterpret_cast<uint64_t>(AddressOf(head)), std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, Pack(first, TagOf(head)), std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  Node* Pop() noexcept {
    uint64_t head = head_.load(std::memory_order_acquire);
    while (AddressOf(head) != nullptr) {
      Node* node = AddressOf(head);
      const uint64_t next = node->next.load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, Pack(reinterpret_cast<Node*>(next), TagOf(head) + 1),
                                      std::memory_order_acquire, std::memory_order_acquire)) {
        return node;
      }
    }
    return nullptr;
  }

 private:
  std::atomic<uint64_t> head_{0};
};

// Each thread keeps the storage it released last in a small cache of its
// own, in front of the shared stack: a block stage that takes and gives back
// buffers in steady state touches no line another thread writes. A full
// cache moves its older half to the shared stack in one exchange; an empty
// one takes from the shared stack. Only the owner changes its cache and its
// counts; the pool reads them for the counts and drains them at teardown,
// when no thread allocates. Atomics make those reads well defined; relaxed
// loads and stores cost the owner nothing.
struct alignas(64) ThreadCache {
  static constexpr uint32_t kCapacity = 16;

  std::atomic<Node*> slots[kCapacity] = {};
  std::atomic<uint32_t> cached{0};
  // Buffers this thread took minus those it gave back, not yet added to the
  // pool's shared in-use count.
  std::atomic<int64_t> unpublishedInUse{0};
};

// The shared in-use count is brought up to date every this many takes or
// releases of a thread, so that it is written rarely and read cheaply.
constexpr int64_t kPublishEvery = 64;

class BlockBufferPool {
 public:
  ~BlockBufferPool() {
    FreeIdle();
    blockDataSize_.store(0);
  }

  static BlockBufferPool& Instance() {
    static BlockBufferPool pool;
    return pool;
  }

  size_t BlockDataSize() const { return blockDataSize_.load(std::memory_order_relaxed); }
  void SetBlockDataSize(size_t size) { blockDataSize_.store(size, std::memory_order_relaxed); }

  /// Storage of RawBufferSize bytes, idle storage first: this thread's
  /// latest release, else the shared stack's, else new storage.
  char* Acquire() {
    const size_t rawSize = BlockDataSize() + BlockBuffer::kAuxBufferSize;
    ThreadCache* cache = LocalCache();
    Node* node = nullptr;
    while ((node = TakeIdle(cache)) != nullptr) {
      if (node->capacity == rawSize) {
        break;
      }
      DeleteAllocation(node);
    }
    if (node == nullptr) {
      node = NewAllocation(rawSize);
    }
    const int64_t inUse = CountInUse(cache, 1);
    if (inUse > 0 && inUse % 2000 == 0) {
      ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Too many buffers allocated: " << inUse);
    }
    return RawOf(node);
  }

  void Release(char* raw) noexcept {
    ThreadCache* cache = LocalCache();
    CountInUse(cache, -1);
    Node* node = NodeOf(raw);
    if (node->capacity != BlockDataSize() + BlockBuffer::kAuxBufferSize) {
      DeleteAllocation(node);
      return;
    }
    if (cache == nullptr) {
      sharedIdle_.fetch_add(1, std::memory_order_relaxed);
      idle_.Push(node);
      return;
    }
    uint32_t count = cache->cached.load(std::memory_order_relaxed);
    if (count == ThreadCache::kCapacity) {
      count = SpillHalf(*cache, count);
    }
    cache->slots[count].store(node, std::memory_order_relaxed);
    cache->cached.store(count + 1, std::memory_order_relaxed);
  }

  void FreeIdle() noexcept {
    {
      ThreadMutexLock lock(cachesMutex_);
      for (ThreadCache* cache : caches_) {
        DrainCache(*cache);
      }
    }
    while (Node* node = idle_.Pop()) {
      sharedIdle_.fetch_sub(1, std::memory_order_relaxed);
      DeleteAllocation(node);
    }
  }

  uint32_t InUse() {
    int64_t total = publishedInUse_.load(std::memory_order_relaxed);
    ThreadMutexLock lock(cachesMutex_);
    for (const ThreadCache* cache : caches_) {
      total += cache->unpublishedInUse.load(std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(total);
  }

  uint32_t Idle() {
    uint64_t total = sharedIdle_.load(std::memory_order_relaxed);
    ThreadMutexLock lock(cachesMutex_);
    for (const ThreadCache* cache : caches_) {
      total += cache->cached.load(std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(total);
  }

  void Register(ThreadCache* cache) {
    ThreadMutexLock lock(cachesMutex_);
    caches_.push_back(cache);
  }

  /// A thread's end: its idle storage goes to the shared stack, its count to
  /// the shared one.
  void Retire(ThreadCache* cache) noexcept {
    ThreadMutexLock lock(cachesMutex_);
    const uint32_t count = cache->cached.load(std::memory_order_relaxed);
    if (count > 0) {
      SpillOldest(*cache, count, count);
    }
    publishedInUse_.fetch_add(cache->unpublishedInUse.exchange(0, std::memory_order_relaxed),
                              std::memory_order_relaxed);
    std::erase(caches_, cache);
  }

 private:
  static ThreadCache* LocalCache() noexcept;

  Node* TakeIdle(ThreadCache* cache) noexcept {
    if (cache != nullptr) {
      const uint32_t count = cache->cached.load(std::memory_order_relaxed);
      if (count > 0) {
        Node* node = cache->slots[count - 1].load(std::memory_order_relaxed);
        cache->cached.store(count - 1, std::memory_order_relaxed);
        return node;
      }
    }
    Node* node = idle_.Pop();
    if (node != nullptr) {
      sharedIdle_.fetch_sub(1, std::memory_order_relaxed);
    }
    return node;
  }

  /// Adds delta to the in-use count and returns the count as this thread
  /// sees it: exact while one thread allocates, within a few publishing
  /// steps of each thread otherwise.
  int64_t CountInUse(ThreadCache* cache, int64_t delta) noexcept {
    if (cache == nullptr) {
      return publishedInUse_.fetch_add(delta, std::memory_order_relaxed) + delta;
    }
    const int64_t unpublished = cache->unpublishedInUse.load(std::memory_order_relaxed) + delta;
    if (unpublished >= kPublishEvery || unpublished <= -kPublishEvery) {
      cache->unpublishedInUse.store(0, std::memory_order_relaxed);
      return publishedInUse_.fetch_add(unpublished, std::memory_order_relaxed) + unpublished;
    }
    cache->unpublishedInUse.store(unpublished, std::memory_order_relaxed);
    return publishedInUse_.load(std::memory_order_relaxed) + unpublished;
  }

  /// Moves the older half of a full cache to the shared stack; returns the
  /// number left.
  uint32_t SpillHalf(ThreadCache& cache, uint32_t count) noexcept {
    const uint32_t moved = count / 2;
    SpillOldest(cache, count, moved);
    return count - moved;
  }

  /// Pushes the `moved` oldest of the cache's `count` nodes as one chain,
  /// the newest of them on top, and shifts the rest down.
  void SpillOldest(ThreadCache& cache, uint32_t count, uint32_t moved) noexcept {
    for (uint32_t i = 1; i < moved; ++i) {
      Node* node = cache.slots[i].load(std::memory_order_relaxed);
      node->next.store(reinterpret_cast<uint64_t>(cache.slots[i - 1].load(std::memory_order_relaxed)),
                       std::memory_order_relaxed);
    }
    sharedIdle_.fetch_add(moved, std::memory_order_relaxed);
    idle_.PushChain(cache.slots[moved - 1].load(std::memory_order_relaxed),
                    cache.slots[0].load(std::memory_order_relaxed));
    for (uint32_t i = moved; i < count; ++i) {
      cache.slots[i - moved].store(cache.slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    cache.cached.store(count - moved, std::memory_order_relaxed);
  }

  static void DrainCache(ThreadCache& cache) noexcept {
    const uint32_t count = cache.cached.exchange(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
      DeleteAllocation(cache.slots[i].load(std::memory_order_relaxed));
    }
  }

  // The stack head and the shared counters, which the slow paths change, lie
  // on cache lines of their own, apart from the block data size that every
  // allocation and release reads.
  alignas(64) TaggedStack idle_;
  alignas(64) std::atomic<int64_t> publishedInUse_{0};
  alignas(64) std::atomic<uint64_t> sharedIdle_{0};
  alignas(64) std::atomic<size_t> blockDataSize_{0};
  ThreadMutex cachesMutex_;
  std::vector<ThreadCache*> caches_ GUARDED_BY(cachesMutex_);
};

// The cache lives as long as its thread; a buffer released after it is gone
// (one held by an object of static storage, for instance) goes to the shared
// stack directly.
thread_local ThreadCache* tlsCache = nullptr;
thread_local bool tlsCacheGone = false;

struct ThreadCacheOwner {
  ThreadCacheOwner() {
    BlockBufferPool::Instance().Register(&cache);
    tlsCache = &cache;
  }
  ~ThreadCacheOwner() {
    tlsCache = nullptr;
    tlsCacheGone = true;
    BlockBufferPool::Instance().Retire(&cache);
  }
  ThreadCacheOwner(const ThreadCacheOwner&) = delete;
  ThreadCacheOwner& operator=(const ThreadCacheOwner&) = delete;

  ThreadCache cache;
};

ThreadCache* BlockBufferPool::LocalCache() noexcept {
  if (tlsCache != nullptr) {
    return tlsCache;
  }
  if (tlsCacheGone) {
    return nullptr;
  }
  thread_local ThreadCacheOwner owner;
  return tlsCache;
}

}  // namespace

size_t BlockBuffer::BlockDataSize() { return BlockBufferPool::Instance().BlockDataSize(); }

void BlockBuffer::SetBlockDataSize(size_t size) { BlockBufferPool::Instance().SetBlockDataSize(size); }

void BlockBuffer::ReleasePooledBuffers() {
  BlockBufferPool& pool = BlockBufferPool::Instance();
  pool.FreeIdle();
  pool.SetBlockDataSize(0);
}

namespace {

// The clients of the process that hold the block data size.
ThreadMutex holdersMutex;
uint32_t holders GUARDED_BY(holdersMutex) = 0;

}  // namespace

void BlockBuffer::HoldBlockDataSize(size_t size) {
  const ThreadMutexLock lock(holdersMutex);
  if (holders > 0 && BlockDataSize() != size) {
    ORVIK_THROW(InvalidStateException("Another kelsum of this process runs with another block size"),
                BlockDataSize(), size);
  }
  SetBlockDataSize(size);
  ++holders;
}

void BlockBuffer::LetGoOfBlockDataSize(bool held) {
  const ThreadMutexLock lock(holdersMutex);
  if (held && holders > 0) {
    --holders;
  }
  if (holders == 0) {
    ReleasePooledBuffers();
  }
}

uint32_t BlockBuffer::InUseCount() { return BlockBufferPool::Instance().InUse(); }
uint32_t BlockBuffer::IdleCount() { return BlockBufferPool::Instance().Idle(); }

void BlockBuffer::ValidateSize(size_t dataSize, size_t /*auxSize*/) {
  const size_t blockDataSize = BlockDataSize();
  if (dataSize > blockDataSize) {
    ORVIK_THROW(InvalidArgumentException("Requested size is larger than the block data size"), blockDataSize,
                dataSize);
  }
}

BlockBuffer::BlockBuffer(size_t dataSize) { SetBufferSize(dataSize); }

BlockBuffer::BlockBuffer(const MemRange& data, const MemRange& aux) { Assign(data, aux); }

BlockBuffer::BlockBuffer(const std::string& data) { Assign(MemRange(data.data(), data.size()), MemRange()); }

BlockBuffer::BlockBuffer(const BlockBuffer& other) : BasicMutableBuffer() {
  Assign(other.GetRange(), other.aux_.GetRange());
}

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept : BasicMutableBuffer() { TakeStorage(other); }

BlockBuffer& BlockBuffer::operator=(const BlockBuffer& other) {
  if (this != &other) {
    Assign(other.GetRange(), other.aux_.GetRange());
  }
  return *this;
}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
  MoveAssign(other);
  return *this;
}

BlockBuffer::~BlockBuffer() { Release(); }

void BlockBuffer::SetViews(char* raw, size_t dataSize, char* data) noexcept {
  if (raw == nullptr) {
    data_ = nullptr;
    size_ = 0;
    aux_ = BasicMutableBuffer();
    raw_ = BasicMutableBuffer();
    return;
  }
  aux_ = BasicMutableBuffer(raw, kAuxBufferSize);
  data_ = data == nullptr ? raw + kAuxBufferSize : data;
  size_ = dataSize;
  // A borrowed buffer's raw view is its aux area alone: its data lie
  // elsewhere.
  raw_ = BasicMutableBuffer(raw, data == nullptr ? dataSize + kAuxBufferSize : kAuxBufferSize);
}

BlockBuffer BlockBuffer::Borrow(MemRange data) {
  BlockBuffer buffer;
  if (data.IsEmpty()) {
    return buffer;
  }
  ValidateSize(data.Size(), 0);
  buffer.SetBufferSize(0);
  buffer.SetViews(buffer.raw_.Data(), data.Size(), const_cast<char*>(data.Data()));
  return buffer;
}

void BlockBuffer::Own() {
  if (!IsBorrowed()) {
    return;
  }
  const char* const lent = Data();
  const size_t size = Size();
  SetViews(raw_.Data(), size);
  if (size != 0) {
    std::memcpy(Data(), lent, size);
  }
}

void BlockBuffer::ThrowNoRawView() {
  ORVIK_THROW(AssertionFailedException("A borrowed block buffer has no raw view"));
}

void BlockBuffer::Alloc(size_t size) {
  if (IsAllocated()) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."), "Already allocated!");
  }
  ValidateSize(size, 0);
  SetViews(BlockBufferPool::Instance().Acquire(), size);
}

void BlockBuffer::Release() noexcept {
  if (!IsAllocated()) {
    return;
  }
  BlockBufferPool::Instance().Release(raw_.Data());
  SetViews(nullptr, 0);
}

bool BlockBuffer::AllocateOrResize(size_t size) {
  Own();
  if (!IsAllocated()) {
    Alloc(size);
    return true;
  }
  if (size == Size()) {
    return false;
  }
  ValidateSize(size, 0);
  SetViews(raw_.Data(), size);
  return false;
}

void BlockBuffer::SetBufferSize(uint64_t size) {
  if (AllocateOrResize(size)) {
    ClearAuxBuffer();
  }
}

void BlockBuffer::Resize(uint64_t size) {
  const size_t oldSize = Size();
  SetBufferSize(size);
  if (size > oldSize) {
    ZeroData(oldSize, size - oldSize);
  }
}

MemRange BlockBuffer::Copy(MemRange source, uint64_t offset, uint64_t length) {
  Own();
  const size_t oldSize = Size();
  // The base's two steps, timed under their names; sizing goes through
  // this buffer's SetBufferSize, which takes pooled storage.
  const uint64_t count = CopyPrepare(source.Size(), offset, length);
  const MemRange copied = count == 0 ? MemRange(Data() + offset, 0) : CopyImpl(source, offset, count);
  if (oldSize < offset) {
    ZeroData(oldSize, offset - oldSize);
  }
  return copied;
}

MemRange BlockBuffer::Fill(int value, uint64_t offset, uint64_t length) {
  Own();
  return BasicMutableBuffer::Fill(value, offset, length);
}

char* BlockBuffer::At(uint64_t index) {
  Own();
  return BasicMutableBuffer::At(index);
}

void BlockBuffer::ZeroData(size_t offset, size_t length) {
  if (!IsAllocated()) {
    return;
  }
  Own();
  const size_t capacity = BlockDataSize();
  if (offset > capacity) {
    return;
  }
  if (length == 0) {
    length = capacity - offset;
  }
  if (offset + length > capacity || NodeOf(raw_.Data())->capacity < kAuxBufferSize + offset + length) {
    return;
  }
  std::memset(Data() + offset, 0, length);
}

void BlockBuffer::ClearAuxBuffer() {
  if (IsAllocated()) {
    std::memset(aux_.Data(), 0, kAuxBufferSize);
  }
}

BasicMutableBuffer& BlockBuffer::ResetAuxBuffer() {
  ClearAuxBuffer();
  return aux_;
}

BasicMutableBuffer& BlockBuffer::AllocateRawBuffer(size_t rawSize) {
  if (rawSize < kAuxBufferSize) {
    ORVIK_THROW(InvalidArgumentException("Requested size is smaller than the block aux buffer size"), kAuxBufferSize,
                rawSize);
  }
  SetBufferSize(rawSize - kAuxBufferSize);
  return raw_;
}

void BlockBuffer::Assign(const MemRange& data, const MemRange& aux) {
  if (data.IsEmpty() && aux.IsEmpty()) {
    Release();
    return;
  }
  ValidateSize(data.Size(), aux.Size());
  // The aux area is fixed; content beyond it is refused before anything
  // changes.
  if (aux.Size() > kAuxBufferSize) {
    ORVIK_THROW(InvalidArgumentException("Requested size is larger than the block aux buffer size"), kAuxBufferSize,
                aux.Size());
  }
  SetBufferSize(data.Size());
  if (!aux.IsEmpty()) {
    std::memcpy(aux_.Data(), aux.Data(), aux.Size());
  }
  if (!data.IsEmpty()) {
    std::memcpy(Data(), data.Data(), data.Size());
  }
}

void BlockBuffer::TakeStorage(BlockBuffer& other) noexcept {
  Release();
  if (&other == this) {
    return;
  }
  if (other.IsAllocated()) {
    SetViews(other.raw_.Data(), other.Size(), other.IsBorrowed() ? other.Data() : nullptr);
  }
  other.SetViews(nullptr, 0);
}

void BlockBuffer::MoveAssign(BlockBuffer& other) noexcept {
  if (other.Data() == Data() && other.Size() == Size()) {
    return;
  }
  TakeStorage(other);
}

bool operator==(const BlockBuffer& a, const BlockBuffer& b) {
  const auto same = [](MemRange x, MemRange y) {
    return x.Size() == y.Size() && (x.Size() == 0 || std::memcmp(x.Data(), y.Data(), x.Size()) == 0);
  };
  return same(a.aux_.GetRange(), b.aux_.GetRange()) && same(a.GetRange(), b.GetRange());
}

std::ostream& ExtendedObjectId::ToStream(std::ostream& stream) const {
  stream << "(" << objectId.ToString();
  if (HasSnapshot()) {
    stream << ", snap" << snapshotId;
  }
  return stream << ")";
}

std::ostream& operator<<(std::ostream& stream, const ExtendedObjectId& id) { return id.ToStream(stream); }

size_t ExtendedObjectIdHash::operator()(const ExtendedObjectId& id) const noexcept {
  return static_cast<size_t>(MixHash64(id.objectId.ToInode(), id.snapshotId));
}

}  // namespace BlockStore
