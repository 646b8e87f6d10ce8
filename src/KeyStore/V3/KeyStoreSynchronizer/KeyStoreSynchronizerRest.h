// The key-store synchroniser's counters on the local REST API (route
// "synchronizer").
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/Fwd.h"
#include "Rest/HttpHandler.h"

namespace V3 {

/// Serves GET "perf": the twelve counters of the synchroniser as one JSON
/// object (indentation 4) in ascending byte order of their keys,
/// read by one blocking call to the synchroniser actor per request; the
/// actor's failure reaches the REST service. Other paths and verbs get
/// "This operation is not implemented.". Called on REST threads, never from
/// an actor.
class KeyStoreSynchronizerRest : public HttpHandler {
 public:
  explicit KeyStoreSynchronizerRest(ActorRef synchronizer);
  ~KeyStoreSynchronizerRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  const ActorRef synchronizer_;
};

}  // namespace V3
