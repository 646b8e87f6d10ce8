#include "Common/Utils/RecentUniqueList.h"

#include <algorithm>

bool RecentUniqueList::Contains(const std::string& text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

bool RecentUniqueList::Add(const std::string& text) {
  if (Contains(text)) {
    return false;
  }
  if (IsFull() && !texts_.empty()) {
    texts_.erase(texts_.begin());
  }
  texts_.push_back(text);
  return true;
}
