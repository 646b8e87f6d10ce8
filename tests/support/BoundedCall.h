// The tests' one way to wait for an actor call started from the test's
// thread: for the tests' deadline, never longer. A call still running then
// awaits what a broken component never answers (or answers for ever anew).
// The call still refers to the test's locals, so the test cannot simply
// return past it: the wait fails the test at the caller's line, has the
// fixture release what the call waits on, and waits again, bounded; a call
// that even that does not end leaves a printed reason and an abort, never a
// hang.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "TestDeadline.h"

namespace test_support {

/// Waits for `call` for the deadline and returns its result or passes its
/// exception on. `what` names the call ("The client actor's call") and
/// `lost` says what it waited on when it is late. `release` must end the
/// call's waits within the deadline and says whether it did. `deadline` is
/// the tests' one but for the helper's own test.
template <typename R>
R FinishCall(std::future<R> call, const std::string& what, const std::string& lost,
             const std::function<bool()>& release, const char* file, int line,
             std::chrono::milliseconds deadline = kDeadline) {
  if (call.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE_AT(file, line) << what << " was not done after " << deadline.count() / 1000.0 << " s: " << lost
                               << ".";
    if (!release() || call.wait_for(deadline) != std::future_status::ready) {
      // Returning would leave the call with dangling references.
      std::fprintf(stderr, "%s could not be ended.\n", what.c_str());
      std::abort();
    }
  }
  return call.get();
}

}  // namespace test_support
