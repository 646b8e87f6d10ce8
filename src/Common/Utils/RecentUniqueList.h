#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The last `capacity` distinct texts, oldest first. Not thread-safe; an owner
/// that shares one guards it itself.
class RecentUniqueList {
 public:
  explicit RecentUniqueList(uint64_t capacity) : capacity_(capacity) {}

  bool Contains(const std::string& text) const;
  bool IsFull() const { return texts_.size() == capacity_; }
  /// Adds the text unless present (false); a full list drops its oldest text.
  bool Add(const std::string& text);

 private:
  std::vector<std::string> texts_;
  uint64_t capacity_;
};
