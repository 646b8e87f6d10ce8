// What the hub stores in a kelsum's settings before any client comes: its
// RSA public key ("KelsumInit.serverRSAPublic"), with which the clients of
// the older formats encrypt what only the hub may read, and which their
// initialisation of a new kelsum needs; and the external-files switch
// ("FileSystem.ExternalFilesEnabled"), which only the hub may set.
#pragma once

#include <cstdint>
#include <string>

#include "Actors/Fwd.h"

namespace TestHub {

/// Stores `publicKeyPem` as the kelsum's global setting through the
/// metadata store's actor and, for the clients of key stack 1, which read
/// their settings from the key store, through the key store's actor,
/// from outside the actor system, unless the store already holds one (a
/// restarted hub keeps the key it handed out).
void SeedServerPublicKey(const ActorRef& metaStore, const ActorRef& keyStore, const std::string& publicKeyPem);
/// Stores `value` (1 enabled, 2 disabled after having been on) as the
/// kelsum's external-files switch in the same way, unless it holds one.
void SeedExternalFilesSwitch(const ActorRef& metaStore, const ActorRef& keyStore, uint32_t value);
/// Stores the collector's wait, in seconds, as the kelsum's
/// "FileLockingGC" "Timeout" in the same way, unless it holds one.
void SeedFileLockingGCTimeout(const ActorRef& metaStore, const ActorRef& keyStore, uint32_t seconds);

}  // namespace TestHub
