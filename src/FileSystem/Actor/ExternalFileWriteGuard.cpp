#include "FileSystem/Actor/ExternalFileWriteGuard.h"

#include <utility>

size_t ExternalFileWriteGuard::FileIdHash::operator()(const FileId& id) const noexcept {
  return static_cast<size_t>(id.ToInode());
}

ExternalFileWriteGuard::ExternalFileWriteGuard(ExternalTest isExternal) : isExternal_(std::move(isExternal)) {}

bool ExternalFileWriteGuard::Allows(const FileId& id, DesiredAccess::Type access) {
  // Any access with the write bit writes, whatever else it asks for.
  if ((access & DesiredAccess::kWrite) == 0) {
    return true;
  }
  return !IsExternal(id);
}

bool ExternalFileWriteGuard::IsExternal(const FileId& id) {
  if (const bool* writable = verdicts_.Find(id)) {
    return !*writable;
  }
  const bool external = isExternal_(id);
  verdicts_.Put(id, !external);
  return external;
}

void ExternalFileWriteGuard::PutWritable(const FileId& id) { verdicts_.Put(id, true); }
