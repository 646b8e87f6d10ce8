// The guard of a Python-facing object whose native parts belong to someone
// else and may go while Python still holds the object: every call runs
// inside a use, and the owner detaches the object before its parts go. The
// detach waits for the uses running; from then on a new use throws
// std::runtime_error with the object's own text instead of reaching freed
// parts.
//
// Threads: any thread, several at once; its mutex guards only the detach
// state and is never held while a use runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <string>
#include <utility>

#include "Common/ThreadAnnotations.h"

namespace PythonModule::Internal {

class DetachGuard {
 public:
  /// One call on the guarded parts: counted from Enter until it goes, so
  /// that Detach waits for it.
  class [[nodiscard]] Use {
   public:
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    friend class DetachGuard;
    explicit Use(DetachGuard& guard) : guard_(guard) {}

    DetachGuard& guard_;
  };

  /// `detachedText`: what a use after the detach raises.
  explicit DetachGuard(std::string detachedText) : detachedText_(std::move(detachedText)) {}
  DetachGuard(const DetachGuard&) = delete;
  DetachGuard& operator=(const DetachGuard&) = delete;

  /// std::runtime_error with the detached text once detached.
  Use Enter() EXCLUDES(mutex_);
  /// Refuses new uses, then waits until the running ones have gone. Returns
  /// whether this call was the one that detached (false for every later
  /// one, which waits all the same). Never from inside a use: it would wait
  /// for itself.
  bool Detach() EXCLUDES(mutex_);
  /// The detached text as std::runtime_error once detached, for the checks
  /// that need no use.
  void ThrowIfDetached() const EXCLUDES(mutex_);

 private:
  void Leave() EXCLUDES(mutex_);

  const std::string detachedText_;
  mutable ThreadMutex mutex_;
  std::condition_variable idle_;
  bool detached_ GUARDED_BY(mutex_) = false;
  size_t running_ GUARDED_BY(mutex_) = 0;
};

}  // namespace PythonModule::Internal
