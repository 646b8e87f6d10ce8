// The private stacks on which resumable actors run their calls, and the
// process-wide pool that keeps them for reuse.
//
// A call that parks keeps its stack until it resumes and finishes, so a busy
// process needs many stacks at once, and a call must never pay for a fresh
// allocation. The pool is a lock-free LIFO that every worker shares; stacks
// are never freed while the process runs, only handed back to the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/// One private stack of 64 KiB. Below the usable block lies one inaccessible
/// guard page, so a call that overflows its stack faults at once instead of
/// overwriting the heap memory next to it. (Only the first 8192 stacks of
/// the process are guarded: every guard costs the process two of its limited
/// memory mappings.)
///
/// Budget: parking a call takes well under 1 KiB below the awaiting frame
/// (about 2 KiB under the thread sanitizer). A call with everything it calls
/// should stay within about 48 KiB, which leaves room at its deepest point
/// for logging and library code. Large data stays off the stack (no big
/// local arrays, no deep recursion).
class StackContext {
 public:
  static constexpr uint64_t kSize = 65536;

  /// A stack from the pool, or a new one when the pool is empty. Throws
  /// ExceptionWrapper<std::bad_alloc> when no memory is left. Any thread.
  static StackContext* Allocate();
  /// Hands the stack back to the pool; it must hold no parked call. Any
  /// thread.
  static void Release(StackContext* stack);
  /// Frees the stack's memory and the object: for a stack that holds a
  /// parked call that will never resume.
  static void Free(StackContext* stack);

  /// Always kSize.
  uint64_t GetSize() const { return size_; }
  /// One past the highest byte of the usable block.
  char* GetTop() const { return top_; }
  /// The lowest byte of the usable block (top minus size).
  char* GetBottom() const { return top_ - size_; }
  /// The thread sanitizer's fiber of this stack; null without the sanitizer.
  void* GetSanitizerFiber() const { return sanitizerFiber_; }

  StackContext(const StackContext&) = delete;
  StackContext& operator=(const StackContext&) = delete;

 private:
  friend class StackPool;

  // Makes a new stack (malloc'd block with guard page); throws as Allocate.
  static StackContext* Create();
  StackContext() = default;
  ~StackContext() = default;

  // Set when the stack is made, then read-only.
  uint64_t size_ = kSize;
  char* top_ = nullptr;
  char* block_ = nullptr;  // the allocation, guard page included
  bool guarded_ = false;   // the guard page is protected
  void* sanitizerFiber_ = nullptr;
};

/// The pool of idle stacks, one per process: built while the program loads
/// (with 128 stacks ready) and destroyed at exit, when it frees the idle
/// stacks. Pushes and pops are lock-free; the head word carries a 16-bit
/// change counter in its top bits against the ABA problem, and list nodes
/// are recycled through a second list of the same kind, never freed while
/// the process runs.
class StackPool {
 public:
  static constexpr int32_t kInitial = 128;
  static constexpr int32_t kWarnEvery = 2000;

  /// The pool of the process.
  static StackPool& Instance();

  /// An idle stack, or null when none is left. Any thread.
  StackContext* Pop();
  /// Adds an idle stack. Any thread.
  void Push(StackContext* stack);

  /// Number of stacks made so far in the process (never decreases).
  int32_t GetAllocatedCount() const { return allocated_.load(std::memory_order_relaxed); }
  /// Counts a newly made stack; logs "Too many stacks allocated: " at every
  /// multiple of kWarnEvery.
  void CountAllocation();

  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

 private:
  struct Node;

  StackPool();
  ~StackPool();

  // Tagged head words of the two lists: low 48 bits the node, top 16 bits
  // the change counter.
  static Node* PopNode(std::atomic<uint64_t>& head);
  static void PushNode(std::atomic<uint64_t>& head, Node* node);
  Node* TakeNode();

  const int32_t initial_ = kInitial;
  const int32_t warnEvery_ = kWarnEvery;
  std::atomic<int32_t> allocated_{0};
  std::atomic<uint64_t> freeStacks_{0};  // nodes holding idle stacks
  std::atomic<uint64_t> freeNodes_{0};   // the reserve of empty nodes
};

/// Where a parked stack stopped and where a running one came from: what the
/// switch needs to jump back and keep the sanitizers' view of the stacks
/// right. Filled by the switching code only.
struct StackReturn {
  void* context = nullptr;            // the context to jump back to
  void* sanitizerFiber = nullptr;     // thread sanitizer: the fiber of that context
  const void* stackBottom = nullptr;  // address sanitizer: that stack's bounds
  size_t stackSize = 0;
};
