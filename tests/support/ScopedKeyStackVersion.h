// The process-wide key-stack version, and with it the id layout, for a scope.
#pragma once

#include "Common/Kelsum/KelsumVersion.h"

/// Sets the process-wide key-stack version (and with it the id layout) for a
/// scope and restores the previous one, so tests of one layout never leak it
/// into the next test.
class ScopedKeyStackVersion {
 public:
  explicit ScopedKeyStackVersion(KeyStackVersion version) : previous_(CurrentKeyStackVersion().exchange(version)) {}
  ~ScopedKeyStackVersion() { CurrentKeyStackVersion() = previous_; }
  ScopedKeyStackVersion(const ScopedKeyStackVersion&) = delete;
  ScopedKeyStackVersion& operator=(const ScopedKeyStackVersion&) = delete;

 private:
  KeyStackVersion previous_;
};
