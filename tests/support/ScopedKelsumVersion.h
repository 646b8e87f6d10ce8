// The process-wide kelsum version, and with it the key-stack version, for a
// scope.
#pragma once

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ScopedKeyStackVersion.h"

/// Sets the process-wide kelsum context and the key-stack version (and with
/// it the id layout) of `version` for a scope, as linking to a kelsum of that
/// version does, and restores both. A fixture that leaves them set makes every
/// later test of the program read and write ids in that layout, while a
/// process the test starts afresh (a crash child) uses the default one.
class ScopedKelsumVersion {
 public:
  explicit ScopedKelsumVersion(KelsumVersion version)
      : previous_(GetKelsumContext()), keyStack_(MakeKeyStackVersion(version)) {
    GetKelsumContext() = KelsumContext(version);
  }
  ~ScopedKelsumVersion() { GetKelsumContext() = previous_; }
  ScopedKelsumVersion(const ScopedKelsumVersion&) = delete;
  ScopedKelsumVersion& operator=(const ScopedKelsumVersion&) = delete;

 private:
  KelsumContext previous_;
  ScopedKeyStackVersion keyStack_;
};
