// Bytes read out of storage that others own, handed from the thread that
// found them to the thread that wants them: the finder keeps each piece alive
// by sharing its owner instead of copying it, and the receiver copies the
// pieces out on its own thread. Several readers of one store then copy at the
// same time instead of one after the other on the store's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Buffers/MemRange.h"

/// Pieces in order, each a view kept alive by its owner or a run of zeros.
/// The viewed bytes must not change while the owner is shared: whoever hands
/// out a piece hands out storage it never writes again.
class SharedBytes {
 public:
  /// Appends the bytes of `view`, which `owner` keeps alive.
  void Append(std::shared_ptr<const void> owner, MemRange view);
  /// Appends `count` zero bytes.
  void AppendZeros(uint64_t count);

  uint64_t Size() const { return size_; }
  /// Copies every piece, in order, to `out`, which has room for Size() bytes.
  void CopyTo(char* out) const;

 private:
  // Never empty once held: empty views and runs add none.
  struct Piece {
    // Null for a run of zeros.
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    uint64_t size = 0;
  };

  void Add(Piece piece);

  // The first piece lies in the object itself: a read within one block, the
  // usual one, then allocates no list. Unused while its size is 0.
  Piece first_;
  std::vector<Piece> rest_;
  uint64_t size_ = 0;
};
