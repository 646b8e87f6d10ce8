// The audit directory's identifier check as the facade makes it: the
// file-system actor is asked where the entry lies, then the rules of
// AccessCommon.h decide.
#pragma once

#include "Actors/Fwd.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/FileId/FileId.h"

/// Whether the entry lies in the audit directory, as the file-system actor's
/// access data for `id` tell (no flag counts as outside): awaited inside a
/// resumable actor, blocking elsewhere. The actor's failure reaches the
/// caller.
bool AwaitGetInsideAuditDirFlag(const ActorRef& fileSystem, const FileId& id);

/// The identifier form of the rules, with the place the actor answers. The
/// actor is asked for every kind, so that its failure ends the operation
/// before anything else is looked at; then Move and CreateLink throw
/// NotImplementedException, and a refusal throws AuthorizationException.
void AwaitCheckAuditDirAccessById(const ActorRef& fileSystem, AuditRestrictType type, bool administrator,
                                  const FileId& id);
