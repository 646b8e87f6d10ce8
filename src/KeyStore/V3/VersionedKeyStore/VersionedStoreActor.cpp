/*
 * Posts a store's backup as an asynchronous job and waits on its future through the actor, with
 * the target path copied into the job.
 */
#include "KeyStore/V3/VersionedKeyStore/VersionedStoreActor.h"

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"

namespace V3::VersionedKeyStoreInternal {

void BackupOnWorker(ResumableActor& actor, VersionedKeyStore& store, const boost::filesystem::path& target) {
  VersionedKeyStore* owned = &store;
  auto future = PostAsyncFunction<void>(*actor.GetActorSystem(), [owned, target] { owned->Backup(target); });
  future->Get(actor);
}

}  // namespace V3::VersionedKeyStoreInternal
