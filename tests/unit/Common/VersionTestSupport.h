// Helpers of the version, file-id and kelsum-version tests.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "ScopedKeyStackVersion.h"
#include "ThrownBy.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"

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
