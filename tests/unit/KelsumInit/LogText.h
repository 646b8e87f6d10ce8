// Captured log lines as one text, a line each, so a test can look for what
// a step logged and for what it must never log.
#pragma once

#include <string>
#include <vector>

#include "LogCapture.h"

namespace config_test {

inline std::string LogText(const std::vector<CapturedLog::Line>& lines) {
  std::string text;
  for (const CapturedLog::Line& line : lines) {
    text += line.line + "\n";
  }
  return text;
}

}  // namespace config_test
