// The kelsum key procedures that a hub's metadata store serves: "SetKelsumKey"
// stores one kelsum key entry (the kelsum's single-sign-on private key under
// one single-sign-on secret) and chooses its key, "ListKelsumKeys" lists them
// all. The entries are principal records of the kelsum, laid out as the
// principal key-value helper lays out kelsum key entries.
#pragma once

#include "Actors/Fwd.h"

namespace TestHub {

/// Registers both with the metadata store's actor, from outside the actor
/// system. "SetKelsumKey" reads its first argument only (the second, which
/// some clients fill with the same cipher text and initialisation vector and
/// others leave empty, is not read); an argument that does not decode fails
/// the call with the helper's InvalidArgumentException and stores nothing.
/// Its answer is empty. "ListKelsumKeys" reads no argument and answers one
/// data set with every entry in key order.
void RegisterKelsumKeyProcedures(const ActorRef& metaStore);

}  // namespace TestHub
