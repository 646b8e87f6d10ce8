#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizerRest.h"

#include <ostream>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"

namespace V3 {

KeyStoreSynchronizerRest::KeyStoreSynchronizerRest(ActorRef synchronizer) : synchronizer_(std::move(synchronizer)) {}

KeyStoreSynchronizerRest::~KeyStoreSynchronizerRest() = default;

void KeyStoreSynchronizerRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                       const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path != "perf") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const SynchronizerPerformanceParams counters =
      CallExternal(0, synchronizer_, &SynchronizerPerformance::GetPerformanceParams);
  // No options: the members come out in ascending byte order of their keys,
  // the order every statistics reply of the local REST API keeps.
  Poco::JSON::Object object;
  object.set("remoteFetchUpdates", counters.remoteFetchUpdates);
  object.set("localApplyUpdates", counters.localApplyUpdates);
  object.set("localFetchUpdates", counters.localFetchUpdates);
  object.set("remoteApplyUpdates", counters.remoteApplyUpdates);
  object.set("remoteFetchedKeys", counters.remoteFetchedKeys);
  object.set("localAppliedKeys", counters.localAppliedKeys);
  object.set("localFetchedKeys", counters.localFetchedKeys);
  object.set("remoteAppliedKeys", counters.remoteAppliedKeys);
  object.set("totalRemoteFetchUpdatesTime", counters.totalRemoteFetchUpdatesTime);
  object.set("totalLocalApplyUpdatesTime", counters.totalLocalApplyUpdatesTime);
  object.set("totalLocalFetchUpdatesTime", counters.totalLocalFetchUpdatesTime);
  object.set("totalRemoteApplyUpdatesTime", counters.totalRemoteApplyUpdatesTime);
  object.stringify(*out, 4);
}

}  // namespace V3
