// Small integer handles, always the lowest free one.
#pragma once

#include <cstdint>
#include <vector>

/// Hands out small integer handles and takes them back; a released handle is
/// the first to be handed out again. Not thread-safe: one owner at a time.
class HandleProvider {
 public:
  using Handle = uint64_t;

  /// The lowest handle not in use.
  Handle Acquire();

  /// Frees `handle`; a handle not in use is ignored.
  void Release(Handle handle);

  /// Frees `handle`; throws InvalidArgumentException "Non existing handle: <n>"
  /// when it is not in use.
  void Invalidate(Handle handle);

  bool IsValid(Handle handle) const;

  /// Index of the first free slot, or -1 when every slot is in use.
  int64_t FindFree() const;

 private:
  // A slot holds its own index while its handle is in use, -1 while it is
  // free; the array never shrinks.
  std::vector<int64_t> slots_;
};
