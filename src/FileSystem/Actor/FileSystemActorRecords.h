// What the kelsum client hands the file-system actor, and the records of the
// actor's own control interface: the context of actor references and modes,
// the mount values, and the performance report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/AsyncMethodThrottler.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/Gauges.h"
#include "ConfigManager/FileSystemAccessMode.h"
#include "FileSystem/Client/OsNotificationDispatcher.h"
#include "FileSystem/Client/PathCache.h"
#include "Metadata/FileSystemPrefetcherConfig.h"

class HostOS;

/// The actor references and modes of one kelsum's file system, as the
/// kelsum client fills them. Empty references are allowed where noted.
struct FileSystemContext {
  ActorRef metaStore;
  /// May be empty.
  ActorRef synchronizer;
  ActorRef fileStore;
  std::shared_ptr<HostOS> hostOS;
  ActorRef objectStore;
  ActorRef fileLocking;
  /// Not used by the actor.
  ActorRef further1;
  ActorRef configManager;
  /// Not used by the actor.
  ActorRef further2;
  /// May be empty: then the actor keeps no dirty-paths cache.
  ActorRef dataCache;
  /// The telemetry client (V6::TelemetryClientBase), through which the lock
  /// audit names the holders of locks. May be empty: then no lock is audited.
  ActorRef auditor;
  ActorRef userSession;
  ActorRef idService;
  /// 1 and 2 build the snapshot-mode actor instead.
  uint8_t snapshotMode = 0;
  /// All ones for the live file system.
  uint32_t snapshotId = 0xFFFFFFFF;
  FileSystemAccessMode accessMode = FileSystemAccessMode::ReadWrite;
  FileSystemPrefetcherConfig prefetcher;
  /// The clocks the user-activity record is stamped with; null: the
  /// machine's.
  TimeSourcePtr time;
  /// The kelsum keeps the names this client makes in NFD, and a path's
  /// component reaches a stored name of its other normal form where none
  /// has its own spelling (FileSystem/Client/EntryNames.h): a hub's kelsum
  /// of format 7 on, or one set to force it ("FileSystem.ForcePathsNfdForm").
  bool nfdNames = false;
};

/// The configured mount values.
struct MountOptions {
  uint64_t ioTimeoutMs = 0;
  bool windowsPermissions = true;
  bool fileLocking = true;
  std::string mountPoint;
  std::string driveLabel;
  /// The kelsum path the host shows as its root.
  std::string rootPoint;
  uint32_t defaultMountPointScheme = 0;
  bool driverDebugLogs = false;
  uint32_t accessMode = 0;
  bool fuseAllowOther = false;
  uint32_t mountType = 1;
  uint32_t readAhead = 0;
};

/// How the actor performs: byte and operation totals, four latency
/// distributions, the notification sender's statistics, the path cache's and
/// the remote-update queue's.
/// The actor creates the totals and distributions and reports them; what
/// advances them lies outside it.
struct FileSystemPerformance {
  /// The band limits of each of the four distributions.
  static std::vector<unsigned long> BandLimits();

  /// One kind of operation: how many, how many failed, their total time and
  /// how many are under way.
  struct Operations {
    uint64_t count = 0;
    uint64_t failures = 0;
    uint64_t time = 0;
    uint64_t outstanding = 0;
  };

  FileSystemPerformance();

  uint64_t totalBytesRead = 0;
  uint64_t totalBytesWritten = 0;
  uint64_t totalTimedoutOps = 0;
  Operations reads;
  Operations writes;
  Operations opens;
  Operations creates;
  Operations deletes;
  Operations getInfos;
  Operations moves;
  Operations locks;
  Operations other;
  /// Every kind together.
  Operations all;
  BandedCounter<unsigned long> readLatencies;
  BandedCounter<unsigned long> writeLatencies;
  BandedCounter<unsigned long> getInfoLatencies;
  BandedCounter<unsigned long> opsLatencies;
  OsNotificationStats notifications;
  PathCacheStats pathCache;
  /// The queue that remote updates wait in, one batch processed at a time.
  struct RemoteUpdates {
    AsyncMethodThrottlerStats queue;
    /// The most updates one processed batch held (merged ones included).
    uint64_t largestBatch = 0;
    /// Remotely deleted directories whose own deletion is not processed
    /// yet: the deletions of their entries are not told one by one.
    uint64_t deletedDirectoriesPending = 0;
  };
  RemoteUpdates remoteUpdates;
};
