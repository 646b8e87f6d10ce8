// The configuration manager an HTTP store meets in tests: it serves the one
// call the store makes, registering as an observer of "FileSystem", and
// answers with the given settings; every other call is refused.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ConfigManager/Settings/Setting.h"
#include "UnservedConfigManager.h"

/// The "FileSystem" setting that switches reads of external files on (1) or
/// off (any other value).
inline Config::SettingList ExternalFiles(uint32_t value) {
  return {Config::Setting("FileSystem.ExternalFilesEnabled", value)};
}

class FileSystemSettings : public UnservedConfigManager {
 public:
  explicit FileSystemSettings(Config::SettingList settings = ExternalFiles(1)) : settings_(std::move(settings)) {}
  Config::SettingList RegisterObserver(const std::string& /*observer*/, const std::string& target) override {
    EXPECT_EQ(target, "FileSystem");
    return settings_;
  }

 private:
  Config::SettingList settings_;
};
