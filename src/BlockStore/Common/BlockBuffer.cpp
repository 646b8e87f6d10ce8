#include "BlockStore/Common/BlockBuffer.h"

#include <atomic>
#include <cstring>
#include <new>
#include <ostream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

// Each raw allocation is preceded by a small header that remembers its
// capacity, so storage made for another block data size (tests change it;
// a file system sets it once) is freed instead of handed out too small.
constexpr size_t kAllocationHeader = 16;

char* NewRaw(size_t rawSize) {
  char* base = static_cast<char*>(::operator new(kAllocationHeader + rawSize));
  std::memcpy(base, &rawSize, sizeof(rawSize));
  return base + kAllocationHeader;
}

size_t RawCapacity(const char* raw) {
  size_t capacity = 0;
  std::memcpy(&capacity, raw - kAllocationHeader, sizeof(capacity));
  return capacity;
}

void DeleteRaw(char* raw) noexcept { ::operator delete(raw - kAllocationHeader); }

// The lock-free LIFO stacks of the pool. A head is one 64-bit word: the
// node's address in the low 48 bits, a tag in the high 16 that every pop
// increments, so a head that was popped and pushed back between a reader's
// load and its exchange does not compare equal (ABA). Nodes are never freed
// while the pool lives, so a stale reader may always look at one.
struct Node {
  std::atomic<uint64_t> next{0};
  char* raw = nullptr;
};
static_assert(sizeof(Node) == 16);

constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;

Node* AddressOf(uint64_t head) { return reinterpret_cast<Node*>(head & kAddressMask); }
uint64_t TagOf(uint64_t head) { return head >> 48; }
uint64_t Pack(Node* node, uint64_t tag) { return (reinterpret_cast<uint64_t>(node) & kAddressMask) | (tag << 48); }

class TaggedStack {
 public:
  void Push(Node* node) noexcept {
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
      node->next.store(reinterpret_cast<uint64_t>(AddressOf(head)), std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, Pack(node, TagOf(head)), std::memory_order_release,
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

Node* NewNode() {
  void* memory = ::operator new (sizeof(Node), std::align_val_t{64});
  return new (memory) Node();
}

void DeleteNode(Node* node) noexcept {
  node->~Node();
  ::operator delete (node, std::align_val_t{64});
}

class BlockBufferPool {
 public:
  static constexpr int kInitialNodes = 100;

  BlockBufferPool() {
    for (int i = 0; i < kInitialNodes; ++i) {
      Node* node = NewNode();
      allNodes_.Push(Track(node));
      spareNodes_.Push(node);
    }
  }

  ~BlockBufferPool() {
    FreeIdle();
    blockDataSize_.store(0);
    // Every node ever made is on the tracking list.
    while (Node* tracker = allNodes_.Pop()) {
      DeleteNode(reinterpret_cast<Node*>(tracker->raw));
      DeleteNode(tracker);
    }
  }

  static BlockBufferPool& Instance() {
    static BlockBufferPool pool;
    return pool;
  }

  size_t BlockDataSize() const { return blockDataSize_.load(std::memory_order_relaxed); }
  void SetBlockDataSize(size_t size) { blockDataSize_.store(size, std::memory_order_relaxed); }

  /// Storage of RawBufferSize bytes, idle storage first.
  char* Acquire() {
    const size_t rawSize = BlockDataSize() + BlockBuffer::kAuxBufferSize;
    char* raw = nullptr;
    while (Node* node = idle_.Pop()) {
      char* candidate = node->raw;
      node->raw = nullptr;
      spareNodes_.Push(node);
      idleCount_.fetch_sub(1, std::memory_order_relaxed);
      if (RawCapacity(candidate) == rawSize) {
        raw = candidate;
        break;
      }
      DeleteRaw(candidate);
    }
    if (raw == nullptr) {
      raw = NewRaw(rawSize);
    }
    const uint32_t inUse = inUseCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (inUse % 2000 == 0) {
      ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Too many buffers allocated: " << inUse);
    }
    return raw;
  }

  void Release(char* raw) noexcept {
    inUseCount_.fetch_sub(1, std::memory_order_relaxed);
    if (RawCapacity(raw) != BlockDataSize() + BlockBuffer::kAuxBufferSize) {
      DeleteRaw(raw);
      return;
    }
    Node* node = spareNodes_.Pop();
    if (node == nullptr) {
      try {
        node = NewNode();
        allNodes_.Push(Track(node));
      } catch (...) {
        // No memory for a node: the storage goes back to the allocator.
        DeleteRaw(raw);
        return;
      }
    }
    node->raw = raw;
    idleCount_.fetch_add(1, std::memory_order_relaxed);
    idle_.Push(node);
  }

  void FreeIdle() noexcept {
    while (Node* node = idle_.Pop()) {
      DeleteRaw(node->raw);
      node->raw = nullptr;
      idleCount_.fetch_sub(1, std::memory_order_relaxed);
      spareNodes_.Push(node);
    }
  }

  uint32_t InUse() const { return inUseCount_.load(std::memory_order_relaxed); }
  uint32_t Idle() const { return idleCount_.load(std::memory_order_relaxed); }

 private:
  // A second node that remembers a node for the destructor.
  static Node* Track(Node* node) {
    Node* tracker = NewNode();
    tracker->raw = reinterpret_cast<char*>(node);
    return tracker;
  }

  // The two heads the hot path changes lie on cache lines of their own.
  alignas(64) TaggedStack idle_;
  alignas(64) TaggedStack spareNodes_;
  alignas(64) TaggedStack allNodes_;
  std::atomic<size_t> blockDataSize_{0};
  std::atomic<uint32_t> inUseCount_{0};
  std::atomic<uint32_t> idleCount_{0};
};

}  // namespace

size_t BlockBuffer::BlockDataSize() { return BlockBufferPool::Instance().BlockDataSize(); }

void BlockBuffer::SetBlockDataSize(size_t size) { BlockBufferPool::Instance().SetBlockDataSize(size); }

void BlockBuffer::ReleasePooledBuffers() {
  BlockBufferPool& pool = BlockBufferPool::Instance();
  pool.FreeIdle();
  pool.SetBlockDataSize(0);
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

void BlockBuffer::SetViews(char* raw, size_t dataSize) noexcept {
  if (raw == nullptr) {
    data_ = nullptr;
    size_ = 0;
    aux_ = BasicMutableBuffer();
    raw_ = BasicMutableBuffer();
    return;
  }
  data_ = raw + kAuxBufferSize;
  size_ = dataSize;
  aux_ = BasicMutableBuffer(raw, kAuxBufferSize);
  raw_ = BasicMutableBuffer(raw, dataSize + kAuxBufferSize);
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

void BlockBuffer::ZeroData(size_t offset, size_t length) {
  if (!IsAllocated()) {
    return;
  }
  const size_t capacity = BlockDataSize();
  if (offset > capacity) {
    return;
  }
  if (length == 0) {
    length = capacity - offset;
  }
  if (offset + length > capacity || RawCapacity(raw_.Data()) < kAuxBufferSize + offset + length) {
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
    SetViews(other.raw_.Data(), other.Size());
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
  const MemRange x = a.raw_.GetRange();
  const MemRange y = b.raw_.GetRange();
  return x.Size() == y.Size() && (x.Size() == 0 || std::memcmp(x.Data(), y.Data(), x.Size()) == 0);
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
