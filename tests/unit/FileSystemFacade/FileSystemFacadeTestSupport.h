// The facade as its owner builds it, over a started file-system actor of the
// real chain (client metadata store on LMDB synchronised with the hub for
// tests, S3 server), with a manual clock under its watchdog and counters, and
// the pieces the facade tests read: the tracer "fs", the profilers and the
// facade's counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "LogCapture.h"
#include "ManualClock.h"

namespace facade_test {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

/// The input/output timeout the tests' actors run with: 1 s, so the
/// watchdog's threshold is 1000 ms.
inline Config::SettingList OneSecondIoTimeout() { return {Config::Setting("FileSystem.IoTimeout", uint32_t{1})}; }

/// The events of the tracer "fs" since the last call, each as the text of
/// its tuple without the time stamp: `7, "Read", (...), 0, 4096`.
inline std::vector<std::string> TakeTraceEvents() {
  std::ostringstream out;
  EventTracerManager::Instance().GetTracer("fs").Dump(out);
  std::vector<std::string> events;
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" (UTC) (");
    if (at == std::string::npos) {
      continue;
    }
    const std::string tuple = line.substr(at + 8, line.size() - at - 9);
    events.push_back(tuple.substr(tuple.find(", ") + 2));
  }
  return events;
}

/// The events without their operation identifiers: `"Read", (...), 0, 4096`.
inline std::vector<std::string> WithoutIds(const std::vector<std::string>& events) {
  std::vector<std::string> payloads;
  for (const std::string& event : events) {
    const auto comma = event.find(", ");
    payloads.push_back(comma == std::string::npos ? "" : event.substr(comma + 2));
  }
  return payloads;
}

/// Tracing of "fs" on while it lives, the tracer emptied at both ends.
class ScopedFsTracing {
 public:
  ScopedFsTracing() {
    EventTracerManager& manager = EventTracerManager::Instance();
    manager.Enable();
    manager.GetTracer("fs");
    manager.StartTracer("fs");
    TakeTraceEvents();
  }
  ~ScopedFsTracing() {
    TakeTraceEvents();
    EventTracerManager::Instance().Disable();
  }
  ScopedFsTracing(const ScopedFsTracing&) = delete;
  ScopedFsTracing& operator=(const ScopedFsTracing&) = delete;
};

/// Profiling on while it lives.
class ScopedProfiling {
 public:
  ScopedProfiling() { SetProfilingEnabled(true); }
  ~ScopedProfiling() { SetProfilingEnabled(false); }
  ScopedProfiling(const ScopedProfiling&) = delete;
  ScopedProfiling& operator=(const ScopedProfiling&) = delete;
};

/// How many samples the profiler of `name` ("FileSystemAspects::Read") holds.
inline uint64_t ProfileCount(const std::string& name) {
  return ProfilerRegistry::Instance().GetProfiler(name).GetCount();
}

/// count + failures + outstanding of one group: changes whenever an
/// operation of the group is counted.
inline uint64_t Touches(const FileSystemPerformance::Operations& group) {
  return group.count + group.failures + group.outstanding;
}

/// The actor and the facade over it, built as the kelsum client builds it.
class FacadeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    fs_test::FsClientOptions options;
    options.settings = OneSecondIoTimeout();
    options.nfdNames = KeepsNfd();
    client_ = &fs_.AddClient(options);
  }

  /// The owner's record: this client's actor, no auditor, the test's clock,
  /// names in the form the actor keeps them.
  FileSystemAspectsParams Params() const {
    FileSystemAspectsParams params;
    params.fileSystem = client_->Actor();
    params.time = clock_;
    params.isAdmin = true;
    params.forceNfdPaths = KeepsNfd();
    return params;
  }
  /// nfd_, else as a hub's kelsum of the chain's format.
  bool KeepsNfd() const { return nfd_.value_or(GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V7); }
  std::unique_ptr<FileSystemAspects> MakeFacade() const { return std::make_unique<FileSystemAspects>(Params()); }

  /// Puts the log captures' routes in place before the chain's threads
  /// log: a route is installed once for the process, and installing it
  /// while another thread writes to the logger would race.
  struct LogRoutes {
    LogRoutes() {
      LogCapture root("");
      LogCapture facade("FileSystem");
    }
  };

  LogRoutes logRoutes_;
  /// Set by a test's constructor: whether the kelsum keeps the names this
  /// client makes in NFD.
  std::optional<bool> nfd_;
  FileSystemActorChain fs_;
  FsClient* client_ = nullptr;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace facade_test
