// The file store's prefetcher on the local REST API (route "prefetcher"):
// its state and counters, and the user's switch of prefetching.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// GET "info": {"state": the effective prefetching state}; GET "perf": the
/// prefetcher's counters; PUT "on" and PUT "off": switch prefetching, empty
/// reply. Other sub-paths and verbs: not implemented. One blocking call per
/// request on the REST thread, priority 0, no time limit; the stage's
/// failure passes on unchanged and nothing is written before the call
/// returned.
class BlockStorePrefetcherRest : public HttpHandler {
 public:
  /// `fileStore` serves BlockStore::PrefetcherControl.
  explicit BlockStorePrefetcherRest(ActorRef fileStore);
  ~BlockStorePrefetcherRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  void GetPerformance(std::ostream* out);

 private:
  const ActorRef fileStore_;
};

}  // namespace BlockStore
