// Shared helpers of the platform tests: temp directories, whole-file reads
// and running a piece of a test in a fresh child process.
#pragma once

#include "TempDir.h"
#include "ThrownBy.h"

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
