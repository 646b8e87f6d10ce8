// A watch over the memory the test program gives back: while armed, every
// block freed through operator delete is searched for one text, so a test
// can show that a secret left no plain copy behind. The program's global
// operator delete is replaced for this (FreedMemoryWatch.cpp).
#pragma once

#include <cstddef>

namespace freed_memory {

/// Arms the watch for the text `needle` (at most 64 bytes) until destroyed; one
/// watch at a time. Blocks freed while it is armed count when they hold the
/// text; the text of a block freed before arming is never seen.
class Watch {
 public:
  explicit Watch(const char* needle);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// How many freed blocks held the text so far.
  size_t Found() const;
};

}  // namespace freed_memory
