// Checks of what an action throws: the exception's type, its original
// (undecorated) message and the extra values its throw site recorded; the
// one set of such checks for the tests of every area.
#pragma once

#include <exception>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"

/// What an action threw when it threw the expected type.
struct Thrown {
  bool thrown = false;              // an exception of the expected type came out
  bool wrapped = false;             // ...thrown inside its wrapper, with a throw site
  std::string message;              // the original message
  std::string what;                 // what(): the detailed text of a wrapped exception
  std::vector<std::string> extras;  // the extra values of the throw site
};

/// The type and message of the exception being handled, for failure reports.
inline std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + GetOriginalExceptionMessage(e);
  } catch (...) {
    return "an exception not derived from std::exception";
  }
}

/// Runs `action` and captures the E it throws. Nothing thrown, or an
/// exception of another type, fails the test and comes back as not thrown.
template <typename E, typename Action>
Thrown ThrownBy(Action&& action) {
  Thrown result;
  try {
    action();
  } catch (const E& e) {
    result.thrown = true;
    result.message = GetOriginalExceptionMessage(e);
    result.what = e.what();
    if (const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e)) {
      result.wrapped = true;
      const std::list<std::string>& extras = wrapper->AdditionalArguments();
      result.extras.assign(extras.begin(), extras.end());
    }
    return result;
  } catch (...) {
    // Not `catch (const std::exception&)`: E may itself be std::exception.
    ADD_FAILURE() << "expected " << typeid(E).name() << ", caught " << DescribeCurrentException();
    return result;
  }
  ADD_FAILURE() << "nothing thrown, expected " << typeid(E).name();
  return result;
}

/// The original message of the E that `action` throws; "" (and a test
/// failure) when it throws nothing or something else.
template <typename E, typename Action>
std::string MessageOf(Action&& action) {
  return ThrownBy<E>(action).message;
}

/// MessageOf that also expects the exception thrown inside its wrapper.
template <typename E, typename Action>
std::string WrappedMessageOf(Action&& action) {
  const Thrown thrown = ThrownBy<E>(action);
  EXPECT_TRUE(!thrown.thrown || thrown.wrapped) << "thrown without its throw site";
  return thrown.message;
}

/// MessageOf for a captured exception; a null pointer is nothing thrown.
template <typename E>
std::string CapturedMessageOf(const std::exception_ptr& exception) {
  return MessageOf<E>([&] {
    if (exception) {
      std::rethrow_exception(exception);
    }
  });
}

/// Expects `action` to throw E inside its wrapper, with this original message
/// and these extra values.
template <typename E, typename Action>
void ExpectWrapped(Action&& action, const std::string& message, const std::vector<std::string>& extras = {}) {
  const Thrown thrown = ThrownBy<E>(action);
  if (!thrown.thrown) {
    return;  // already a failure
  }
  EXPECT_TRUE(thrown.wrapped) << "thrown without its throw site: " << thrown.message;
  EXPECT_EQ(thrown.message, message);
  EXPECT_EQ(thrown.extras, extras);
}
