// Helpers of the version, file-id and kelsum-version tests.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"

/// Sets the process-wide key-stack version (and with it the id layout) for a
/// scope and restores the previous one, so tests of one layout never leak it
/// into the next test.
class ScopedKeyStackVersion {
 public:
  explicit ScopedKeyStackVersion(KeyStackVersion version)
      : previous_(CurrentKeyStackVersion().exchange(version)) {}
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

/// What a wrapped exception said: its own message and its extra values.
struct ThrownError {
  bool thrown = false;
  std::string message;
  std::list<std::string> extras;
};

/// Runs action and captures the wrapped E it throws; any other outcome fails
/// the test (a different exception escapes to gtest).
template <typename E, typename Action>
ThrownError CaptureThrow(Action&& action) {
  ThrownError result;
  try {
    action();
    ADD_FAILURE() << "expected an exception";
  } catch (const E& e) {
    result.thrown = true;
    const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
    if (wrapper == nullptr) {
      ADD_FAILURE() << "thrown without its wrapper: " << e.what();
      result.message = e.what();
    } else {
      result.message = wrapper->GetOriginalMessage();
      result.extras = wrapper->AdditionalArguments();
    }
  }
  return result;
}
