#include "Actors/StackContext.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "Actors/Internal/SanitizerFibers.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace {

// Set once the pool has been destroyed at process exit: a stack handed back
// after that (by a host that outlives the pool) is freed instead.
constinit std::atomic<bool> poolDestroyed{false};

// Each guard page splits the heap's memory mapping in two, and the kernel
// limits the mappings of a process (65530 by default): past this many guarded
// stacks, new stacks come without a guard, so that stacks never starve the
// rest of the process of mappings.
constexpr int32_t kMaxGuardedStacks = 8192;
constinit std::atomic<int32_t> guardedStacks{0};

size_t GuardSize() {
  static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

constexpr uint64_t kPointerMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kTagUnit = uint64_t{1} << 48;

}  // namespace

struct StackPool::Node {
  std::atomic<Node*> next{nullptr};
  StackContext* stack = nullptr;
};

StackContext* StackContext::Allocate() {
  if (StackContext* stack = StackPool::Instance().Pop()) {
    sanitizer_fibers::ForgetFrames(stack->GetBottom(), stack->GetSize());
    return stack;
  }
  StackContext* stack = Create();
  StackPool::Instance().CountAllocation();
  return stack;
}

void StackContext::Release(StackContext* stack) {
  if (stack == nullptr) {
    return;
  }
  if (poolDestroyed.load(std::memory_order_acquire)) {
    Free(stack);
    return;
  }
  StackPool::Instance().Push(stack);
}

StackContext* StackContext::Create() {
  const size_t guard = GuardSize();
  // Page-aligned so that the guard page below the stack can be protected on
  // its own; the size is a multiple of the page size, as aligned_alloc wants.
  char* block = static_cast<char*>(std::aligned_alloc(guard, guard + kSize));
  if (block == nullptr) {
    ORVIK_THROW(std::bad_alloc());
  }
  auto* stack = new (std::nothrow) StackContext();
  if (stack == nullptr) {
    std::free(block);
    ORVIK_THROW(std::bad_alloc());
  }
  stack->block_ = block;
  stack->top_ = block + guard + kSize;
  // Without the guard the stack still works; an overflow just goes
  // unnoticed, as with any plain block.
  if (guardedStacks.fetch_add(1, std::memory_order_relaxed) < kMaxGuardedStacks) {
    stack->guarded_ = mprotect(block, guard, PROT_NONE) == 0;
  }
  if (!stack->guarded_) {
    guardedStacks.fetch_sub(1, std::memory_order_relaxed);
  }
  stack->sanitizerFiber_ = sanitizer_fibers::CreateFiber();
  return stack;
}

void StackContext::Free(StackContext* stack) {
  if (stack == nullptr) {
    return;
  }
  if (stack->guarded_) {
    mprotect(stack->block_, GuardSize(), PROT_READ | PROT_WRITE);
    guardedStacks.fetch_sub(1, std::memory_order_relaxed);
  }
  sanitizer_fibers::DestroyFiber(stack->sanitizerFiber_);
  std::free(stack->block_);
  delete stack;
}

StackPool& StackPool::Instance() {
  static StackPool pool;
  return pool;
}

StackPool::StackPool() {
  for (int32_t i = 0; i < initial_; ++i) {
    PushNode(freeNodes_, new Node());
  }
  for (int32_t i = 0; i < initial_; ++i) {
    Push(StackContext::Create());
  }
  allocated_.store(initial_, std::memory_order_relaxed);
}

StackPool::~StackPool() {
  poolDestroyed.store(true, std::memory_order_release);
  while (Node* node = PopNode(freeStacks_)) {
    StackContext::Free(node->stack);
    delete node;
  }
  while (Node* node = PopNode(freeNodes_)) {
    delete node;
  }
}

StackContext* StackPool::Pop() {
  Node* node = PopNode(freeStacks_);
  if (node == nullptr) {
    return nullptr;
  }
  StackContext* stack = node->stack;
  node->stack = nullptr;
  PushNode(freeNodes_, node);
  return stack;
}

void StackPool::Push(StackContext* stack) {
  Node* node = TakeNode();
  node->stack = stack;
  PushNode(freeStacks_, node);
}

void StackPool::CountAllocation() {
  const int32_t count = allocated_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % warnEvery_ == 0) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Too many stacks allocated: " << count);
  }
}

StackPool::Node* StackPool::TakeNode() {
  if (Node* node = PopNode(freeNodes_)) {
    return node;
  }
  return new Node();
}

StackPool::Node* StackPool::PopNode(std::atomic<uint64_t>& head) {
  uint64_t old = head.load(std::memory_order_acquire);
  for (;;) {
    auto* node = reinterpret_cast<Node*>(old & kPointerMask);
    if (node == nullptr) {
      return nullptr;
    }
    // Nodes are never freed while the pool lives, so reading a node that
    // another thread has just taken is safe; the tag makes the exchange fail
    // then.
    Node* next = node->next.load(std::memory_order_relaxed);
    const uint64_t desired = (reinterpret_cast<uint64_t>(next) & kPointerMask) | ((old & ~kPointerMask) + kTagUnit);
    if (head.compare_exchange_weak(old, desired, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return node;
    }
  }
}

void StackPool::PushNode(std::atomic<uint64_t>& head, Node* node) {
  uint64_t old = head.load(std::memory_order_relaxed);
  for (;;) {
    node->next.store(reinterpret_cast<Node*>(old & kPointerMask), std::memory_order_relaxed);
    const uint64_t desired = (reinterpret_cast<uint64_t>(node) & kPointerMask) | ((old & ~kPointerMask) + kTagUnit);
    if (head.compare_exchange_weak(old, desired, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

namespace {

// The pool is built while the program loads, with its stacks ready.
[[maybe_unused]] const StackPool& poolAtLoad = StackPool::Instance();

}  // namespace
