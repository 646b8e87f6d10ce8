// The configuration manager of the benchmarks that run an object scheduler:
// the scheduler's settings, for any target, with the values the benchmarks
// are measured at (the scheduler's defaults); every other call is refused.
#pragma once

#include <cstdint>
#include <string>

#include "UnservedConfigManager.h"

namespace bench_support {

class SchedulerSettings : public UnservedConfigManager {
 public:
  Config::SettingList GetTargetSettings(const std::string& target) override {
    return {Config::Setting(target + ".MaxDownloadConns", uint32_t{64}),
            Config::Setting(target + ".MaxUploadConns", uint32_t{64}),
            Config::Setting(target + ".MaxDownloadRate", UINT64_MAX),
            Config::Setting(target + ".MaxUploadRate", UINT64_MAX),
            Config::Setting(target + ".RetryTimeout", uint32_t{60}),
            Config::Setting(target + ".GetLatencyLowAlert", uint32_t{2500}),
            Config::Setting(target + ".GetLatencyMediumAlert", uint32_t{5000}),
            Config::Setting(target + ".GetLatencyHighAlert", uint32_t{10000}),
            Config::Setting(target + ".PutLatencyLowAlert", uint32_t{5000}),
            Config::Setting(target + ".PutLatencyMediumAlert", uint32_t{10000}),
            Config::Setting(target + ".PutLatencyHighAlert", uint32_t{15000})};
  }
};

}  // namespace bench_support
