// What the file system reports to the audit trail: the event of one fact
// (what was done to which entry, and when on the hub's clock) and the
// auditor's operation that takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Audit/Utils/Json/AuditRecord.h"
#include "Common/FileId/FileId.h"

/// One reported fact. Paths are absolute in the kelsum: the builder puts a
/// "/" in front of a path that lacks one.
struct AuditFsEvent {
  std::string path;
  /// Only a move's destination and a link's target.
  std::optional<std::string> target;
  FileId fileId;
  AuditOperation::Type type = AuditOperation::FileCreate;
  /// Hub time in milliseconds.
  uint64_t hubTime = 0;

  friend bool operator==(const AuditFsEvent&, const AuditFsEvent&) = default;
};

/// The event of `type` on the entry `path` (and `target`) at `hubTime`, with
/// the leading "/" added where it is missing.
AuditFsEvent MakeAuditFsEvent(AuditOperation::Type type, const FileId& id, const std::string& path,
                              const std::optional<std::string>& target, uint64_t hubTime);

/// The auditor: takes each event into its pipeline of stores. Called by
/// message; nobody waits for its answer.
class AuditorBase {
 public:
  virtual ~AuditorBase() = default;
  virtual void Put(AuditFsEvent event) const = 0;
};
