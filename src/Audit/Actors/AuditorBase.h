// What the file system reports to the audit trail and how it reaches the
// auditor: the event of one fact (what was done to which entry, and when on
// the hub's clock), the auditor's actor interface that takes it and answers
// queries, and the change of the audit switch the auditor tells the facade.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Actors/MethodCallMessage.h"
#include "Audit/Stores/AuditQuery.h"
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
  /// Hub time in microseconds since the epoch.
  uint64_t hubTime = 0;

  friend bool operator==(const AuditFsEvent&, const AuditFsEvent&) = default;
};

/// The event of `type` on the entry `path` (and `target`) at `hubTime`, with
/// the leading "/" added where it is missing.
AuditFsEvent MakeAuditFsEvent(AuditOperation::Type type, const FileId& id, const std::string& path,
                              const std::optional<std::string>& target, uint64_t hubTime);

/// What the auditor tells its settings handlers; it always carries a value:
/// whether file-system events are audited.
struct AuditSettingChanges {
  std::optional<bool> fsEvents;
};

using AuditSettingsHandler = std::shared_ptr<EventHandlerBase<const AuditSettingChanges&>>;

/// The auditor "Auditor", reached by message. The facade sends Put without
/// waiting for its answer.
class AuditorBase {
 public:
  virtual ~AuditorBase() = default;
  /// Registers the handler unless an equal one is there, then tells every
  /// handler the current value.
  virtual void AddSettingsHandler(const AuditSettingsHandler& handler) = 0;
  /// Removes the first handler equal to the given one; nothing when none is.
  virtual void RemoveSettingsHandler(const AuditSettingsHandler& handler) = 0;
  /// Stops the timers, waits for the calls under way, stops the stores.
  virtual void Shutdown() = 0;
  /// InvalidStateException "Pipeline is empty" while auditing is off; a
  /// failure of the stores is logged, never handed back.
  virtual void Put(AuditFsEvent event) const = 0;
  /// The stored records of the range, earliest first; InvalidStateException
  /// "Pipeline is empty" while auditing is off.
  virtual AuditRecords Get(AuditQuery query, AuditQueryLimiter limiter) const = 0;
};
