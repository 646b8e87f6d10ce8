// Pre-hydration as the file-system facade offers it to the REST routes: a
// path's data fetched ahead into the remote cache, and the roots whose
// pre-hydration was asked for, with their state (FileSystemExtended, in
// FileSystem.h). The facade implements both interfaces; its users call it
// directly, on their own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"

enum class PreHydrationState : uint8_t {
  InProgress = 0,
  Completed = 1,
  Failed = 2,
};

/// "InProgress", "Completed" or "Failed"; any other value throws
/// AssertionFailedException "Unknown PreHydrationState: " with the number.
inline std::string PreHydrationStateToString(PreHydrationState state) {
  switch (state) {
    case PreHydrationState::InProgress:
      return "InProgress";
    case PreHydrationState::Completed:
      return "Completed";
    case PreHydrationState::Failed:
      return "Failed";
  }
  ORVIK_THROW(AssertionFailedException("Unknown PreHydrationState: " + std::to_string(static_cast<int>(state))));
}

/// One pre-hydration root.
struct PreHydrationEntryInfo {
  FileId fileId;
  PreHydrationState state = PreHydrationState::InProgress;
  std::string path;
};

/// The answer of a started pre-hydration: the entry the path names.
struct PreHydrationOutcome {
  FileId fileId;
};
