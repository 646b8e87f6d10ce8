#include "FileSystem/Rest/FileSystemRest.h"

#include <cstdint>
#include <ostream>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Metadata/FsNotification.h"

namespace {

constexpr unsigned int kIndent = 4;

Poco::JSON::Array::Ptr BandCounts(const BandedCounter<unsigned long>& counter) {
  Poco::JSON::Array::Ptr counts = new Poco::JSON::Array();
  for (const uint64_t count : counter.Counts()) {
    counts->add(count);
  }
  return counts;
}

/// The four counters of one operation kind under their keys.
void SetOperations(Poco::JSON::Object& object, const FileSystemPerformance::Operations& operations,
                   const char* total, const char* failures, const char* time, const char* outstanding) {
  object.set(total, operations.count);
  object.set(failures, operations.failures);
  object.set(time, operations.time);
  object.set(outstanding, operations.outstanding);
}

size_t KindIndex(FsNotificationType type) { return static_cast<size_t>(type); }

}  // namespace

FileSystemRest::FileSystemRest(FileSystemAspects* facade) : facade_(facade) {}

FileSystemRest::~FileSystemRest() = default;

void FileSystemRest::HttpGet(const std::string& path, const HttpHeaders& /*headers*/,
                             const HttpParameters& /*parameters*/, std::istream* /*in*/, std::ostream* out) {
  if (path == "stats") {
    GetStatistics(out);
  } else if (path == "perf") {
    GetPerformance(out);
  }
}

void FileSystemRest::GetStatistics(std::ostream* out) const {
  const FsStats stats = facade_->GetStatistics();
  Poco::JSON::Object answer;
  answer.set("totalFileCount", stats.files);
  answer.set("totalDirCount", stats.dirs);
  answer.set("totalSymLinkCount", stats.symlinks);
  answer.set("totalDataSize", static_cast<int64_t>(stats.size.data));
  answer.set("totalUsedStorage", static_cast<int64_t>(stats.size.storage));
  answer.stringify(*out, kIndent);
}

void FileSystemRest::GetPerformance(std::ostream* out) const {
  // The facade's record changes with every call of any caller: it is
  // brought up to date, then copied under its lock, and that one copy is
  // what the whole answer shows.
  facade_->GetPerformance();
  const FileSystemPerformance perf = facade_->CopyPerformance();
  Poco::JSON::Object answer;
  answer.set("totalBytesRead", perf.totalBytesRead);
  answer.set("totalBytesWritten", perf.totalBytesWritten);
  answer.set("totalTimedoutOps", perf.totalTimedoutOps);
  SetOperations(answer, perf.reads, "totalReads", "totalReadFailures", "totalReadTime", "outstandingReads");
  SetOperations(answer, perf.writes, "totalWrites", "totalWriteFailures", "totalWriteTime", "outstandingWrites");
  SetOperations(answer, perf.opens, "totalOpens", "totalOpenFailures", "totalOpenTime", "outstandingOpens");
  SetOperations(answer, perf.creates, "totalCreates", "totalCreateFailures", "totalCreateTime",
                "outstandingCreates");
  SetOperations(answer, perf.deletes, "totalDeletes", "totalDeleteFailures", "totalDeleteTime",
                "outstandingDeletes");
  SetOperations(answer, perf.getInfos, "totalGetInfos", "totalGetInfoFailures", "totalGetInfoTime",
                "outstandingGetInfos");
  SetOperations(answer, perf.moves, "totalMoves", "totalMoveFailures", "totalMoveTime", "outstandingMoves");
  SetOperations(answer, perf.locks, "totalLocks", "totalLockFailures", "totalLockTime", "outstandingLocks");
  SetOperations(answer, perf.other, "totalOther", "totalOtherFailures", "totalOtherTime", "outstandingOther");
  SetOperations(answer, perf.all, "totalOps", "totalOpFailures", "totalOpTime", "outstandingOps");
  answer.set("readLatencies", BandCounts(perf.readLatencies));
  answer.set("writeLatencies", BandCounts(perf.writeLatencies));
  answer.set("getInfoLatencies", BandCounts(perf.getInfoLatencies));
  answer.set("opsLatencies", BandCounts(perf.opsLatencies));

  const OsNotificationStats& notifications = perf.notifications;
  uint32_t pending = 0;
  uint64_t processed = 0;
  for (size_t kind = 0; kind < kFsNotificationTypeCount; ++kind) {
    pending += static_cast<uint32_t>(notifications.pending[kind]);
    processed += notifications.processed[kind];
  }
  answer.set("notifActive", notifications.inFlight);
  answer.set("notifPending", pending);
  answer.set("notifProcessed", processed);
  const auto setKind = [&](FsNotificationType type, const char* processedKey, const char* pendingKey) {
    answer.set(processedKey, notifications.processed[KindIndex(type)]);
    answer.set(pendingKey, static_cast<uint32_t>(notifications.pending[KindIndex(type)]));
  };
  setKind(FsNotificationType::Metadata, "notifMetaProcessed", "notifMetaPending");
  setKind(FsNotificationType::PathChanged, "notifPathProcessed", "notifPathPending");
  setKind(FsNotificationType::PathDel, "notifPathDelProcessed", "notifPathDelPending");
  setKind(FsNotificationType::Attr, "notifAttrProcessed", "notifAttrPending");
  answer.stringify(*out, kIndent);
}
