// The configuration manager of the tests and benchmarks that run an object
// scheduler: the scheduler's settings for any target, each at the value the
// tests and benchmarks are written for (the defaults of the settings table)
// unless overridden; every other call is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Common/Tuple/TupleElement.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "UnservedConfigManager.h"

/// An override that leaves the setting out of the answer.
inline constexpr uint64_t kMissingSetting = UINT64_MAX - 1;

class SchedulerSettingsActor : public UnservedConfigManager {
 public:
  explicit SchedulerSettingsActor(std::map<std::string, uint64_t> overrides) : overrides_(std::move(overrides)) {}

  Config::SettingList RegisterActor(const std::string& name) override { return GetTargetSettings(name); }

  Config::SettingList GetTargetSettings(const std::string& target) override {
    // Each value through the setting's definition, so that the values are
    // ones the configuration would accept (a zero limit is the exception
    // a test asks for).
    std::map<std::string, uint64_t> values = {
        {"MaxDownloadConns", 64},         {"MaxUploadConns", 64},         {"MaxDownloadRate", UINT64_MAX},
        {"MaxUploadRate", UINT64_MAX},    {"RetryTimeout", 60},           {"GetLatencyLowAlert", 2500},
        {"GetLatencyMediumAlert", 5000},  {"GetLatencyHighAlert", 10000}, {"PutLatencyLowAlert", 5000},
        {"PutLatencyMediumAlert", 10000}, {"PutLatencyHighAlert", 15000}};
    for (const auto& [name, value] : overrides_) {
      values[name] = value;
    }
    Config::SettingList settings;
    for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
      const auto found = values.find(definition.name);
      if (found == values.end() || found->second == kMissingSetting) {
        continue;
      }
      const std::string fullName = target + "." + definition.name;
      if (definition.GetType() == TupleElementType::UInt64) {
        settings.emplace_back(fullName, found->second);
      } else {
        settings.emplace_back(fullName, static_cast<uint32_t>(found->second));
      }
    }
    return settings;
  }

 private:
  std::map<std::string, uint64_t> overrides_;
};
