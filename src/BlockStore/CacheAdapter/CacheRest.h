// The local REST handler "cache": local tools read the data cache's
// counters and state and switch it on and off, drop or prune its content,
// stop or resume its write-back and have all pinned data fetched again.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// Runs on the REST service's threads and keeps no state of its own: each
/// request is one call of the cache actor's control, waited for without a
/// time limit; the actor's errors pass to the service unchanged.
class CacheRest : public HttpHandler {
 public:
  /// `cache` serves CacheControl.
  explicit CacheRest(ActorRef cache);
  ~CacheRest() override;

  /// "perf" and "info" as JSON objects; any other path: not implemented.
  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  /// "on", "off", "drop", "prune", "writeBack" and "repinAll"; any other
  /// path: not implemented.
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  ActorRef cache_;
};

}  // namespace BlockStore
