// The block compressor's state and counters on the local REST API (route
// "compressor").
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// GET "info": whether compression is on, its concurrency and destage
/// threshold; GET "perf": the compressor's eight counters. Other sub-paths
/// and verbs: not implemented. One blocking call per request on the REST
/// thread, priority 0, no time limit; the stage's failure passes on
/// unchanged and nothing is written before the call returned.
class BlockCompressorRest : public HttpHandler {
 public:
  /// `compressor` serves BlockStore::BlockCompressorControl.
  explicit BlockCompressorRest(ActorRef compressor);
  ~BlockCompressorRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  void GetInfo(std::ostream* out);
  void GetPerformance(std::ostream* out);

 private:
  const ActorRef compressor_;
};

}  // namespace BlockStore
