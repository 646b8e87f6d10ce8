// XOR of the MD5 digests of many short byte ranges, as the checksums of the
// key stores need it for every key and value they write or scan. Digesting
// one short range at a time costs more in per-call set-up than in hashing;
// here eight ranges of the same block count are hashed side by side in
// vector registers, and since XOR does not care about order, each range
// waits for seven others of its length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/Buffers/MemRange.h"
#include "Common/Utils/SmallHelpers.h"

/// Gathers ranges and XORs their MD5 digests into an accumulator: the same
/// result as XorDigestInto per range. A value member of one caller, used by
/// one thread at a time; about 8 KiB, fine on the stack.
class DigestLanes {
 public:
  DigestLanes();

  DigestLanes(const DigestLanes&) = delete;
  DigestLanes& operator=(const DigestLanes&) = delete;

  /// Copies the range (it need not outlive the call) and XORs its digest
  /// into `accumulator` by the next Finish at the latest. Ranges longer than
  /// the lanes take are digested at once, one by one.
  void Add(MemRange range, Digest& accumulator);
  /// Digests what is still waiting into `accumulator`. Afterwards the object
  /// is empty and may be used again.
  void Finish(Digest& accumulator);

  static constexpr size_t kLanes = 8;
  /// Ranges up to this many 64-byte blocks (padding included: up to 247
  /// bytes) take the lanes.
  static constexpr size_t kMaxBlocks = 4;

 private:
  // Ranges waiting with the same block count, stored word-major so that one
  // word of every lane is one vector load.
  struct Group {
    uint32_t words[kMaxBlocks][16][kLanes];
    size_t count = 0;
  };

  void Run(Group& group, size_t blocks, Digest& accumulator);

  Group groups_[kMaxBlocks]{};
};
