#include "Common/Buffers/SharedBytes.h"

#include <cstring>
#include <utility>

void SharedBytes::Append(std::shared_ptr<const void> owner, MemRange view) {
  if (view.IsEmpty()) {
    return;
  }
  pieces_.push_back(Piece{std::move(owner), view.Data(), view.Size()});
  size_ += view.Size();
}

void SharedBytes::AppendZeros(uint64_t count) {
  if (count == 0) {
    return;
  }
  // Neighbouring zeros make one piece: holes often follow short blocks.
  if (!pieces_.empty() && pieces_.back().data == nullptr) {
    pieces_.back().size += count;
  } else {
    pieces_.push_back(Piece{nullptr, nullptr, count});
  }
  size_ += count;
}

void SharedBytes::CopyTo(char* out) const {
  for (const Piece& piece : pieces_) {
    if (piece.data != nullptr) {
      std::memcpy(out, piece.data, piece.size);
    } else {
      std::memset(out, 0, piece.size);
    }
    out += piece.size;
  }
}
