#include "FileSystem/Locking/FileMutexMap.h"

#include <exception>

#include "Common/Logging/LoggingSystem.h"

void MutexMap::Lock(const FileId& file) {
  std::unique_ptr<Entry>& slot = entries_[file];
  if (!slot) {
    slot = std::make_unique<Entry>(owner_);
  }
  Entry* entry = slot.get();
  ++entry->users;
  try {
    entry->mutex.Lock();
  } catch (...) {
    // Stopped while waiting: the mutex was handed on, the call is gone.
    if (--entry->users == 0) {
      entries_.erase(file);
    }
    throw;
  }
}

void MutexMap::ReleaseLock(const FileId& file) {
  const auto it = entries_.find(file);
  if (it == entries_.end()) {
    Mutex unlocked(owner_);
    unlocked.Unlock();  // throws MutexNotLockedException
  }
  Entry* entry = it->second.get();
  entry->mutex.Unlock();
  if (--entry->users == 0) {
    entries_.erase(it);
  }
}

std::shared_ptr<MutexMapGuard> MutexMapGuard::Lock(MutexMap* map, const FileId& file) {
  map->Lock(file);
  return std::shared_ptr<MutexMapGuard>(new MutexMapGuard(map, file));
}

MutexMapGuard::~MutexMapGuard() {
  try {
    map_->ReleaseLock(file_);
  } catch (const std::exception& e) {
    // Guards are made only after locking, so this is a broken invariant;
    // a destructor must not throw it.
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Releasing a file mutex failed: " << e.what());
  }
}
