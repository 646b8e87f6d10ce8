#include "Common/Logging/LogLevel.h"

#include <array>

namespace {

constexpr std::size_t kLevelCount = 9;

const std::array<std::string, kLevelCount>& LevelNames() {
  // Index = level number.
  static const std::array<std::string, kLevelCount> names = {"disabled", "fatal", "critical", "error", "warning",
                                                             "notice",   "info",  "debug",    "trace"};
  return names;
}

}  // namespace

int LogLevelFromName(const std::string& name) {
  const auto& names = LevelNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const std::string& LogLevelName(int level) {
  const auto& names = LevelNames();
  if (level < 0 || level >= static_cast<int>(names.size())) {
    return names[0];
  }
  return names[static_cast<std::size_t>(level)];
}

std::string StripQualifier(const std::string& name) {
  const auto separator = name.find("::");
  if (separator == std::string::npos) {
    return name;
  }
  return name.substr(separator + 2);
}
