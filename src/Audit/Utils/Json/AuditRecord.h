// One audited file-system operation and the record the audit trail keeps of
// it. The record's stored form is one JSON line (AuditJson.h); the records
// are plain values that the stores copy and hand over by value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"

class AuditOperation {
 public:
  using Path = boost::filesystem::path;

  /// The values are stored by name, never by number; the numbers only order
  /// them. Unscoped, so that callers name them as AuditOperation::Move.
  enum Type : uint8_t {
    FileCreate = 0,
    FileDelete = 1,
    FileRead = 2,
    FileWritten = 3,
    DirectoryCreate = 4,
    DirectoryDelete = 5,
    Move = 6,
    SymlinkCreate = 7,
    ExtendedAttributeSet = 8,
    ExtendedAttributeDelete = 9,
    Pin = 10,
    Unpin = 11,
    PreHydrate = 12,
  };

  /// A FileCreate of the root with the nil id.
  AuditOperation();
  /// Both paths pass MakeAuditPath, so stored paths always begin with "/".
  AuditOperation(Type type, const FileId& id, const Path& entry, const std::optional<Path>& target = std::nullopt);

  /// Paths compare element by element; an absent target equals only an
  /// absent one.
  bool operator==(const AuditOperation& other) const;

  Path entryPath;
  /// The second path of a move or a link; absent for the other operations.
  std::optional<Path> targetPath;
  FileId fileId;
  Type action = Type::FileCreate;
};

struct AuditUser {
  std::string id;
  std::string name;
  bool operator==(const AuditUser&) const = default;
};

struct AuditDevice {
  std::string hostName;
  std::string osName;
  std::string osVersion;
  bool operator==(const AuditDevice&) const = default;
};

struct AuditEventSource {
  std::string kelsum;
  std::string kelsumUuid;
  std::string nodeId;
  bool operator==(const AuditEventSource&) const = default;
};

/// The version every written record carries.
inline constexpr char kAuditSchemaVersion[] = "1.1";

/// The eight texts of user, device and event are opaque here: the enrichment
/// of the store chain fills them, nothing checks them.
struct AuditRecord {
  AuditRecord() = default;
  /// The schema version and the eight texts stay empty.
  AuditRecord(uint64_t time, const AuditOperation& op) : timestamp(time), operation(op) {}

  bool operator==(const AuditRecord&) const = default;

  /// Microseconds since 1970-01-01 UTC on the hub-synchronised clock.
  uint64_t timestamp = 0;
  std::string schemaVersion;
  AuditOperation operation;
  AuditUser user;
  AuditDevice device;
  AuditEventSource event;
};

using AuditRecords = std::vector<AuditRecord>;

/// The type's name; "Unknown" for a value outside 0..12.
std::string AuditOperationTypeToString(AuditOperation::Type type);

/// Whether repeats of the type may be dropped within the absorb window:
/// reads, writes, attribute changes and pinning.
bool IsAbsorbable(AuditOperation::Type type);

/// A path beginning with "/" as it is, any other appended to "/" (the empty
/// path gives "/").
AuditOperation::Path MakeAuditPath(const AuditOperation::Path& path);

/// The log-message text forms (AuditJson::ToText); a type prints its name.
std::ostream& operator<<(std::ostream& stream, AuditOperation::Type type);
std::ostream& operator<<(std::ostream& stream, const AuditOperation& operation);
std::ostream& operator<<(std::ostream& stream, const AuditRecord& record);
