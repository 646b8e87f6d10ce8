// Helpers of the version, file-id and kelsum-version tests.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "ThrownBy.h"
#include "Common/Kelsum/KelsumCapabilities.h"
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

/// Sets the process-wide kelsum context for a scope and restores it.
class ScopedKelsumContext {
 public:
  explicit ScopedKelsumContext(KelsumContext context) : previous_(GetKelsumContext()) {
    GetKelsumContext() = context;
  }
  ~ScopedKelsumContext() { GetKelsumContext() = previous_; }
  ScopedKelsumContext(const ScopedKelsumContext&) = delete;
  ScopedKelsumContext& operator=(const ScopedKelsumContext&) = delete;

 private:
  KelsumContext previous_;
};
