// The two versions a kelsum client must know before it builds its metadata
// stores: the key stack the hub's store of the kelsum runs, which decides
// the layout of every key and version, and the kelsum's own format.
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"

KeyStackVersion FileSystemClient::GetRemoteKeyStackVersion(ActorSystem& system, KelsumVersion kelsumVersion) {
  const ActorRef service = system.GetActorRef(MakeServiceAddress(kKeyStoreService));
  const ActorRef session = system.GetActorRef("ServerSession");
  const ActorRef proxy = system.CreateActorOf(
      system.GetDispatcher(), "", [service, session] { return CreateMetaStoreProxy(service, ActorRef(), session); });
  // The proxy takes the answer as the process-wide key stack at once; an
  // answer refused below must not change it.
  const KeyStackVersion before = CurrentKeyStackVersion().load();
  struct StopProxy {
    ActorSystem& system;
    ActorRef proxy;
    ~StopProxy() { system.StopActor(proxy, kStopTimeout); }
  } stop{system, proxy};
  KeyStackVersion remote = KeyStackUnknown;
  bool unknownProcedure = false;
  try {
    const StageProcResult result = CallExternal(0, proxy, &SyncStore::InvokeStageProc, ProcParams("GetVersion"));
    remote = ServerVersionInfo::FromTuple(result.value).keyStackVersion;
  } catch (const InvalidArgumentException&) {
    unknownProcedure = true;
  }
  try {
    if (unknownProcedure) {
      // A hub that does not know the procedure runs key stack 1; that is an
      // answer like any other, and a kelsum of a newer format cannot be
      // opened on it.
      ORVIK_LOG_NOTICE(*this, "Using key stack version 1!");
      remote = KeyStackV1;
    }
    if (remote > KeyStackV3) {
      ORVIK_THROW(InvalidArgumentException("Unsupported keystack version!"));
    }
    ValidateKeyStackVersion(kelsumVersion, remote);
  } catch (...) {
    CurrentKeyStackVersion().store(before);
    throw;
  }
  if (!unknownProcedure) {
    ORVIK_LOG_NOTICE(*this, "Using key stack version " << VersionNumberToString(remote));
  }
  return remote;
}

void FileSystemClient::ValidateKeyStackVersion(KelsumVersion kelsumVersion, KeyStackVersion remote) const {
  if (remote == KeyStackUnknown) {
    ORVIK_THROW(InvalidStateException("Unknown remote key stack version!"));
  }
  const KeyStackVersion expected = MakeKeyStackVersion(kelsumVersion);
  if (expected == KeyStackUnknown || expected == remote) {
    return;
  }
  ORVIK_LOG_ERROR(*this,
                  "Cannot initialize V"
                      << kelsumVersion.ToString()
                      << " kelsum version. The server is currently started with (or supports only) key stack "
                         "version "
                      << VersionNumberToString(remote)
                      << ". Key stack version 1 supports V1-V3 kelsums, while version 2 supports V4+ kelsums. ");
  ORVIK_THROW(InvalidArgumentException("Cannot initialize kelsum with version " + kelsumVersion.ToString()));
}

void FileSystemClient::UpdateKeyStackVersion(KelsumVersion kelsumVersion) {
  const KeyStackVersion remote = GetRemoteKeyStackVersion(System(), kelsumVersion);
  CurrentKeyStackVersion().store(remote);
}

void FileSystemClient::CheckKelsumVersion(KelsumVersion kelsumVersion) const {
  if (!IsSupportedKelsumVersion(kelsumVersion)) {
    ORVIK_LOG_ERROR(*this, "Incompatible kelsum version! Client supported version: "
                               << KelsumVersion::Latest.ToString()
                               << ", kelsum version: " << kelsumVersion.ToString());
    ORVIK_THROW(KelsumVersionException("Incompatible kelsum version."));
  }
  ORVIK_LOG_INFO(*this, "Kelsum version: " << kelsumVersion.ToString());
}
