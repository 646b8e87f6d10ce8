// The settings record the cache owner builds from the "DataCache" group and
// hands to the engine at every open. The engine keeps a copy and changes the
// size and page count in it when it grows or shrinks the data file.
#pragma once

#include <cstdint>
#include <string>

namespace BlockStore {

struct CacheSettings {
  uint64_t pageSize = 0;  ///< bytes per page, never 0 for an opened cache
  bool inMemory = false;
  bool enabled = false;
  uint64_t uploadDelay = 0;             ///< milliseconds
  uint64_t scheduleUploadInterval = 0;  ///< milliseconds
  uint64_t pageIndexFlushInterval = 0;  ///< seconds; 0 never
  std::string location;
  std::string locationEffective;
  uint64_t retryResizeInterval = 0;  ///< milliseconds
  std::string id;                    ///< the configured cache id; empty before first use
  uint64_t configuredSize = 0;       ///< bytes the data file is to hold
  uint64_t pageCount = 0;            ///< configuredSize / pageSize
  /// Milliseconds a write or a shrink may wait for pages: the file system's
  /// input/output time-out ("FileSystem.IoTimeout"), 150 s by default.
  uint64_t pageWaitTimeout = 150000;
};

}  // namespace BlockStore
