// Curl's transfers into and out of the caller's memory, for the baselines
// that set the object-store clients against plain curl.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace bench_support {

/// A caller's buffer and how much of it a transfer has filled or sent.
struct Memory {
  char* data;
  size_t size;
  size_t used;
};

inline size_t IntoMemory(char* bytes, size_t size, size_t count, void* user) {
  auto& memory = *static_cast<Memory*>(user);
  const size_t n = size * count;
  if (memory.used + n > memory.size) {
    return 0;
  }
  std::memcpy(memory.data + memory.used, bytes, n);
  memory.used += n;
  return n;
}

inline size_t FromMemory(char* bytes, size_t size, size_t count, void* user) {
  auto& memory = *static_cast<Memory*>(user);
  const size_t n = std::min(size * count, memory.size - memory.used);
  std::memcpy(bytes, memory.data + memory.used, n);
  memory.used += n;
  return n;
}

}  // namespace bench_support
