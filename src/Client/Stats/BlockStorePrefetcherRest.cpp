#include "Client/Stats/BlockStorePrefetcherRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"

namespace BlockStore {

BlockStorePrefetcherRest::BlockStorePrefetcherRest(ActorRef fileStore) : fileStore_(std::move(fileStore)) {}

BlockStorePrefetcherRest::~BlockStorePrefetcherRest() = default;

void BlockStorePrefetcherRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                       const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "info") {
    const bool state = CallExternal(0, fileStore_, &PrefetcherControl::GetInfo).state;
    Poco::JSON::Object object;
    object.set("state", state);
    object.stringify(*out, 4);
  } else if (path == "perf") {
    GetPerformance(out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void BlockStorePrefetcherRest::HttpPut(const std::string& path, const HttpHeaders& headers,
                                       const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "on") {
    CallExternal(0, fileStore_, &PrefetcherControl::SetEnabled, true);
  } else if (path == "off") {
    CallExternal(0, fileStore_, &PrefetcherControl::SetEnabled, false);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void BlockStorePrefetcherRest::GetPerformance(std::ostream* out) {
  const PrefetcherPerformance p = CallExternal(0, fileStore_, &PrefetcherControl::GetPerformance);
  // No options: the members come out in ascending byte order of their keys.
  Poco::JSON::Object object;
  object.set("activeProductiveBytes", p.activeProductiveBytes);
  object.set("activeProductivePrefetches", p.activeProductivePrefetches);
  object.set("activeTotalBytes", p.activeTotalBytes);
  object.set("activeTotalPrefetches", p.activeTotalPrefetches);
  object.set("directoryHits", p.directoryHits);
  object.set("hits", p.hits);
  object.set("maxIos", p.maxIos);
  object.set("objectHits", p.objectHits);
  object.set("outstandingIos", p.outstandingIos);
  object.set("outstandingMemPrefetches", p.outstandingMemPrefetches);
  object.set("outstandingOverlapPrefetches", p.outstandingOverlapPrefetches);
  object.set("outstandingPrefetches", p.outstandingPrefetches);
  object.set("prefetchStreams", p.prefetchStreams);
  object.set("prefetchers", p.prefetchers);
  // The older name of the same figure; tools read either.
  object.set("streams", p.prefetchStreams);
  object.set("totalCacheMissBytes", p.totalCacheMissBytes);
  object.set("totalPrefetchBytes", p.totalPrefetchBytes);
  object.set("totalPrefetchIos", p.totalPrefetchIos);
  object.set("totalPrefetches", p.totalPrefetches);
  object.set("totalProductiveBytes", p.totalProductiveBytes);
  object.set("totalProductivePrefetches", p.totalProductivePrefetches);
  object.set("totalReads", p.totalReads);
  object.set("totalUnproductiveBytes", p.totalUnproductiveBytes);
  object.set("totalUnproductivePrefetches", p.totalUnproductivePrefetches);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
