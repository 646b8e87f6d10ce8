// Helpers shared by the client configuration tests: the tests' temporary
// directory and whole-file reads and writes.
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace ClientConfigTest {

using ::TempDir;

inline std::string ReadWholeFile(const boost::filesystem::path& path) {
  std::ifstream stream(path.string(), std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const boost::filesystem::path& path, const std::string& text) {
  std::ofstream stream(path.string(), std::ios::binary | std::ios::trunc);
  stream << text;
}

}  // namespace ClientConfigTest
