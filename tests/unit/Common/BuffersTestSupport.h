// Checks for exceptions thrown inside ExceptionWrapper: the domain type, the
// original message and the extra values of the throw site.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"

namespace BuffersTest {

template <typename E, typename F>
void ExpectWrapped(F&& action, const std::string& message, const std::vector<std::string>& extras = {}) {
  try {
    action();
  } catch (const E& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), message);
    const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(details, nullptr) << "thrown without its throw site";
    const std::list<std::string>& arguments = details->AdditionalArguments();
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.end()), extras);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return;
  }
  ADD_FAILURE() << "nothing thrown, expected: " << message;
}

}  // namespace BuffersTest
