// The local REST handler of the log store: GET "perf" reports the log
// store's counters as JSON.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// Runs on the REST server's threads and reaches the counters only through
/// the actor that serves LogStoreControl, so the values form one snapshot.
class LogStoreRest : public HttpHandler {
 public:
  explicit LogStoreRest(ActorRef logStore);
  ~LogStoreRest() override;

  /// "perf": the seventeen reported counters, in ascending byte order of
  /// their keys, read with priority 0; any other path: not implemented.
  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  ActorRef logStore_;
};

}  // namespace BlockStore
