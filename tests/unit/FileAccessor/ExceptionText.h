// The domain message of the exception of type E that `fn` throws; a test
// failure (and "") when it throws nothing or something else.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"

template <typename E, typename F>
std::string MessageOf(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return GetOriginalExceptionMessage(e);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << GetOriginalExceptionMessage(e);
    return "";
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// The same for a captured exception.
template <typename E>
std::string CapturedMessageOf(const std::exception_ptr& exception) {
  return MessageOf<E>([&] {
    if (exception) std::rethrow_exception(exception);
  });
}
