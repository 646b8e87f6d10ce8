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

  /// Storage of RawBufferSize bytes, idle storage first.
  char* Acquire() {
    const size_t rawSize = BlockDataSize() + BlockBuffer::kAuxBufferSize;
    Node* node = nullptr;
    while ((node = idle_.Pop()) != nullptr) {
      idleCount_.fetch_sub(1, std::memory_order_relaxed);
      if (node->capacity == rawSize) {
        break;
      }
      DeleteAllocation(node);
    }
    if (node == nullptr) {
      node = NewAllocation(rawSize);
    }
    const uint32_t inUse = inUseCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (inUse % 2000 == 0) {
      ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Too many buffers allocated: " << inUse);
    }
    return RawOf(node);
  }

  void Release(char* raw) noexcept {
    inUseCount_.fetch_sub(1, std::memory_order_relaxed);
    Node* node = NodeOf(raw);
    if (node->capacity != BlockDataSize() + BlockBuffer::kAuxBufferSize) {
      DeleteAllocation(node);
      return;
    }
    idleCount_.fetch_add(1, std::memory_order_relaxed);
    idle_.Push(node);
  }

  void FreeIdle() noexcept {
    while (Node* node = idle_.Pop()) {
      idleCount_.fetch_sub(1, std::memory_order_relaxed);
      DeleteAllocation(node);
    }
  }

  uint32_t InUse() const { return inUseCount_.load(std::memory_order_relaxed); }
  uint32_t Idle() const { return idleCount_.load(std::memory_order_relaxed); }

 private:
  // The stack head and the counters, which every allocation and release
  // changes, lie on cache lines of their own, apart from the block data
  // size that each of them only reads.
  alignas(64) TaggedStack idle_;
  alignas(64) std::atomic<uint32_t> inUseCount_{0};
  alignas(64) std::atomic<uint32_t> idleCount_{0};
  alignas(64) std::atomic<size_t> blockDataSize_{0};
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
