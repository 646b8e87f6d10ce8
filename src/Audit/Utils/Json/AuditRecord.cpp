/*
 * Builds and compares audit operations, names their types and prints operations and records to
 * streams. Both constructors leave the entry path starting at "/", the second by way of
 * MakeAuditPath, which it also applies to a target. The stream operators for operations and
 * records hand over to AuditJson::ToText, so streamed and logged texts agree.
 */
#include "Audit/Utils/Json/AuditRecord.h"

#include <ostream>

#include "Audit/Utils/Json/AuditJson.h"

AuditOperation::AuditOperation() : entryPath("/") {}

AuditOperation::AuditOperation(Type type, const FileId& id, const Path& entry, const std::optional<Path>& target)
    : entryPath(MakeAuditPath(entry)), fileId(id), action(type) {
  if (target) {
    targetPath = MakeAuditPath(*target);
  }
}

bool AuditOperation::operator==(const AuditOperation& other) const {
  // A missing target equals only another missing target, not the path "/".
  return action == other.action && fileId == other.fileId && entryPath == other.entryPath &&
         targetPath == other.targetPath;
}

// These names are also the "action" values of the stored lines, so renaming one changes what is
// written to the log files.
std::string AuditOperationTypeToString(AuditOperation::Type type) {
  switch (type) {
    case AuditOperation::Type::FileCreate:
      return "FileCreate";
    case AuditOperation::Type::FileDelete:
      return "FileDelete";
    case AuditOperation::Type::FileRead:
      return "FileRead";
    case AuditOperation::Type::FileWritten:
      return "FileWritten";
    case AuditOperation::Type::DirectoryCreate:
      return "DirectoryCreate";
    case AuditOperation::Type::DirectoryDelete:
      return "DirectoryDelete";
    case AuditOperation::Type::Move:
      return "Move";
    case AuditOperation::Type::SymlinkCreate:
      return "SymlinkCreate";
    case AuditOperation::Type::ExtendedAttributeSet:
      return "ExtendedAttributeSet";
    case AuditOperation::Type::ExtendedAttributeDelete:
      return "ExtendedAttributeDelete";
    case AuditOperation::Type::Pin:
      return "Pin";
    case AuditOperation::Type::Unpin:
      return "Unpin";
    case AuditOperation::Type::PreHydrate:
      return "PreHydrate";
  }
  // Reached only for a value outside the enumeration, such as one cast from a number.
  return "Unknown";
}

bool IsAbsorbable(AuditOperation::Type type) {
  switch (type) {
    case AuditOperation::Type::FileRead:
    case AuditOperation::Type::FileWritten:
    case AuditOperation::Type::ExtendedAttributeSet:
    case AuditOperation::Type::ExtendedAttributeDelete:
    case AuditOperation::Type::Pin:
    case AuditOperation::Type::Unpin:
      return true;
    // Creations, deletions, moves and symlinks end here, as does a type added later until it is
    // listed above.
    default:
      return false;
  }
}

AuditOperation::Path MakeAuditPath(const AuditOperation::Path& path) {
  // An already rooted path is returned unchanged, so applying this twice does no harm. "a/b"
  // becomes "/a/b" and the empty path "/"; "." and ".." are left in place.
  if (!path.empty() && path.native().front() == '/') {
    return path;
  }
  return AuditOperation::Path("/") / path;
}

std::ostream& operator<<(std::ostream& stream, AuditOperation::Type type) {
  return stream << AuditOperationTypeToString(type);
}

std::ostream& operator<<(std::ostream& stream, const AuditOperation& operation) {
  return stream << AuditJson::ToText(operation);
}

std::ostream& operator<<(std::ostream& stream, const AuditRecord& record) {
  return stream << AuditJson::ToText(record);
}
