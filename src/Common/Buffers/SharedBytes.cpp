#include "Common/Buffers/SharedBytes.h"

#include <cstring>
#include <utility>

void SharedBytes::Append(std::shared_ptr<const void> owner, MemRange view) {
  if (view.IsEmpty()) {
    return;
  }
  Add(Piece{std::move(owner), view.Data(), view.Size()});
  size_ += view.Size();
}

void SharedBytes::AppendZeros(uint64_t count) {
  if (count == 0) {
    return;
  }
  // Neighbouring zeros make one piece: holes often follow short blocks.
  Piece* last = rest_.empty() ? &first_ : &rest_.back();
  if (last->size != 0 && last->data == nullptr) {
    last->size += count;
  } else {
    Add(Piece{nullptr, nullptr, count});
  }
  size_ += count;
}

void SharedBytes::Add(Piece piece) {
  if (first_.size == 0) {
    first_ = std::move(piece);
  } else {
    rest_.push_back(std::move(piece));
  }
}

void SharedBytes::CopyTo(char* out) const {
  const auto copy = [&out](const Piece& piece) {
    if (piece.data != nullptr) {
      std::memcpy(out, piece.data, piece.size);
    } else {
      std::memset(out, 0, piece.size);
    }
    out += piece.size;
  };
  copy(first_);
  for (const Piece& piece : rest_) {
    copy(piece);
  }
}
