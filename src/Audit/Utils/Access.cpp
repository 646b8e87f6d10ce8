/*
 * Joins the file-system actor's answer about where an entry lies to the identifier rules, which
 * work on that answer alone.
 */
#include "Audit/Utils/Access.h"

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Client/Audit/FileSystemAccessData.h"

bool AwaitGetInsideAuditDirFlag(const ActorRef& fileSystem, const FileId& id) {
  return SyncCall(0, fileSystem, &FileSystemAccessData::GetAccessData, id).insideAuditDir.value_or(false);
}

void AwaitCheckAuditDirAccessById(const ActorRef& fileSystem, AuditRestrictType type, bool administrator,
                                  const FileId& id) {
  const bool inside = AwaitGetInsideAuditDirFlag(fileSystem, id);
  if (type == AuditRestrictType::Move || type == AuditRestrictType::CreateLink) {
    ORVIK_THROW(NotImplementedException());
  }
  // Only kinds with an identifier form get here, so this call ends in a plain return or an
  // AuthorizationException.
  CheckAuditDirAccessById(inside, type, administrator, id);
}
