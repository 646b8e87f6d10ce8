// The audit switch as the configuration manager holds it, for the stores
// that need it outside the auditor's own settings.
#pragma once

#include "Actors/Fwd.h"

/// Whether the configuration manager's settings of the group "Audit" hold
/// "FsEvents" with a value other than 0 (the first such setting counts; none
/// is off). Awaits the manager inside a resumable actor, so the auditor's
/// other calls go on meanwhile, and blocks on any other thread; the
/// manager's failures pass through.
bool AwaitIsFsEventsAuditEnabled(const ActorRef& configManager);
