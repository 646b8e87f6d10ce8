// The local REST handler "memcache": GET "perf" reports the counters of the
// memory-cache stage as JSON.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// Runs on the REST server's threads and reaches the counters only through
/// the actor that serves MemCacheControl, so the values form one snapshot.
class MemCacheRest : public HttpHandler {
 public:
  explicit MemCacheRest(ActorRef control);
  ~MemCacheRest() override;

  /// "perf": the thirteen counters; any other path: not implemented.
  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  ActorRef control_;
};

}  // namespace BlockStore
