// The file-system stored procedures that a hub's metadata store serves: the
// ones that clients' fetch requests name ("GetDirRecursive",
// "GetDirsRecursive", "GetParentDir") and the others a serving store runs,
// and the parent-link index their walks up the tree read.
#pragma once

#include "Actors/Fwd.h"

namespace TestHub {

/// Registers them, and the parent-link index they read, with the
/// metadata store's actor, from outside the actor system.
void RegisterFileSystemProcedures(const ActorRef& metaStore);

}  // namespace TestHub
