// XOR of the MD5 digests of many short byte ranges, as the checksums of the
// key stores need it for every key and value they write or scan. Digesting
// one short range at a time costs more in per-call set-up than in hashing;
// here sixteen ranges of the same block count are hashed side by side in
// vector registers, and since XOR does not care about order, each range
// waits for fifteen others of its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Utils/Md5Digest.h"

namespace CommonInternal {

/// One implementation of the rounds over every lane, for one instruction set.
/// `run` digests the first `count` (1 to DigestLanes::kLanes) of the padded
/// messages of `blocks` 64-byte blocks each that lie one after another from
/// `messages`, and XORs the four little-endian words of each digest into
/// `sum`. Lanes past `count` are read but left out of the sum.
struct DigestLaneKernel {
  const char* name;
  void (*run)(const unsigned char* messages, size_t blocks, size_t count, uint32_t sum[4]);
};

/// The kernels this processor can run, the fastest first ("avx512", "avx2",
/// "generic"; the last runs everywhere). Chosen once per process from the
/// processor's features. DigestLanes() takes the first; tests and benchmarks
/// reach the others through the DigestLanes(kernel) constructor.
const std::vector<DigestLaneKernel>& AvailableDigestLaneKernels();

}  // namespace CommonInternal

/// Gathers ranges and XORs their MD5 digests into an accumulator: the same
/// result as XorDigestInto per range. A value member of one caller, used by
/// one thread at a time, with one accumulator from the first Add to Finish;
/// about 10 KiB, fine on the stack.
class DigestLanes {
 public:
  DigestLanes();
  explicit DigestLanes(const CommonInternal::DigestLaneKernel& kernel);

  DigestLanes(const DigestLanes&) = delete;
  DigestLanes& operator=(const DigestLanes&) = delete;

  /// Copies the range (it need not outlive the call) and XORs its digest
  /// into `accumulator` by the next Finish at the latest. Ranges longer than
  /// the lanes take are digested at once, one by one.
  void Add(MemRange range, Digest& accumulator);
  /// Digests what is still waiting into `accumulator`. Afterwards the object
  /// is empty and may be used again.
  void Finish(Digest& accumulator);

  static constexpr size_t kLanes = 16;
  /// Ranges up to this many 64-byte blocks (padding included: up to 247
  /// bytes) take the lanes.
  static constexpr size_t kMaxBlocks = 4;

 private:
  void Run(size_t blocks, Digest& accumulator);

  void (*run_)(const unsigned char* messages, size_t blocks, size_t count, uint32_t sum[4]);
  // How many messages wait in each group, by block count less one.
  size_t counts_[kMaxBlocks]{};
  // The messages waiting, padded, one after another in groups by block
  // count: the lanes of 1 block, then those of 2 blocks, and so on.
  alignas(64) unsigned char messages_[kLanes * 64 * (kMaxBlocks * (kMaxBlocks + 1) / 2)]{};
};
