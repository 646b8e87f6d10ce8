#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

#include "Actors/ActorCall.h"
#include "FileSystem/Client/Audit/AuditFileSystem.h"

VersionFileIdGenerator::ReservedId AuditReservedEntry() {
  return {FileId::Root(), kAuditDirName, FileId::ReservedId5()};
}

AuditDirState GetAuditDirState(const ActorRef& fileSystem) {
  if (!SyncCall(0, fileSystem, &AuditFileSystem::DirExists, AuditFileSystem::Path(kAuditDirName))) {
    return AuditDirState::Missing;
  }
  // Its metadata is not needed, only its id.
  constexpr uint8_t kWithoutMetadata = 2;
  const FsEntry entry =
      SyncCall(0, fileSystem, &AuditFileSystem::GetEntry, AuditFileSystem::Path(kAuditDirName), kWithoutMetadata);
  return entry.fileId.IsReservedId5() ? AuditDirState::Present : AuditDirState::Foreign;
}

bool IsAuditingSwitchedOn(const std::vector<Config::Setting>& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.target == "Audit" && setting.name == "FsEvents" && setting.GetBool()) {
      return true;
    }
  }
  return false;
}
