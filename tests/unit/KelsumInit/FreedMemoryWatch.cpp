#include "unit/KelsumInit/FreedMemoryWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMaxNeedle = 64;
std::atomic<bool> g_armed{false};
char g_needle[kMaxNeedle];
size_t g_needleSize = 0;
std::atomic<size_t> g_found{0};

void Inspect(void* block, size_t size) noexcept {
  if (block == nullptr || !g_armed.load(std::memory_order_acquire)) {
    return;
  }
  if (::memmem(block, size, g_needle, g_needleSize) != nullptr) {
    g_found.fetch_add(1, std::memory_order_relaxed);
  }
}

void Release(void* block) noexcept {
  if (block != nullptr) {
    Inspect(block, ::malloc_usable_size(block));
  }
  std::free(block);
}

}  // namespace

// Every block handed out by operator new comes from malloc, so it goes back
// with free. libstdc++'s forms of new do that already, but a sanitizer's
// runtime brings forms of its own, whose blocks free refuses; so they are
// all replaced. The aligned forms keep their default pair.
void* operator new(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t& /*tag*/) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete(void* block, size_t /*size*/) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete[](void* block, size_t /*size*/) noexcept { Release(block); }

namespace freed_memory {

Watch::Watch(const char* needle) {
  // A plain pointer: a string object of the caller could itself be freed
  // while the watch is armed.
  const size_t size = std::strlen(needle);
  g_needleSize = size < kMaxNeedle ? size : kMaxNeedle;
  std::memcpy(g_needle, needle, g_needleSize);
  g_found.store(0);
  g_armed.store(true, std::memory_order_release);
}

Watch::~Watch() { g_armed.store(false, std::memory_order_release); }

size_t Watch::Found() const { return g_found.load(); }

}  // namespace freed_memory
