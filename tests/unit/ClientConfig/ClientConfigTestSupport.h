// Helpers shared by the client configuration tests: the tests' temporary
// directory, whole-file reads and writes, and the capture of a wrapped
// exception's texts.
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

// The texts of a wrapped exception.
struct Caught {
  std::string message;  // the bare message
  std::string detailed;
  std::vector<std::string> arguments;
};

template <typename E, typename Work>
Caught CatchWrapped(Work&& work) {
  try {
    work();
  } catch (const E& error) {
    Caught caught{GetOriginalExceptionMessage(error), error.what(), {}};
    if (const auto* details = dynamic_cast<const ExceptionDetails*>(&error)) {
      caught.arguments.assign(details->AdditionalArguments().begin(),
                              details->AdditionalArguments().end());
    }
    return caught;
  }
  ADD_FAILURE() << "no exception of the expected type";
  return {};
}

}  // namespace ClientConfigTest
