#include "Common/BasicTypes/HandleProvider.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {
constexpr int64_t kFree = -1;
}  // namespace

HandleProvider::Handle HandleProvider::Acquire() {
  const int64_t free = FindFree();
  if (free != kFree) {
    slots_[static_cast<size_t>(free)] = free;
    return static_cast<Handle>(free);
  }
  const auto handle = static_cast<int64_t>(slots_.size());
  slots_.push_back(handle);
  return static_cast<Handle>(handle);
}

void HandleProvider::Release(Handle handle) {
  if (IsValid(handle)) {
    slots_[handle] = kFree;
  }
}

void HandleProvider::Invalidate(Handle handle) {
  if (!IsValid(handle)) {
    ORVIK_THROW(InvalidArgumentException("Non existing handle: " + std::to_string(handle)));
  }
  slots_[handle] = kFree;
}

bool HandleProvider::IsValid(Handle handle) const { return handle < slots_.size() && slots_[handle] != kFree; }

int64_t HandleProvider::FindFree() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == kFree) {
      return static_cast<int64_t>(i);
    }
  }
  return kFree;
}
