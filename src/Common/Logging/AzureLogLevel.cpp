#include "Common/Logging/AzureLogLevel.h"

#include <atomic>

namespace {

std::atomic<AzureLogLevel>& CurrentLevel() {
  static std::atomic<AzureLogLevel> level{AzureLogLevel::Off};
  return level;
}

AzureLogLevel ToAzureLevel(LogLevel level) {
  const int number = static_cast<int>(level);
  if (number <= static_cast<int>(LogLevel::kDisabled)) {
    return AzureLogLevel::Off;
  }
  if (number <= static_cast<int>(LogLevel::kError)) {
    return AzureLogLevel::Error;
  }
  if (number == static_cast<int>(LogLevel::kWarning)) {
    return AzureLogLevel::Warning;
  }
  if (number <= static_cast<int>(LogLevel::kInfo)) {
    return AzureLogLevel::Informational;
  }
  return AzureLogLevel::Verbose;
}

}  // namespace

void SetAzureLogLevel(LogLevel level) noexcept {
  CurrentLevel().store(ToAzureLevel(level), std::memory_order_relaxed);
}

AzureLogLevel GetAzureLogLevel() noexcept { return CurrentLevel().load(std::memory_order_relaxed); }
