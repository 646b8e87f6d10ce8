// Shared helpers of the platform tests: temp directories, texts of
// exceptions, and running a piece of a test in a fresh child process.
#pragma once

#include "TempDir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"


inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The domain message of the exception of type E that `fn` throws.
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

// Death tests re-run the test program for the child, so the child starts
// with one thread and nothing of the parent's state.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends a child that reports on standard error (the death test matches it).
[[noreturn]] inline void ReportAndExit(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}
