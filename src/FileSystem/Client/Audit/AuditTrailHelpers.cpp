/*
 * Derives the audit directory's state from up to two separate calls to the file-system actor, and
 * scans a settings list for the auditing switch.
 */
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

#include "Actors/ActorCall.h"
#include "FileSystem/Interface/FileSystem.h"

VersionFileIdGenerator::ReservedId AuditReservedEntry() {
  return {FileId::Root(), kAuditDirName, FileId::ReservedId5()};
}

AuditDirState GetAuditDirState(const ActorRef& fileSystem) {
  const FileSystem::Path dir(kAuditDirName);
  if (!SyncCall(0, fileSystem, &FileSystem::DirExists, dir)) {
    return AuditDirState::Missing;
  }
  // Its metadata is not needed, only its id.
  const FsEntry entry = SyncCall(0, fileSystem, &FileSystem::GetEntry, dir, FileSystem::GetFlags::kSkipMetadata);
  return entry.fileId.IsReservedId5() ? AuditDirState::Present : AuditDirState::Foreign;
}

bool IsAuditingSwitchedOn(const std::vector<Config::Setting>& settings) {
  for (const Config::Setting& setting : settings) {
    // One true match is enough: a list holding this setting first as false and then as true gives
    // true, and an empty list gives false.
    if (setting.target == "Audit" && setting.name == "FsEvents" && setting.GetBool()) {
      return true;
    }
  }
  return false;
}
