#include "BlockStore/Pipeline/MemCache/MemCacheRest.h"

#include <ostream>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"

namespace BlockStore {

namespace {

constexpr MessagePriority kPriority = 10;

}  // namespace

MemCacheRest::MemCacheRest(ActorRef control) : control_(std::move(control)) {}

MemCacheRest::~MemCacheRest() = default;

void MemCacheRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path != "perf") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const MemCachePerformance p = CallExternal(kPriority, control_, &MemCacheControl::GetPerformance);
  // Without the key-order option the text lists the members by name.
  Poco::JSON::Object object;
  object.set("hitBlocks", p.hitBlocks);
  object.set("hitBytes", p.hitBytes);
  object.set("missBlocks", p.missBlocks);
  object.set("missAfterLock", p.missAfterLock);
  object.set("prefMissAfterLock", p.prefMissAfterLock);
  object.set("hitAfterLock", p.hitAfterLock);
  object.set("prefHitAfterLock", p.prefHitAfterLock);
  object.set("missBytes", p.missBytes);
  object.set("memCachePuts", p.memCachePuts);
  object.set("prefetchBlocks", p.prefetchBlocks);
  object.set("prefetchBytes", p.prefetchBytes);
  object.set("outstandingPrefetches", p.outstandingPrefetches);
  object.set("outstandingPrefetchesFO", p.outstandingPrefetchesFO);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
